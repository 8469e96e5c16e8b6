// SPDX-License-Identifier: MIT
// The ftp backend's session: one curl handle kept from open to close (so
// one control connection serves every call), and the requests made on it.
#pragma once

#include <curl/curl.h>
#include <iconv.h>
#include <stddef.h>
#include <stdint.h>

#include "listing.h"
#include "paths.h"
#include "snapshot.h"
#include "tarnu.h"
#include "texts.h"

namespace ftp {

constexpr const char *k_id = "ftp";

// One request's listener for lines: the data connection's (a listing) or
// the control connection's answers (FEAT, MLST).
typedef int (*line_fn)(void *ud, const char *line, size_t n);

struct request {
  const char *word, *canon; // for messages
  const char *url;
  const char *command;      // "MLSD", NULL for LIST, or NULL with nobody
  bool nobody;              // no transfer: the quote commands alone
  curl_slist *quote;        // sent after login (and after OPTS UTF8 ON)
  line_fn on_data, on_reply; // either may be NULL
  void *ud;
  const volatile int *cancel;
  // Out: the last reply code, and the curl result.
  long reply;
  CURLcode result;
  // Seen on the control connection as the request went: the text of a 421
  // reply (a server closing the session says why), whether AUTH TLS was
  // accepted (234, so a later TLS refusal is PROT P's), the last refusal
  // (4xx/5xx) before it, whether a passive reply (227, 229) came so that
  // the next socket is a data connection, and the port of a data
  // connection refused (privileged).
  char closing[160];
  char refusal[160];
  bool auth_ok;
  bool pasv_next;
  long bad_port;
  bool data_seen; // bytes came on the data connection
};

// Clears what the control connection's replies left in r (for a new request).
void replies_reset(request *r);
// Sets the data of the transfer's callbacks that look at the replies
// (reply lines, sockets) to r.
void replies_watch(CURL *e, request *r);

// The RETR that reads a file: from where the host asked, kept (paused
// between calls) while the host reads on in order.
struct read_stream {
  bool active;       // the transfer is in the multi handle, running or paused
  bool paused;       // its write callback asked curl to hold the data
  bool ended;        // it finished (how: req.result)
  bool oom;          // the spill could not grow
  bool placed;       // the transfer starts at pos: at 0, or REST was answered 350
  bool unplaced;     // data came before the server said where it starts
  uint64_t pos;      // the file offset of the next byte the host gets (the spill's first)
  uint64_t skip;     // bytes still to drop before pos (a server without REST read from 0)
  char *spill;       // bytes that came past the host's buffer, at pos
  size_t spill_at, spill_n, spill_cap;
  char *dst;         // the call under way: where its bytes go, room left, bytes written
  uint64_t room, got;
  uint64_t received; // bytes that came, for the idle timeout
  request req;       // for the callbacks and failure()
};

struct ftp_state {
  bool open;
  CURL *easy;
  CURLM *multi;
  bool tls;          // ftps://, or "tls": "explicit"
  bool implicit_tls; // ftps://
  char *host;        // as the URL gave it (brackets kept for IPv6)
  long port;
  char *origin;      // "ftp://host:port" (ftps for implicit TLS), for URLs and locators
  bk_segments root;  // the URL's path as raw segments, below the login folder
  char *home;        // the login folder (PWD) as the server said it; NULL: not known
  bool mlst;         // FEAT offered MLST (so MLSD too)
  bool utf8;         // FEAT offered UTF8: "OPTS UTF8 ON" goes with every request
  curl_slist *utf8_quote;
  // With "charset": names are converted from it as they come and back
  // into it in every request; nullptr (both) without.
  iconv_t from_server, to_server;
  uint64_t timeout_ms;
  char *ca_file;
  char errbuf[CURL_ERROR_SIZE];
  bk_lister lister;
  bk_texts call;
  // The file read last (its canonical path), so that a read on asks
  // nothing before its RETR.
  char *read_path;
  bk_segments read_raw;
  int64_t read_size; // as described when first read; -1: not known
  bool no_rest;      // the server refused REST: reads start at 0 and drop the bytes before their offset
  read_stream rd;
};

// Whether the call under way was cancelled: a list page's own flag or the
// library's word for any operation.
bool cancel_seen(const volatile int *cancel);

int oom(const char *word, const char *path);

// Milliseconds of a monotonic clock.
long long clock_ms();

// Whether r failed on a 421 worth trying again: the server turned the
// connection away for now (too many connections: a one-connection server
// whose slot the connection closed a moment ago still holds), not one
// asking for TLS. Then it waits a little and says true, *tries times at
// most k_busy_tries and never past timeout_ms since `since` (when the
// first try began); a cancel ends the wait (false).
constexpr int k_busy_tries = 6;
bool retry_after_421(const ftp_state *s, const request *r, int *tries, long long since);

// Sets up the handle for the URL and options of open (credentials given
// or not). 0 or a status code with its message.
int session_setup(ftp_state *s, const char *user, const char *password, bool insecure, uint64_t connect_ms);
void session_free(ftp_state *s);

// The URL of root + rel: each raw segment percent-encoded, a folder's URL
// ending with "/". NULL when memory ran out.
char *build_url(const ftp_state *s, const bk_segments &rel, bool folder);
// The absolute path of root + rel on the server, raw ("/" + segments), for
// MLST; NULL when memory ran out or the login folder is not known.
char *server_path(const ftp_state *s, const bk_segments &rel);

// Converts n bytes at in with cd into *out (malloc'd; its length in
// *out_n). 0, 1 when they do not convert (nothing held), -1 when memory
// ran out.
int convert(iconv_t cd, const char *in, size_t n, char **out, size_t *out_n);



// The file at path for a read (described once while it is read on):
// s->read_path, read_raw, read_size; *fresh when it was described now. A
// folder is TARNU_INVALID_ARG.
int find_file(ftp_state *s, const char *path, bool *fresh);
// Forgets the file read last.
void read_forget(ftp_state *s);
// Stops the read stream's transfer, if any (before another request uses
// the handle; curl closes the connection of a transfer stopped early).
void stream_end(ftp_state *s);
// The backend's read operation.
int ftp_read(void *ctx, tarnu_read_request *req);
// The progress callback every transfer has (its data a request).
int on_progress(void *ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
// The reply-line callback every transfer has (its data a request).
size_t on_header(char *data, size_t size, size_t nmemb, void *ud);

// Runs one request through the multi interface, waiting at most 20 ms at a
// time so that a cancel is seen while the server is silent. 0, or
// TARNU_CANCELLED, TARNU_OOM (with its message); otherwise r->result says
// how curl ended (failure() gives its status).
int perform(ftp_state *s, request *r);

// The failure of a request curl could not complete: a refused login is
// TARNU_ACCESS, a missing file TARNU_NOT_FOUND, the rest TARNU_TRANSPORT.
int failure(const ftp_state *s, const request *r);

} // namespace ftp
