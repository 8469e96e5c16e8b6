// SPDX-License-Identifier: MIT
// The ftp backend listing a 10,000-entry folder as `tarnu ls --json` does
// (open, every page, the listing document, close), against the least work
// the same answer needs: one MLSD of that folder through libcurl whose
// write callback only counts the lines. Both against the same pyftpdlib
// (MLSD), started here once, in the same run; each iteration logs in on a
// connection of its own. The server is Python and does most of the work,
// so the row with a goal is the client's CPU time.
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <string.h>

#include <string>

#include "common.h"
#include "ftp_servers.h"
#include "tarnu_backend_ftp.h"

namespace {

ftp_testing::pyftpd_server *server(benchmark::State &state) {
  static ftp_testing::pyftpd_server *s = nullptr;
  static bool ok = false;
  if (!s) {
    s = new ftp_testing::pyftpd_server;
    ok = s->start(false, "u", "p");
    if (ok) {
      const std::string big = s->root() + "/big";
      ok = mkdir(big.c_str(), 0755) == 0;
      for (unsigned i = 0; ok && i < k_10k; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/f%06u.bin", i);
        ok = ftp_testing::write_file(big + name, "");
      }
    }
    if (!ok) fprintf(stderr, "bench ftp: %s\n", s->error().c_str());
    atexit([] { delete s; });
  }
  if (!ok) {
    state.SkipWithError("no pyftpdlib server (python3-pyftpdlib, scripts/install-deps.sh)");
    return nullptr;
  }
  return s;
}

// The library: what `tarnu ls --json /big` does.
void library(benchmark::State &state) {
  ftp_testing::pyftpd_server *s = server(state);
  if (!s) return;
  tarnu_reset();
  if (tarnu_register(tarnu_backend_ftp()) != 0) {
    state.SkipWithError(tarnu_last_error());
    return;
  }
  const std::string config = "{\"url\":\"" + s->url() + "\"}";
  auto once = [&]() {
    int rc = tarnu_open("ftp", config.c_str());
    if (rc == 0) rc = tarnu_list_all("/big");
    if (rc == 0 && tarnu_count() != static_cast<int>(k_10k)) rc = TARNU_TRANSPORT;
    if (rc == 0) benchmark::DoNotOptimize(strlen(tarnu_result_json()));
    tarnu_close();
    return rc;
  };
  if (!timed_loop(state, [&] { return once() == 0; })) return;
  state.counters[k_entries] = k_10k;
  tarnu_reset();
}

size_t count_lines(char *data, size_t size, size_t nmemb, void *ud) {
  unsigned *lines = static_cast<unsigned *>(ud);
  const size_t n = size * nmemb;
  for (const char *p = data, *end = data + n; (p = static_cast<const char *>(memchr(p, '\n', end - p))); ++p)
    ++*lines;
  return n;
}

// The floor: one MLSD through curl, its lines counted.
__attribute__((noinline)) unsigned raw_mlsd(const std::string &url) {
  CURL *e = curl_easy_init();
  unsigned lines = 0;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "MLSD");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, count_lines);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &lines);
  const CURLcode rc = curl_easy_perform(e);
  curl_easy_cleanup(e);
  return rc == CURLE_OK ? lines : 0;
}

void floor_raw(benchmark::State &state) {
  ftp_testing::pyftpd_server *s = server(state);
  if (!s) return;
  const std::string url = s->url("/big/");
  // pyftpdlib's MLSD sends no lines for the folder itself or its parent.
  const char *why = "the raw MLSD did not count 10,000 lines";
  if (!timed_loop(state, [&] { return raw_mlsd(url) == k_10k; }, why)) return;
  state.counters[k_entries] = k_10k;
}

}  // namespace

void register_ftp() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  with_defaults(benchmark::RegisterBenchmark(fig::ftp_10k, library))->Repetitions(3 * repetitions());
  with_defaults(benchmark::RegisterBenchmark(fig::ftp_floor_10k, floor_raw))->Repetitions(3 * repetitions());
}
