// SPDX-License-Identifier: MIT
// The dir backend's long operations stopped at a known point, and reads
// larger than one of its steps. This executable puts its own pread and
// readdir in front of the C library's: once armed, the given call raises
// the request's cancel flag from inside the operation, so the cancel comes
// while the operation is known to be under way, with no second thread and
// no timing. Each case fails if the flag were not looked at. The backend
// is called directly: the library checks the flag again after the call,
// which would hide a backend that ignored it.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend_testing.h"
#include "read_testing.h"
#include "tarnu.h"
#include "tarnu_backend_dir.h"

namespace {

// The hook: while flag is set, every call counts; the call numbered
// raise_at (from 1) raises *flag.
struct call_hook {
  volatile int *flag = nullptr;
  long raise_at = 0;
  long calls = 0;        // calls since armed
  long after_raise = -1; // calls after the one that raised; -1 before
  void arm(volatile int *f, long at) { *this = call_hook{f, at, 0, -1}; }
  void disarm() { flag = nullptr; }
  void call() {
    if (!flag) return;
    ++calls;
    if (after_raise >= 0) ++after_raise;
    if (calls == raise_at) {
      *flag = 1;
      after_raise = 0;
    }
  }
};

call_hook s_pread, s_readdir;

template <typename F> F next_symbol(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

} // namespace

extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t at) {
  using fn = ssize_t (*)(int, void *, size_t, off_t);
  static const fn real = next_symbol<fn>("pread");
  s_pread.call();
  return real(fd, buf, n, at);
}

extern "C" struct dirent *readdir(DIR *d) {
  using fn = struct dirent *(*)(DIR *);
  static const fn real = next_symbol<fn>("readdir");
  s_readdir.call();
  return real(d);
}

namespace {

class DirCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_dir()), 0) << tarnu_last_error();
  }
  void TearDown() override {
    s_pread.disarm();
    s_readdir.disarm();
    tarnu_reset();
  }
  void open() {
    ASSERT_EQ(tarnu_open("dir", ("{\"root\":" + bk_testing::json_quote(tmp.path()) + "}").c_str()), 0)
        << tarnu_last_error();
  }
  bk_testing::temp_dir tmp;
};

// The folder is polled every 64 entries while it is read: a cancel raised
// by the first readdir stops the read by the 65th.
TEST_F(DirCancel, AListingStopsAtACancelRaisedWhileTheFolderIsRead) {
  for (int i = 0; i < 300; ++i) tmp.file("many/f" + std::to_string(i), "");
  open();
  const tarnu_backend *b = tarnu_backend_dir();
  std::vector<tarnu_item> items(16);
  for (tarnu_item &it : items) it.struct_size = sizeof it;
  volatile int cancel = 0;
  tarnu_list_request req = {};
  req.struct_size = sizeof req;
  req.items = items.data();
  req.cap = items.size();
  req.cancel = &cancel;
  s_readdir.arm(&cancel, 1);
  EXPECT_EQ(b->list(b->ctx, "/many", &req), TARNU_CANCELLED);
  s_readdir.disarm();
  EXPECT_GE(s_readdir.after_raise, 0);
  EXPECT_LE(s_readdir.after_raise, 64) << "readdir calls after the cancel";
  EXPECT_EQ(req.count, 0u);
  // Nothing of the stopped read is kept: the folder reads whole next time.
  ASSERT_EQ(tarnu_list_all("/many"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 300);
}

// A read is done in steps of at most 8 MiB. A call for more than one step
// reads byte-exact (from the start, from an odd offset, and over the end
// of the file); a cancel
// raised before the call, or by its first step, stops it with nothing
// given out.
TEST_F(DirCancel, AReadOverSeveralStepsIsWholeAndStopsBetweenThem) {
  constexpr uint64_t k_step = 8u << 20;
  const std::string data = bk_testing::random_bytes(k_step + 4097, 5);
  tmp.file("big.bin", data);
  open();
  const tarnu_backend *b = tarnu_backend_dir();
  std::vector<char> buf(data.size() + 16);
  volatile int cancel = 0;
  auto request = [&](uint64_t offset, uint64_t len) {
    tarnu_read_request req = {sizeof req, "/big.bin", offset, buf.data(), len, 0, &cancel};
    return req;
  };
  const struct {
    uint64_t offset, len;
  } whole[] = {{0, data.size()}, {0, data.size() + 16}, {1, k_step + 1}};
  for (const auto &w : whole) {
    tarnu_read_request req = request(w.offset, w.len);
    ASSERT_EQ(b->read(b->ctx, &req), 0) << tarnu_last_error();
    const uint64_t want = std::min<uint64_t>(w.len, data.size() - w.offset);
    EXPECT_EQ(req.got, want) << w.offset << "+" << w.len;
    EXPECT_TRUE(std::string(buf.data(), req.got) == data.substr(w.offset, want)) << w.offset << "+" << w.len;
  }
  const struct {
    const char *what;
    long raise_at; // 0: before the call
    long preads;   // the most the call may make
  } cancels[] = {{"raised before the call", 0, 0}, {"raised by the first step", 1, 1}};
  for (const auto &c : cancels) {
    cancel = c.raise_at == 0 ? 1 : 0;
    s_pread.arm(&cancel, c.raise_at);
    tarnu_read_request req = request(0, data.size());
    EXPECT_EQ(b->read(b->ctx, &req), TARNU_CANCELLED) << c.what;
    s_pread.disarm();
    EXPECT_EQ(req.got, 0u) << c.what;
    EXPECT_LE(s_pread.calls, c.preads) << c.what;
  }
  cancel = 0;
  tarnu_read_request req = request(0, data.size());
  ASSERT_EQ(b->read(b->ctx, &req), 0) << tarnu_last_error();
  EXPECT_TRUE(std::string(buf.data(), req.got) == data);
}

} // namespace
