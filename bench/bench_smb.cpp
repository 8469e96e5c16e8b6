// SPDX-License-Identifier: MIT
// The smb backend's cost: a 10,000-file folder on a Samba server the
// benchmark starts on loopback (as the backend's tests do), listed as
// `tarnu ls --json` lists it (open, every page, the result document,
// close), against the least a client of the same library does for the same
// folder: a context of its own, smbc_opendir and a readdir loop, closedir,
// the context freed. Both connect and log on in every iteration. The table
// shows the ratio in wall time (the server's work is part of what a host
// waits for) and in CPU time.
//
// Reading: a 256 MiB file on the same server read whole in 1 MiB calls of
// tarnu_read (one session, its kept handle), against the same calls of
// smbc_read on a handle of a context of its own (opened and closed in every
// iteration, two round trips next to 256 MiB). Both log on before the timed
// loop; the file is in the server's page cache.
// Needs root and smbd; skipped with the reason otherwise.
#include <fcntl.h>
#include <libsmbclient.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common.h"
#include "samba_server.h"
#include "tarnu_backend_smb.h"

namespace {

constexpr const char k_password[] = "bench-password";
constexpr uint64_t k_read_size = 256ull << 20, k_read_call = 1u << 20;

struct smb_bench {
  smb_testing::samba_server server;
  std::string error;
  std::string config;
  std::string url;
  std::string user;
};

// Started once for the whole run, stopped at exit.
smb_bench *bench_server() {
  static smb_bench *b = [] {
    smb_bench *s = new smb_bench();
    for (unsigned i = 0; i < k_10k; ++i) {
      char name[64];
      snprintf(name, sizeof name, "files/big/f%06u.bin", i);
      s->server.tmp().file(name, "x");
    }
    // The file to read: 256 MiB of a running pattern, written in pieces.
    const std::string big = s->server.tmp().path() + "/files/read.bin";
    if (FILE *f = fopen(big.c_str(), "wb")) {
      std::string piece(k_read_call, '\0');
      for (uint64_t at = 0; at < k_read_size; at += k_read_call) {
        for (size_t i = 0; i < piece.size(); i += 8) piece[i] = static_cast<char>((at + i) >> 13);
        fwrite(piece.data(), 1, piece.size(), f);
      }
      fclose(f);
    }
    const std::string pw = s->server.tmp().file("password", std::string(k_password) + "\n");
    s->error = s->server.start(k_password);
    s->user = s->server.user();
    s->url = s->server.url("/files/big");
    s->config = "{\"url\":\"" + s->server.url("/files") + "\",\"user\":\"" + s->user + "\",\"password_file\":\"" +
                pw + "\"}";
    return s;
  }();
  return b;
}

void answer(SMBCCTX *c, const char *, const char *, char *, int, char *un, int unlen, char *pw, int pwlen) {
  const smb_bench *b = static_cast<const smb_bench *>(smbc_getOptionUserData(c));
  snprintf(un, static_cast<size_t>(unlen), "%s", b->user.c_str());
  snprintf(pw, static_cast<size_t>(pwlen), "%s", k_password);
}

void quiet(void *, int, const char *) {}

void smb_ls_json(benchmark::State &state) {
  smb_bench *b = bench_server();
  if (!b->error.empty()) {
    state.SkipWithError(b->error.c_str());
    return;
  }
  tarnu_register(tarnu_backend_smb());
  tarnu_set_page_size(256);
  auto once = [&]() -> bool {
    if (tarnu_open("smb", b->config.c_str()) != 0 || tarnu_list_all("/big") != 0 || !tarnu_result_json()) {
      state.SkipWithError(tarnu_last_error());
      return false;
    }
    const bool full = tarnu_count() == static_cast<int>(k_10k);
    tarnu_close();
    if (!full) state.SkipWithError("the listing is short");
    return full;
  };
  if (!once()) return;  // untimed first pass
  for (auto _ : state)
    if (!once()) return;
  state.counters[k_entries] = k_10k;
}

void smb_floor_readdir(benchmark::State &state) {
  smb_bench *b = bench_server();
  if (!b->error.empty()) {
    state.SkipWithError(b->error.c_str());
    return;
  }
  auto once = [&]() -> bool {
    smbc_setLogCallback(nullptr, nullptr, quiet);
    SMBCCTX *c = smbc_new_context();
    if (!c) return false;
    smbc_setOptionUserData(c, b);
    smbc_setFunctionAuthDataWithContext(c, answer);
    smbc_setUser(c, b->user.c_str());
    smbc_setOptionNoAutoAnonymousLogin(c, true);
    unsigned n = 0;
    if (smbc_init_context(c)) {
      if (SMBCFILE *d = smbc_getFunctionOpendir(c)(c, b->url.c_str())) {
        smbc_readdir_fn rd = smbc_getFunctionReaddir(c);
        while (const struct smbc_dirent *e = rd(c, d))
          if (e->smbc_type == SMBC_FILE || e->smbc_type == SMBC_DIR) ++n;
        smbc_getFunctionClosedir(c)(c, d);
      }
    }
    smbc_free_context(c, 1);
    if (n < k_10k) state.SkipWithError("the raw listing is short");
    return n >= k_10k;
  };
  if (!once()) return;  // untimed first pass
  for (auto _ : state)
    if (!once()) return;
  state.counters[k_entries] = k_10k;
}

// One buffer of a call's size for both loops.
char *read_buffer() {
  static char *buf = static_cast<char *>(malloc(k_read_call));
  return buf;
}

void smb_read_256m(benchmark::State &state) {
  smb_bench *b = bench_server();
  if (!b->error.empty()) {
    state.SkipWithError(b->error.c_str());
    return;
  }
  tarnu_register(tarnu_backend_smb());
  if (tarnu_open("smb", b->config.c_str()) != 0) {
    state.SkipWithError(tarnu_last_error());
    return;
  }
  char *buf = read_buffer();
  whole_read_loop(state, "/read.bin", k_read_size, k_read_call, buf);
  tarnu_close();
  state.counters[k_entries] = static_cast<double>(k_read_size / k_read_call);
}

void smb_floor_read(benchmark::State &state) {
  smb_bench *b = bench_server();
  if (!b->error.empty()) {
    state.SkipWithError(b->error.c_str());
    return;
  }
  smbc_setLogCallback(nullptr, nullptr, quiet);
  SMBCCTX *c = smbc_new_context();
  if (!c) return state.SkipWithError("no client context");
  smbc_setOptionUserData(c, b);
  smbc_setFunctionAuthDataWithContext(c, answer);
  smbc_setUser(c, b->user.c_str());
  smbc_setOptionNoAutoAnonymousLogin(c, true);
  const std::string url = b->server.url("/files/read.bin");
  char *buf = read_buffer();
  auto once = [&]() -> bool {
    SMBCFILE *f = smbc_getFunctionOpen(c)(c, url.c_str(), O_RDONLY, 0);
    if (!f) return false;
    smbc_read_fn rd = smbc_getFunctionRead(c);
    uint64_t at = 0;
    for (ssize_t n; (n = rd(c, f, buf, k_read_call)) > 0;) at += static_cast<uint64_t>(n);
    smbc_getFunctionClose(c)(c, f);
    if (at != k_read_size) state.SkipWithError("the raw read is short");
    return at == k_read_size;
  };
  if (smbc_init_context(c) && once())  // untimed first pass
    for (auto _ : state)
      if (!once()) break;
  smbc_free_context(c, 1);
  state.counters[k_entries] = static_cast<double>(k_read_size / k_read_call);
}

}  // namespace

void register_smb() {
  register_figure(fig::smb_ls_10k, smb_ls_json);
  register_figure(fig::smb_raw_10k, smb_floor_readdir);
  register_figure(fig::smb_read_256m, smb_read_256m);
  register_figure(fig::smb_read_floor_256m, smb_floor_read);
}
