// SPDX-License-Identifier: MIT
// The sftp backend over a real OpenSSH server on loopback (started here,
// as the backend's tests start it): tarnu_list_all and the result document
// of a 10,000-file folder, against the least a client of libssh does for
// the same folder on the same kind of connection, a raw opendir/readdir
// loop. Both take wall-clock time, since most of either is the server's.
//
// Reading: a 256 MiB file on the same server read whole in 1 MiB calls of
// tarnu_read (one session, its kept handle), against the SSH library's own
// read loop: libssh's asynchronous reads (sftp_async_read_begin and
// sftp_async_read, 16 requests of 64 KiB in flight, as the library's
// documentation describes them for fast reads) into a 1 MiB buffer on a
// handle of a blocking session of its own (opened and closed in every
// iteration, two round trips next to 256 MiB). Both connect before the
// timed loop; the file is in the page cache.
#include "common.h"

#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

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

// A blocking libssh session, as a plain client opens one, on its own TCP
// connection to the same server.
struct raw_session {
  ssh_session session = nullptr;
  sftp_session sftp = nullptr;

  bool open(const sftp_setup &s, std::string *why) {
    session = ssh_new();
    if (!session) return fail("ssh_new", why);
    const bool no = false;
    const int nodelay = 1; // as the backend's socket: small requests go at once
    const unsigned port = static_cast<unsigned>(s.server.port);
    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session, SSH_OPTIONS_NODELAY, &nodelay);
    ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session, SSH_OPTIONS_USER, s.server.user.c_str());
    if (ssh_connect(session) != SSH_OK) return fail("handshake", why);
    ssh_key key = nullptr;
    const std::string file = s.server.user_key();
    if (ssh_pki_import_privkey_file(file.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK)
      return fail("key", why);
    const int auth = ssh_userauth_publickey(session, nullptr, key);
    ssh_key_free(key);
    if (auth != SSH_AUTH_SUCCESS) return fail("authentication", why);
    sftp = sftp_new(session);
    return sftp && sftp_init(sftp) == SSH_OK ? true : fail("sftp", why);
  }
  bool fail(const char *what, std::string *why) {
    *why = std::string("raw libssh session: ") + what;
    return false;
  }
  ~raw_session() {
    if (sftp) sftp_free(sftp);
    if (session) {
      ssh_disconnect(session);
      ssh_free(session);
    }
  }
};

// Opens the folder, reads every entry with its attributes, closes it:
// nothing kept, sorted or checked.
long raw_pass(sftp_session sftp, const std::string &folder) {
  sftp_dir dir = sftp_opendir(sftp, folder.c_str());
  if (!dir) return -1;
  long n = 0;
  for (sftp_attributes a; (a = sftp_readdir(sftp, dir)) != nullptr; sftp_attributes_free(a)) ++n;
  sftp_closedir(dir);
  return n;
}

void floor_sftp_readdir(benchmark::State &state) {
  sftp_setup *s = setup();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  ssh_init();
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
  ssh_finalize();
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
  ssh_init();
  {
    raw_session raw;
    std::string why;
    char *buf = read_buffer();
    constexpr uint32_t k_request = 64 * 1024;
    constexpr int k_in_flight = 16;
    auto once = [&]() -> bool {
      sftp_file f = sftp_open(raw.sftp, s->big.c_str(), O_RDONLY, 0);
      if (!f) return false;
      // The requests of one 1 MiB call are in flight together; each
      // answer lands at its place in the buffer.
      uint64_t at = 0;
      for (bool more = true; more;) {
        int ids[k_in_flight];
        for (int i = 0; i < k_in_flight; ++i) ids[i] = sftp_async_read_begin(f, k_request);
        uint64_t got = 0;
        for (int i = 0; i < k_in_flight; ++i) {
          const int n = ids[i] < 0 ? -1 : sftp_async_read(f, buf + i * k_request, k_request, ids[i]);
          if (n > 0) got += static_cast<uint64_t>(n);
          if (n < static_cast<int>(k_request)) more = false;
        }
        at += got;
      }
      sftp_close(f);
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
  ssh_finalize();
}

}  // namespace

void register_sftp() {
  with_defaults(benchmark::RegisterBenchmark(fig::sftp_read_256m, sftp_read_256m))->UseRealTime();
  with_defaults(benchmark::RegisterBenchmark(fig::sftp_read_floor_256m, floor_sftp_read))->UseRealTime();
  with_defaults(benchmark::RegisterBenchmark(fig::sftp_10k, sftp_list))->UseRealTime();
  with_defaults(benchmark::RegisterBenchmark(fig::sftp_floor_10k, floor_sftp_readdir))->UseRealTime();
}
