// SPDX-License-Identifier: MIT
// The smb backend under the allocation-failure loop, against the suite's
// own Samba server.
//
// The client library ends the process on some failed allocations (it
// panics where its own stack frames cannot be allocated, by design), so
// the loop fails every allocation made outside its calls (the library's,
// the backend's, the JSON reader's) and none inside them: each call of the
// client below runs with the countdown held. A failure the client reports
// (ENOMEM) is still the backend's to map, and the mapping is tested.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libsmbclient.h>

#include <string>

#include "backend_testing.h"
#include "fault_loop.h"
#include "samba_server.h"
#include "tarnu.h"
#include "tarnu_backend_smb.h"

using bk_testing::json_quote;

namespace {

struct held {
  long saved;
  held() : saved(alloc_fault::s_countdown) { alloc_fault::s_countdown = -1; }
  ~held() { alloc_fault::s_countdown = saved; }
};

template <typename F> F real(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

smbc_opendir_fn real_opendir;
smbc_readdir_fn real_readdir;
smbc_readdirplus_fn real_readdirplus;
smbc_closedir_fn real_closedir;
smbc_stat_fn real_stat;
smbc_open_fn real_open;
smbc_read_fn real_read;
smbc_lseek_fn real_lseek;
smbc_close_fn real_close;

SMBCFILE *held_opendir(SMBCCTX *c, const char *url) {
  held h;
  return real_opendir(c, url);
}
struct smbc_dirent *held_readdir(SMBCCTX *c, SMBCFILE *d) {
  held h;
  return real_readdir(c, d);
}
const struct libsmb_file_info *held_readdirplus(SMBCCTX *c, SMBCFILE *d) {
  held h;
  return real_readdirplus(c, d);
}
int held_closedir(SMBCCTX *c, SMBCFILE *d) {
  held h;
  return real_closedir(c, d);
}
int held_stat(SMBCCTX *c, const char *url, struct stat *st) {
  held h;
  return real_stat(c, url, st);
}
SMBCFILE *held_open(SMBCCTX *c, const char *url, int flags, mode_t mode) {
  held h;
  return real_open(c, url, flags, mode);
}
ssize_t held_read(SMBCCTX *c, SMBCFILE *f, void *buf, size_t n) {
  held h;
  return real_read(c, f, buf, n);
}
off_t held_lseek(SMBCCTX *c, SMBCFILE *f, off_t offset, int whence) {
  held h;
  return real_lseek(c, f, offset, whence);
}
int held_close(SMBCCTX *c, SMBCFILE *f) {
  held h;
  return real_close(c, f);
}

} // namespace

// The client's entry points the backend calls, each with the countdown
// held (they take the place of the client's own in this executable).
#define HELD(ret, name, params, args)                                                                          \
  extern "C" ret name params {                                                                                 \
    static auto fn = real<ret(*) params>(#name);                                                               \
    held h;                                                                                                    \
    return fn args;                                                                                            \
  }
HELD(SMBCCTX *, smbc_new_context, (void), ())
HELD(SMBCCTX *, smbc_init_context, (SMBCCTX * c), (c))
HELD(int, smbc_free_context, (SMBCCTX * c, int shutdown), (c, shutdown))
HELD(int, smbc_setConfiguration, (SMBCCTX * c, const char *file), (c, file))
HELD(smbc_bool, smbc_setOptionProtocols, (SMBCCTX * c, const char *lo, const char *hi), (c, lo, hi))
HELD(void, smbc_setDebug, (SMBCCTX * c, int level), (c, level))
HELD(void, smbc_setLogCallback, (SMBCCTX * c, void *p, smbc_debug_callback_fn fn_), (c, p, fn_))
HELD(void, smbc_setUser, (SMBCCTX * c, const char *user), (c, user))
HELD(void, smbc_setWorkgroup, (SMBCCTX * c, const char *wg), (c, wg))
HELD(const char *, smbc_getUser, (SMBCCTX * c), (c))
HELD(const char *, smbc_getWorkgroup, (SMBCCTX * c), (c))
HELD(void *, smbc_getOptionUserData, (SMBCCTX * c), (c))
HELD(void, smbc_setOptionUserData, (SMBCCTX * c, void *p), (c, p))
HELD(void, smbc_setFunctionAuthDataWithContext, (SMBCCTX * c, smbc_get_auth_data_with_context_fn fn_), (c, fn_))
HELD(void, smbc_setTimeout, (SMBCCTX * c, int ms), (c, ms))
HELD(void, smbc_setOptionUseKerberos, (SMBCCTX * c, smbc_bool b), (c, b))
HELD(void, smbc_setOptionFallbackAfterKerberos, (SMBCCTX * c, smbc_bool b), (c, b))
HELD(void, smbc_setOptionUseCCache, (SMBCCTX * c, smbc_bool b), (c, b))
HELD(void, smbc_setOptionNoAutoAnonymousLogin, (SMBCCTX * c, smbc_bool b), (c, b))
HELD(void, smbc_setOptionUrlEncodeReaddirEntries, (SMBCCTX * c, smbc_bool b), (c, b))
#undef HELD

extern "C" smbc_opendir_fn smbc_getFunctionOpendir(SMBCCTX *c) {
  static auto fn = real<smbc_opendir_fn (*)(SMBCCTX *)>("smbc_getFunctionOpendir");
  real_opendir = fn(c);
  return held_opendir;
}
extern "C" smbc_readdir_fn smbc_getFunctionReaddir(SMBCCTX *c) {
  static auto fn = real<smbc_readdir_fn (*)(SMBCCTX *)>("smbc_getFunctionReaddir");
  real_readdir = fn(c);
  return held_readdir;
}
extern "C" smbc_readdirplus_fn smbc_getFunctionReaddirPlus(SMBCCTX *c) {
  static auto fn = real<smbc_readdirplus_fn (*)(SMBCCTX *)>("smbc_getFunctionReaddirPlus");
  real_readdirplus = fn(c);
  return held_readdirplus;
}
extern "C" smbc_closedir_fn smbc_getFunctionClosedir(SMBCCTX *c) {
  static auto fn = real<smbc_closedir_fn (*)(SMBCCTX *)>("smbc_getFunctionClosedir");
  real_closedir = fn(c);
  return held_closedir;
}
extern "C" smbc_stat_fn smbc_getFunctionStat(SMBCCTX *c) {
  static auto fn = real<smbc_stat_fn (*)(SMBCCTX *)>("smbc_getFunctionStat");
  real_stat = fn(c);
  return held_stat;
}
// The same for the reading calls.
#define HELD_FN(type, name, real_fn, held_fn)                   \
  extern "C" type name(SMBCCTX *c) {                            \
    static auto fn = real<type (*)(SMBCCTX *)>(#name);          \
    real_fn = fn(c);                                            \
    return held_fn;                                             \
  }
HELD_FN(smbc_open_fn, smbc_getFunctionOpen, real_open, held_open)
HELD_FN(smbc_read_fn, smbc_getFunctionRead, real_read, held_read)
HELD_FN(smbc_lseek_fn, smbc_getFunctionLseek, real_lseek, held_lseek)
HELD_FN(smbc_close_fn, smbc_getFunctionClose, real_close, held_close)
#undef HELD_FN

namespace {

const char *const k_password = "fault-loop-pw";

class SmbFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new smb_testing::samba_server();
    const bk_testing::temp_dir &t = server->tmp();
    t.file("files/a/one.txt", "1");
    t.file("files/a/two words.txt", "22");
    t.file("files/a/\xc3\xa9t\xc3\xa9.txt", "333");
    t.folder("files/a/sub");
    t.file("files/top.txt", "top");
    password_file = t.file("password", std::string(k_password) + "\n");
    start_error = server->start(k_password);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    BK_REQUIRE(start_error.empty(), start_error);
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_smb()), 0) << tarnu_last_error();
    config = "{\"url\":" + json_quote(server->url("/files")) + ",\"user\":" + json_quote(server->user()) +
             ",\"password_file\":" + json_quote(password_file) + "}";
  }
  void TearDown() override { tarnu_reset(); }

