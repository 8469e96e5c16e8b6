// The sftp backend under the allocation-failure loop against a real
// server: libssh2 fails with it, since the allocator of the whole process
// is replaced; every run succeeds or says out of memory, nothing leaks,
// and the backend works afterwards.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "backend_testing.h"
#include "fault_loop.h"
#include "sshd_server.h"
#include "tarnu.h"
#include "tarnu_backend_sftp.h"

using sftp_testing::sshd_server;

namespace {

// The crypto library's own allocations are left out of the loop: libssh2
// (1.10) does not check every one of them (a digest context it could not
// get reaches the digest update as NULL during the key exchange, and the
// process crashes). They go straight to the platform's allocator and are
// neither failed nor counted; every allocation of libssh2 itself, of the
// backend, the library and the resolver still fails in turn.
void *crypto_malloc(size_t n, const char *, int) { return ALLOC_FAULT_REAL(malloc)(n); }
void *crypto_realloc(void *p, size_t n, const char *, int) { return ALLOC_FAULT_REAL(realloc)(p, n); }
void crypto_free(void *p, const char *, int) { ALLOC_FAULT_REAL(free)(p); }

// Set before the crypto library allocates anything (it refuses later).
const int s_crypto_exempt = [] {
  using set_fn = int (*)(void *(*)(size_t, const char *, int), void *(*)(void *, size_t, const char *, int),
                         void (*)(void *, const char *, int));
  const auto set = reinterpret_cast<set_fn>(dlsym(RTLD_DEFAULT, "CRYPTO_set_mem_functions"));
  return set ? set(crypto_malloc, crypto_realloc, crypto_free) : 0;
}();

// libssh2 (1.10) loses the server's key-exchange key (an EVP_PKEY made in
// its curve25519 exchange) when one of its own allocations fails after
// it; that key lives in the crypto library's allocator, which the loop
// does not count, and the leak checker of the sanitized build is told of
// it here. Every other block, libssh2's own included, is checked.
// (The crypto library keeps no frame pointers: the sanitizer's stacks are
// taken the slow way, so that the suppression sees the whole of them.)
extern "C" const char *__lsan_default_suppressions() { return "leak:EVP_PKEY_new_raw_public_key\n"; }
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

class SftpFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new sshd_server;
    server->start();
    if (!server->problem.empty()) return;
    for (const char *name : {"d/f1.txt", "d/f2.txt", "d/f3.txt", "d/f4.txt", "d/sub/x"})
      server->tmp.file(std::string("tree/") + name, name);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    BK_REQUIRE(server && server->problem.empty(), server ? server->problem : "no server");
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_sftp()), 0) << tarnu_last_error();
    cfg = server->config(server->dir() + "/tree");
  }
  void TearDown() override { tarnu_reset(); }

  // One cycle of every operation: open, the pages of a listing, stat,
  // locator, reads of two files (the kept handle changing), close.
  int cycle() const {
    int rc = tarnu_open("sftp", cfg.c_str());
    if (rc == 0) rc = tarnu_list("/d");
    while (rc == 0) {
      const int next = tarnu_list_next();
      if (next <= 0) {
        rc = -next;
        break;
      }
    }
    if (rc == 0) rc = tarnu_get("/d/f2.txt", nullptr);
    if (rc == 0 && !tarnu_locator("/d/f3.txt")) rc = tarnu_last_code();
    char buf[32];
    uint64_t got = 0;
    if (rc == 0) rc = tarnu_read("/d/f4.txt", 0, buf, sizeof buf, &got);
    if (rc == 0 && std::string(buf, got) != "d/f4.txt") rc = -1;
    if (rc == 0) rc = tarnu_read("/d/f1.txt", 2, buf, sizeof buf, &got);
    if (rc == 0 && std::string(buf, got) != "f1.txt") rc = -1;
    tarnu_close();
    return rc;
  }

  static sshd_server *server;
  std::string cfg;
};

sshd_server *SftpFaults::server = nullptr;

TEST_F(SftpFaults, EveryAllocationFailureIsOutOfMemoryAndLeaksNothing) {
  ASSERT_EQ(s_crypto_exempt, 1) << "the crypto library's allocator could not be set";
  tarnu_set_page_size(2);
  // The first cycle sets up what the process keeps for good (the crypto
  // library's tables, the resolver's), which is no leak of one cycle.
  ASSERT_EQ(cycle(), 0) << tarnu_last_error();
  bk_testing::fault_loop loop;
  loop.run([&] { return cycle(); });
  EXPECT_EQ(loop.text(), "");
  EXPECT_GT(loop.runs, 100);
  RecordProperty("runs", static_cast<int>(loop.runs));
  RecordProperty("allocations", static_cast<int>(loop.allocations));
  printf("[ alloc ] sftp cycle: %ld allocations, %ld runs\n", loop.allocations, loop.runs);
  // And the backend works afterwards.
  ASSERT_EQ(tarnu_open("sftp", cfg.c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/d"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 5);
}

} // namespace
