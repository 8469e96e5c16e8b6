// SPDX-License-Identifier: MIT
// The webdav backend's session and its requests, shared by the backend's
// operations (webdav.cpp) and its reads (read.cpp).
#pragma once

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#include "multistatus.h"
#include "paths.h"
#include "snapshot.h"
#include "tarnu.h"
#include "texts.h"

namespace dav {

constexpr const char *k_id = "webdav";

// A path as raw segments (a name may hold "/": a request sends it as %2F).
using segments = bk_segments;

// The base against which a request's hrefs are placed: root + rel.
struct base_holder {
  const char **segs = nullptr;
  size_t *lens = nullptr;
  ms_base base = {};
};

// The one GET that reads a file: an open-ended range from where the host
// asked, kept (paused between calls) while the host reads on in order.
struct read_stream {
  char *path;       // canonical path of the file (a file, as its PROPFIND said); NULL: none
  segments rel;     // its raw segments
  bool active;      // the GET is in the multi handle, running or paused
  bool paused;      // its write callback asked curl to hold the data
  bool ended;       // its body ended: the file ends at pos + spill_n
  bool checked;     // the answer's status was read
  bool again;       // its body ended short of the file's end: ask again from at
  bool cut;         // the body went past limit: closed there
  bool timed_out;   // the server sent nothing for timeout_ms
  bool oom;         // the spill could not grow
  const char *bad;  // why the answer is not the file's bytes (a fixed text); NULL: it is
  long status;
  bool size_known;  // the file's size, as its PROPFIND said
  uint64_t size;
  uint64_t start;   // the first byte asked for
  uint64_t at;      // the file offset of the answer's next body byte
  uint64_t limit;   // no byte at or past it is delivered (the known size, the range's end); UINT64_MAX: none
  bool total_known; // the answer's Content-Range named the file's length
  uint64_t total;
  int stalls;       // answers in a row that ended short without a new byte
  uint64_t pos;     // the file offset of the next byte the host gets (the spill's first)
  uint64_t skip;    // bytes still to drop before pos (a whole-file answer, a skip forward)
  uint64_t received; // bytes that came, for the idle timeout
  char *spill;      // bytes that came past the host's buffer, at pos
  size_t spill_at, spill_n, spill_cap;
  char *dst;        // the call under way: its buffer, room left and bytes written
  uint64_t room, got;
};

struct dav_state {
  bool open;
  CURL *easy;
  CURLM *multi;
  curl_slist *depth0, *depth1;
  char *scheme, *host;
  long port;
  char *origin;   // "scheme://host[:port]", the start of every URL
  segments root;  // the root collection's path
  bool root_slash; // whether the configured URL's path ends with "/"
  uint64_t max_bytes;
  uint64_t timeout_ms;
  long failed_status; // the HTTP status of the last request that failed with one
  char *ca_file;      // as configured, for messages
  // Where the last request's redirects led (moved_path NULL when it was
  // not redirected): its path, as segments and as a base for hrefs.
  char *moved_path;
  segments moved;
  base_holder moved_base;
  bool moved_slash;
  // The sockets of the connections curl holds open (one kept for the next
  // request, another while a new one replaces it), to see whether the
  // server left bytes on one of them; conn_n of them.
  curl_socket_t conn_fd[4];
  int conn_n;
  char errbuf[CURL_ERROR_SIZE];
  char scratch[16384 + 1]; // a child's decoded name
  bk_lister lister;
  bk_texts call; // texts of the last stat item
  read_stream rd;
};

// Whether the call under way was cancelled: the request's flag (a list
// page's) or the library's word for any operation.
bool cancel_seen(const volatile int *cancel);

// "webdav: <word> '<path>': out of memory", TARNU_OOM.
int oom(const char *word, const char *path);

// The URL of root + rel, every segment percent-encoded; a collection's
// URL ends with "/". NULL when memory ran out.
char *build_url(const dav_state *s, const segments &rel, bool collection);

// 0 or TARNU_OOM (without a message).
int make_base(const dav_state *s, const segments &rel, base_holder *h);
// The same for top + rel.
int make_base_at(const dav_state *s, const segments &top, const segments &rel, base_holder *h);
void base_free(base_holder *h);

// Drops what moved_* hold.
void moved_free(dav_state *s);
// Where the href of r lies: against base, else against the path the
// request was redirected to (a server answers with the hrefs of the target).
ms_place place(dav_state *s, const ms_base *base, const ms_response *r, const char **name, size_t *len);

// The file at path for a read (one PROPFIND Depth 0): its canonical path
// (free it), raw segments and size (-1: not listed). A folder is
// TARNU_INVALID_ARG.
int find_file(dav_state *s, const char *path, char **canon, segments *rel, int64_t *size);

// Sets up the handle to track its connection's socket (see fresh_if_stale).
void track_connection(dav_state *s);
// Makes the next request open a new connection when the kept one holds
// bytes no request asked for (a server that sent more than its answer's
// length): those would be taken as the next answer. The old connection is
// then dropped (the handle keeps one).
void fresh_if_stale(dav_state *s);

// The failure of a request curl could not complete (word and canon name it).
int curl_failure(const dav_state *s, CURLcode res, const char *word, const char *canon);

// Stops the read stream's GET, if any (before another request uses the
// handle); the file it read stays known.
void stream_end(dav_state *s);
// Stops it and forgets the file (close, a failure, another file).
void read_forget(dav_state *s);
// The backend's read operation.
int dav_read(void *ctx, tarnu_read_request *req);

// The failure an HTTP status stands for, its message naming word and canon.
int status_failure(long status, const char *word, const char *canon);

// One PROPFIND of url (taken over and freed) with the given depth; each
// response goes to on_response. Same-origin redirects are followed (at
// most 3), others refused. 0 or a status code with its message.
int propfind(dav_state *s, const char *word, const char *canon, char *url, bool depth1, ms_on_response on_response,
             void *ctx, const volatile int *cancel);

} // namespace dav
