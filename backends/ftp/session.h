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
};

// Whether the call under way was cancelled: a list page's own flag or the
// library's word for any operation.
bool cancel_seen(const volatile int *cancel);

int oom(const char *word, const char *path);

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
  // For reads: the first byte, the number of bytes (0: to the end of the
  // file), and the bytes' receiver.
  uint64_t offset, len;
  size_t (*on_bytes)(char *data, size_t n, void *ud);
  // Out: the last reply code, and the curl result.
  long reply;
  CURLcode result;
};

// Runs one request through the multi interface, waiting at most 20 ms at a
// time so that a cancel is seen while the server is silent. 0, or
// TARNU_CANCELLED, TARNU_OOM (with its message); otherwise r->result says
// how curl ended (failure() gives its status).
int perform(ftp_state *s, request *r);

// The failure of a request curl could not complete: a refused login is
// TARNU_ACCESS, a missing file TARNU_NOT_FOUND, the rest TARNU_TRANSPORT.
int failure(const ftp_state *s, const request *r);

} // namespace ftp
