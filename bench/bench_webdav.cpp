// SPDX-License-Identifier: MIT
// The webdav backend listing a 10,000-entry folder as `tarnu ls --json`
// does (open, every page, the listing document, close), against the least
// work the same answer needs: one raw PROPFIND Depth 1 of that folder with
// libcurl and an expat pass over the body that only counts the responses.
// Both run against the same local lighttpd, started here once, in the same
// run; each iteration makes its own connection. And reading a 256 MiB file
// in 1 MiB calls through tarnu_read, against the raw loop of the same
// library: one range GET per 1 MiB on one kept handle.
#include <curl/curl.h>
#include <expat.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common.h"
#include "tarnu_backend_webdav.h"

namespace {

constexpr uint64_t k_read_size = 256ull << 20;
constexpr size_t k_call = 1u << 20;

constexpr const char k_body[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop>"
    "<D:resourcetype/><D:getcontentlength/><D:getlastmodified/><D:displayname/>"
    "</D:prop></D:propfind>\n";

// lighttpd over a folder of k_10k files, for the whole run.
struct dav_server {
  std::string dir, url, error;
  pid_t pid = -1;
  int port = 0;

  ~dav_server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) {
      const std::string rm = "rm -rf '" + dir + "'";
      if (system(rm.c_str()) != 0) fprintf(stderr, "bench webdav: could not remove %s\n", dir.c_str());
    }
  }

  bool start() {
    const char *bin = "/usr/sbin/lighttpd";
    if (access(bin, X_OK) != 0) return fail("no lighttpd (scripts/install-deps.sh)");
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnu-bench-webdav-XXXXXX";
    if (!mkdtemp(&tmpl[0])) return fail("no temporary folder");
    dir = tmpl;
    const std::string big = dir + "/www/big";
    mkdir((dir + "/www").c_str(), 0755);
    mkdir(big.c_str(), 0755);
    for (unsigned i = 0; i < k_10k; ++i) {
      char name[32];
      snprintf(name, sizeof name, "/f%06u.bin", i);
      const int fd = open((big + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return fail("cannot write the tree");
      close(fd);
    }
    if (!write_data(dir + "/www/data.bin")) return fail("cannot write the 256 MiB file");
    port = free_port();
    const std::string conf = dir + "/lighttpd.conf";
    FILE *f = fopen(conf.c_str(), "w");
    if (!f) return fail("cannot write the configuration");
    fprintf(f,
            "server.document-root = \"%s/www\"\nserver.bind = \"127.0.0.1\"\nserver.port = %d\n"
            "server.errorlog = \"%s/error.log\"\nserver.modules = (\"mod_webdav\")\n"
            "webdav.activate = \"enable\"\nwebdav.is-readonly = \"enable\"\n",
            dir.c_str(), port, dir.c_str());
    fclose(f);
    const pid_t parent = getpid();
    pid = fork();
    if (pid < 0) return fail("fork failed");
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl(bin, bin, "-D", "-f", conf.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 250; ++i) {
      if (answers()) {
        url = "http://127.0.0.1:" + std::to_string(port) + "/";
        return true;
      }
      usleep(20000);
    }
    return fail("lighttpd does not answer");
  }

 private:
  // k_read_size bytes, byte i being i % 251.
  static bool write_data(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::string block(1u << 20, '\0');
    bool ok = true;
    for (uint64_t at = 0; ok && at < k_read_size; at += block.size()) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((at + i) % 251);
      ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    }
    return close(fd) == 0 && ok;
  }
  bool fail(const char *why) {
    error = why;
    return false;
  }
  static int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int p = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      p = ntohs(a.sin_port);
    close(fd);
    return p;
  }
  bool answers() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return up;
  }
};

dav_server *server(benchmark::State &state) {
  static dav_server *s = nullptr;
  static bool tried = false;
  if (!tried) {
    tried = true;
    s = new dav_server;
    if (!s->start()) {
      fprintf(stderr, "bench webdav: %s\n", s->error.c_str());
    }
    atexit([] { delete s; });
  }
  if (s->url.empty()) {
    state.SkipWithError(s->error.c_str());
    return nullptr;
  }
  return s;
}