  static smb_testing::samba_server *server;
  static std::string start_error;
  static std::string password_file;
  std::string config;
};

smb_testing::samba_server *SmbFaults::server = nullptr;
std::string SmbFaults::start_error;
std::string SmbFaults::password_file;

// One session as a host runs it: open, a folder in pages of two, a stat,
// a locator, reads (one file in two pieces, then another), close.
// The client keeps a few blocks of its last connection until a context is
// freed that made none; a run that stops before connecting would free
// them, and the next one would make them again. Every run therefore ends
// by making and freeing such a context (with the countdown held).
void settle_client() {
  held h;
  SMBCCTX *c = smbc_new_context();
  smbc_setUser(c, "");
  if (smbc_init_context(c)) smbc_free_context(c, 1);
}

// It starts and ends with the library reset and the client settled, so
// that the blocks alive between runs do not depend on where the previous
// run stopped.
int session(const char *config) {
  tarnu_reset();
  int rc = tarnu_register(tarnu_backend_smb());
  if (!rc) rc = tarnu_open("smb", config);
  if (!rc) rc = tarnu_set_page_size(2);
  if (!rc) rc = tarnu_list("/a");
  while (!rc && tarnu_more()) {
    const int r = tarnu_list_next(); // 1 more, 0 last, -code
    if (r < 0) rc = -r;
  }
  tarnu_item out = {};
  if (!rc) rc = tarnu_get("/a/two words.txt", &out);
  if (!rc && !tarnu_locator("/top.txt")) rc = tarnu_last_code();
  char buf[8];
  uint64_t got = 0;
  if (!rc) rc = tarnu_read("/a/two words.txt", 0, buf, 1, &got);
  if (!rc) rc = tarnu_read("/a/two words.txt", 1, buf, 8, &got);
  if (!rc && got != 1) rc = TARNU_TRANSPORT;
  if (!rc) rc = tarnu_read("/top.txt", 0, buf, 8, &got);
  if (!rc && (got != 3 || memcmp(buf, "top", 3) != 0)) rc = TARNU_TRANSPORT;
  tarnu_close();
  tarnu_reset();
  settle_client();
  return rc;
}

TEST_F(SmbFaults, EveryAllocationFailureEndsInOutOfMemoryAndLeavesNothing) {
  // (A call of the client's own keeps it linked beside the stand-ins.)
  ASSERT_NE(smbc_version(), nullptr);
  ASSERT_EQ(session(config.c_str()), 0) << tarnu_last_error();
  bk_testing::fault_loop loop;
  loop.run([&] { return session(config.c_str()); });
  EXPECT_EQ(loop.text(), "");
  EXPECT_GT(loop.runs, 10);
  printf("fault loop: %ld runs, %ld allocation calls per session (the client's included)\n", loop.runs, loop.allocations);
  // The backend still works.
  ASSERT_EQ(tarnu_register(tarnu_backend_smb()), 0);
  ASSERT_EQ(tarnu_open("smb", config.c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/a"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 4);
}

} // namespace
