// The sftp backend over a real OpenSSH server on loopback (started here,
// as the backend's tests start it): tarnu_list_all and the result document
// of a 10,000-file folder, against the least a client of libssh2 does for
// the same folder on the same kind of connection, a raw opendir/readdir
// loop. Both take wall-clock time, since most of either is the server's.
//
// Reading: a 256 MiB file on the same server read whole in 1 MiB calls of
// tarnu_read (one session, its kept handle), against the SSH library's own
// read loop: libssh2_sftp_read of 1 MiB at a time on a handle of a blocking
// session of its own (opened and closed in every iteration, two round trips
// next to 256 MiB). Both connect before the timed loop; the file is in the
// page cache.
#include "common.h"

#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <string>

#include "sshd_server.h"
#include "tarnu_backend_sftp.h"

namespace {

constexpr unsigned k_files = 10000;
constexpr uint64_t k_read_size = 256ull << 20, k_read_call = 1u << 20;

struct sftp_setup {
  sftp_testing::sshd_server server;
  std::string error;  // empty when ready
  std::string cfg;
  std::string folder;  // the served folder's server path
  std::string big;     // the server path of the file to read

  sftp_setup() {
    server.start();
    if (!server.problem.empty()) {
      error = server.problem;
      return;
    }
    for (unsigned i = 0; i < k_files; ++i) {
      char name[40];
      snprintf(name, sizeof name, "tree/big/f%06u.bin", i);
      server.tmp.file(name, "0123456789");
    }
    folder = server.dir() + "/tree/big";
    // The file to read: 256 MiB of a running pattern, written in pieces.
    big = server.dir() + "/tree/read.bin";
    if (FILE *f = fopen(big.c_str(), "wb")) {
      std::string piece(k_read_call, '\0');
      for (uint64_t at = 0; at < k_read_size; at += k_read_call) {
        for (size_t i = 0; i < piece.size(); i += 8) piece[i] = static_cast<char>((at + i) >> 13);
        fwrite(piece.data(), 1, piece.size(), f);
      }
      fclose(f);
    }
    cfg = server.config(server.dir() + "/tree");
  }
};

sftp_setup *setup() {
  static sftp_setup s;
  return &s;
}

void sftp_list(benchmark::State &state) {
  sftp_setup *s = setup();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  tarnu_reset();
  lib_tree_unknown();
  if (tarnu_register(tarnu_backend_sftp()) != 0 || tarnu_open("sftp", s->cfg.c_str()) != 0 ||
      tarnu_set_page_size(256) != 0) {
    state.SkipWithError(tarnu_last_error());
    return;
  }
  tarnu_list_all("/big");  // untimed first pass (common.h)
  for (auto _ : state) {
    if (tarnu_list_all("/big") != 0 || tarnu_count() != static_cast<int>(k_files)) {
      state.SkipWithError(tarnu_last_error());
      break;
    }
    benchmark::DoNotOptimize(tarnu_result_json());
  }
  state.counters[k_entries] = k_files;
  tarnu_reset();
}

// A blocking libssh2 session, as a plain client opens one, on its own TCP
// connection to the same server.
struct raw_session {
  int fd = -1;
  LIBSSH2_SESSION *session = nullptr;
  LIBSSH2_SFTP *sftp = nullptr;

  bool open(const sftp_setup &s, std::string *why) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.server.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return fail("connect", why);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    session = libssh2_session_init();
    if (!session || libssh2_session_handshake(session, fd) != 0) return fail("handshake", why);
    const std::string key = s.server.user_key();
    if (libssh2_userauth_publickey_fromfile(session, s.server.user.c_str(), nullptr, key.c_str(), nullptr) != 0)
      return fail("authentication", why);
    sftp = libssh2_sftp_init(session);
    return sftp ? true : fail("sftp", why);
  }
  bool fail(const char *what, std::string *why) {
    *why = std::string("raw libssh2 session: ") + what;
    return false;
  }
  ~raw_session() {
    if (sftp) libssh2_sftp_shutdown(sftp);
    if (session) {
      libssh2_session_disconnect(session, "done");
      libssh2_session_free(session);
    }
    if (fd >= 0) close(fd);
  }
};