// The library: what `tarnu ls --json /big` does.
void library(benchmark::State &state) {
  dav_server *s = server(state);
  if (!s) return;
  tarnu_reset();
  if (tarnu_register(tarnu_backend_webdav()) != 0) {
    state.SkipWithError(tarnu_last_error());
    return;
  }
  const std::string config = "{\"url\":\"" + s->url + "\"}";
  auto once = [&]() {
    int rc = tarnu_open("webdav", config.c_str());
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

// The floor: one PROPFIND Depth 1 and expat counting the responses.
struct counter {
  XML_Parser xml;
  unsigned responses;
  bool failed;
};

void XMLCALL count_end(void *ud, const XML_Char *name) {
  if (strcmp(name, "DAV: response") == 0) ++static_cast<counter *>(ud)->responses;
}

size_t feed(char *data, size_t size, size_t nmemb, void *ud) {
  counter *c = static_cast<counter *>(ud);
  if (XML_Parse(c->xml, data, static_cast<int>(size * nmemb), 0) != XML_STATUS_OK) c->failed = true;
  return size * nmemb;
}

__attribute__((noinline)) unsigned raw_propfind(const std::string &url) {
  CURL *e = curl_easy_init();
  curl_slist *h = curl_slist_append(nullptr, "Depth: 1");
  h = curl_slist_append(h, "Content-Type: application/xml; charset=utf-8");
  counter c = {XML_ParserCreateNS(nullptr, ' '), 0, false};
  XML_SetUserData(c.xml, &c);
  XML_SetEndElementHandler(c.xml, count_end);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PROPFIND");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, k_body);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, feed);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &c);
  const CURLcode rc = curl_easy_perform(e);
  if (XML_Parse(c.xml, "", 0, 1) != XML_STATUS_OK) c.failed = true;
  XML_ParserFree(c.xml);
  curl_slist_free_all(h);
  curl_easy_cleanup(e);
  return rc == CURLE_OK && !c.failed ? c.responses : 0;
}

void floor_raw(benchmark::State &state) {
  dav_server *s = server(state);
  if (!s) return;
  const std::string url = s->url + "big/";
  // k_10k + 1: the folder's own response too.
  const char *why = "the raw PROPFIND did not count 10,001 responses";
  if (!timed_loop(state, [&] { return raw_propfind(url) == k_10k + 1; }, why)) return;
  state.counters[k_entries] = k_10k;
}

// Reading: the whole file in 1 MiB calls on an open session (each pass
// starts again at offset 0); the figure counts MiB as its entries.
void library_read(benchmark::State &state) {
  dav_server *s = server(state);
  if (!s) return;
  tarnu_reset();
  const std::string config = "{\"url\":\"" + s->url + "\"}";
  if (tarnu_register(tarnu_backend_webdav()) != 0 || tarnu_open("webdav", config.c_str()) != 0) {
    state.SkipWithError(tarnu_last_error());
    return;
  }
  static char buf[k_call];
  auto once = [&]() {
    uint64_t at = 0, got = 0;
    do {
      if (tarnu_read("/data.bin", at, buf, k_call, &got) != 0) return false;
      at += got;
    } while (got == k_call);
    return at == k_read_size && buf[0] == static_cast<char>((at - k_call) % 251);
  };
  if (!once()) {  // untimed first pass (common.h)
    state.SkipWithError(tarnu_last_error());
    return;
  }
  for (auto _ : state) {
    if (!once()) {
      state.SkipWithError(tarnu_last_error());
      return;
    }
  }
  state.counters[k_entries] = static_cast<double>(k_read_size >> 20);
  tarnu_reset();
}

struct sink {
  char *buf;
  size_t n;
};

size_t take(char *data, size_t size, size_t nmemb, void *ud) {
  sink *k = static_cast<sink *>(ud);
  const size_t n = size * nmemb;
  if (n > k_call - k->n) return 0;
  memcpy(k->buf + k->n, data, n);
  k->n += n;
  return n;
}

// The floor: one handle, one "Range: bytes=A-B" GET per 1 MiB into the
// buffer, the connection kept between them.
__attribute__((noinline)) bool raw_range_reads(CURL *e) {
  static char buf[k_call];
  for (uint64_t at = 0; at < k_read_size; at += k_call) {
    char range[48];
    snprintf(range, sizeof range, "%llu-%llu", static_cast<unsigned long long>(at),
             static_cast<unsigned long long>(at + k_call - 1));
    sink k = {buf, 0};
    curl_easy_setopt(e, CURLOPT_RANGE, range);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &k);
    long status = 0;
    if (curl_easy_perform(e) != CURLE_OK || curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 206 || k.n != k_call || buf[0] != static_cast<char>(at % 251))
      return false;
  }
  return true;
}

void floor_read(benchmark::State &state) {
  dav_server *s = server(state);
  if (!s) return;
  CURL *e = curl_easy_init();
  const std::string url = s->url + "data.bin";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, take);
  if (!raw_range_reads(e)) {  // untimed first pass
    curl_easy_cleanup(e);
    state.SkipWithError("the raw range GETs did not read the file");
    return;
  }
  for (auto _ : state) {
    if (!raw_range_reads(e)) {
      state.SkipWithError("the raw range GETs did not read the file");
      break;
    }
  }
  curl_easy_cleanup(e);
  state.counters[k_entries] = static_cast<double>(k_read_size >> 20);
}

}  // namespace

void register_webdav() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A listing takes about 60 ms, a repetition only a few of them: three
  // times the repetitions let the lowest figure of each side find a quiet
  // stretch of a shared machine.
  with_defaults(benchmark::RegisterBenchmark(fig::webdav_10k, library))->Repetitions(3 * repetitions());
  with_defaults(benchmark::RegisterBenchmark(fig::webdav_floor_10k, floor_raw))->Repetitions(3 * repetitions());
  // One pass reads 256 MiB over loopback (about 100 ms, most of it in the
  // kernel on both sides): the same reasoning.
  with_defaults(benchmark::RegisterBenchmark(fig::webdav_read_256m, library_read))->Repetitions(3 * repetitions());
  with_defaults(benchmark::RegisterBenchmark(fig::webdav_read_floor_256m, floor_read))->Repetitions(3 * repetitions());
}