// Opens the folder, reads every entry with its attributes into one buffer,
// closes it: nothing kept, sorted or checked.
long raw_pass(LIBSSH2_SFTP *sftp, const std::string &folder) {
  LIBSSH2_SFTP_HANDLE *dir = libssh2_sftp_opendir(sftp, folder.c_str());
  if (!dir) return -1;
  char name[512];
  LIBSSH2_SFTP_ATTRIBUTES attrs;
  long n = 0;
  while (libssh2_sftp_readdir(dir, name, sizeof name, &attrs) > 0) ++n;
  libssh2_sftp_closedir(dir);
  return n;
}

void floor_sftp_readdir(benchmark::State &state) {
  sftp_setup *s = setup();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  libssh2_init(0);
  {
    raw_session raw;
    std::string why;
    if (!raw.open(*s, &why)) {
      state.SkipWithError(why.c_str());
    } else {
      raw_pass(raw.sftp, s->folder);  // untimed first pass
      for (auto _ : state) {
        // ".", ".." and the files.
        if (raw_pass(raw.sftp, s->folder) != static_cast<long>(k_files) + 2) {
          state.SkipWithError("raw readdir loop came short");
          break;
        }
      }
      state.counters[k_entries] = k_files;
    }
  }
  libssh2_exit();
}

// One buffer of a call's size for both loops.
char *read_buffer() {
  static char *buf = static_cast<char *>(malloc(k_read_call));
  return buf;
}

void sftp_read_256m(benchmark::State &state) {
  sftp_setup *s = setup();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  tarnu_reset();
  if (tarnu_register(tarnu_backend_sftp()) != 0 || tarnu_open("sftp", s->cfg.c_str()) != 0) {
    state.SkipWithError(tarnu_last_error());
    return;
  }
  char *buf = read_buffer();
  whole_read_loop(state, "/read.bin", k_read_size, k_read_call, buf);
  state.counters[k_entries] = static_cast<double>(k_read_size / k_read_call);
  tarnu_reset();
}

void floor_sftp_read(benchmark::State &state) {
  sftp_setup *s = setup();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  libssh2_init(0);
  {
    raw_session raw;
    std::string why;
    char *buf = read_buffer();
    auto once = [&]() -> bool {
      LIBSSH2_SFTP_HANDLE *f = libssh2_sftp_open(raw.sftp, s->big.c_str(), LIBSSH2_FXF_READ, 0);
      if (!f) return false;
      uint64_t at = 0;
      for (ssize_t n; (n = libssh2_sftp_read(f, buf, k_read_call)) > 0;) at += static_cast<uint64_t>(n);
      libssh2_sftp_close(f);
      if (at != k_read_size) state.SkipWithError("the raw read is short");
      return at == k_read_size;
    };
    if (!raw.open(*s, &why)) {
      state.SkipWithError(why.c_str());
    } else if (once()) {  // untimed first pass
      for (auto _ : state)
        if (!once()) break;
    }
    state.counters[k_entries] = static_cast<double>(k_read_size / k_read_call);
  }
  libssh2_exit();
}

}  // namespace

void register_sftp() {
  with_defaults(benchmark::RegisterBenchmark(fig::sftp_read_256m, sftp_read_256m))->UseRealTime();
  with_defaults(benchmark::RegisterBenchmark(fig::sftp_read_floor_256m, floor_sftp_read))->UseRealTime();
  with_defaults(benchmark::RegisterBenchmark(fig::sftp_10k, sftp_list))->UseRealTime();
  with_defaults(benchmark::RegisterBenchmark(fig::sftp_floor_10k, floor_sftp_readdir))->UseRealTime();
}
