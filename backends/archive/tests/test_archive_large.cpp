// SPDX-License-Identifier: MIT
// The archive backend over large archives: a zip whose central directory
// is larger than the buffer it is read through, members larger than one
// step of a read, and cancels of the table read and of member reads.
//
// A cancel comes at a known point: this executable puts its own pread in
// front of the C library's, and once armed, the given pread raises the
// cancel from inside the operation, so no second thread and no timing is
// involved. The backend is called directly where its own answer is what
// counts (the library checks the flag again after a call, which would hide
// a backend that ignored it), and the preads made after the cancel show
// that the operation stopped there.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend_testing.h"
#include "read_testing.h"
#include "server.h"
#include "tarnu.h"
#include "tarnu_backend_archive.h"
#include "ustar.h"

namespace {

// The hook: while armed every pread counts, and the one numbered raise_at
// (from 1) raises *flag, or calls tarnu_cancel when flag is NULL.
struct pread_hook {
  bool armed = false;
  volatile int *flag = nullptr;
  long raise_at = 0; // 0: never
  long calls = 0;
  long after_raise = -1; // preads after the one that raised; -1 before
  void arm(volatile int *f, long at) { *this = pread_hook{true, f, at, 0, -1}; }
  void disarm() { armed = false; }
  void call() {
    if (!armed) return;
    ++calls;
    if (after_raise >= 0) ++after_raise;
    if (calls != raise_at) return;
    after_raise = 0;
    if (flag) {
      *flag = 1;
    } else {
      tarnu_cancel();
    }
  }
};

pread_hook s_hook;

} // namespace

extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t at) {
  using fn = ssize_t (*)(int, void *, size_t, off_t);
  static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pread"));
  s_hook.call();
  return real(fd, buf, n, at);
}

namespace {

std::string config_for(const std::string &file) { return "{\"file\":" + bk_testing::json_quote(file) + "}"; }

int sh(const std::string &cmd) {
  int status = 0;
  bk_testing::run_capture({"bash", "-c", cmd}, &status);
  return status;
}

// The data of member i of wide.zip (as the build below writes it).
std::string wide_data(int i) {
  std::string s;
  for (int k = 0; k < i % 5; ++k) s += "data of " + std::to_string(i) + "\n";
  return s;
}

constexpr int k_wide = 25000;
constexpr uint64_t k_stored_step = 16u << 20; // a stored member's read step

// wide.zip: 25000 members, stored and deflated in turn, with names of 20
// to 70 bytes, so that its central directory (2.1 MiB) is read through the
// 1 MiB buffer with records across each refill. big.zip (stored) and
// big.tgz: one member of 16 MiB + 4099 random bytes, over one step of a
// stored read and many blocks of the archive library's reader.
const char *const k_build_py = R"PY(
import gzip, sys, tarfile, zipfile
out, which = sys.argv[1], sys.argv[2]
if which == "wide":
    with zipfile.ZipFile(out + "/wide.zip", "w") as z:
        for i in range(25000):
            name = "part%d/member %05d %s" % (i % 7, i, "x" * (i % 50))
            data = ("data of %d\n" % i).encode() * (i % 5)
            z.writestr(name, data, zipfile.ZIP_DEFLATED if i % 2 else zipfile.ZIP_STORED)
else:
    with zipfile.ZipFile(out + "/big.zip", "w") as z:
        z.write(out + "/big.bin", "big.bin", zipfile.ZIP_STORED)
    with gzip.open(out + "/big.tgz", "wb", compresslevel=1) as g:
        with tarfile.open(fileobj=g, mode="w") as t:
            t.add(out + "/big.bin", "big.bin")
)PY";

// Writes a plain tar of count empty files in folders of 1000 (ustar
// headers), fast enough for a test.
bool write_tar(const std::string &path, int count) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  char h[512];
  for (int i = 0; i < count; ++i) {
    ustar_header(h, static_cast<unsigned>(i), 1000);
    fwrite(h, 1, sizeof h, f);
  }
  memset(h, 0, sizeof h);
  fwrite(h, 1, sizeof h, f);
  fwrite(h, 1, sizeof h, f);
  return fclose(f) == 0;
}

class LargeArchives : public ::testing::Test {
 protected:
  // Each test makes what it needs (ctest runs every test in a process of
  // its own).
  static void SetUpTestSuite() { dir = new bk_testing::temp_dir; }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
    big.clear();
  }
  void SetUp() override {
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_archive()), 0) << tarnu_last_error();
  }
  void TearDown() override {
    s_hook.disarm();
    tarnu_reset();
  }
  static std::string path(const char *name) { return dir->path() + "/" + name; }
  void open(const char *name) {
    ASSERT_EQ(tarnu_open("archive", config_for(path(name)).c_str()), 0) << tarnu_last_error();
  }
  // Writes wide.zip ("wide") or big.zip and big.tgz ("big"); false when
  // they could not be written.
  static bool build(const char *which) {
    if (which[0] == 'b' && big.empty()) {
      big = bk_testing::random_bytes(k_stored_step + 4099, 17);
      dir->file("big.bin", big);
    }
    dir->file("build.py", k_build_py);
    return sh("python3 '" + dir->path() + "/build.py' '" + dir->path() + "' " + which) == 0;
  }

  static bk_testing::temp_dir *dir;
  static std::string big;
};

bk_testing::temp_dir *LargeArchives::dir = nullptr;
std::string LargeArchives::big;

const tarnu_backend *backend() { return tarnu_backend_archive(); }

// One page of the root through the backend itself.
int list_root(volatile int *cancel) {
  static tarnu_item items[8];
  for (tarnu_item &it : items) {
    it = tarnu_item{};
    it.struct_size = sizeof it;
  }
  tarnu_list_request req = {};
  req.struct_size = sizeof req;
  req.items = items;
  req.cap = 8;
  req.cancel = cancel;
  return backend()->list(backend()->ctx, "/", &req);
}

// The open reads nothing of the archive; whichever call reads the table
// first stops at a cancel raised by the table read's second pread: a list
// by its request's flag, a read by its own, a stat by the library's word
// for the call. The flag left raised is no cancel of a later locator,
// which reads the table afresh.
TEST_F(LargeArchives, TheTableReadIsLazyAndCancellable) {
  ASSERT_TRUE(write_tar(path("many.tar"), 100000));
  volatile int cancel = 0;
  char buf[8];
  const struct {
    const char *what;
    bool own_flag; // else tarnu_cancel
    int (*call)(volatile int *);
  } firsts[] = {
      {"list", true, list_root},
      {"stat", false,
       [](volatile int *) {
         tarnu_item out = {};
         out.struct_size = sizeof out;
         return backend()->stat(backend()->ctx, "/d0099/f0099999", &out);
       }},
      {"read", true,
       [](volatile int *flag) {
         static char b[8];
         tarnu_read_request req = {sizeof req, "/d0000/f0000000", 0, b, sizeof b, 0, flag};
         return backend()->read(backend()->ctx, &req);
       }},
  };
  for (const auto &f : firsts) {
    s_hook.arm(nullptr, 0);
    open("many.tar");
    EXPECT_EQ(s_hook.calls, 0) << f.what << ": the open read the archive";
    cancel = 0;
    s_hook.arm(f.own_flag ? &cancel : nullptr, 2);
    EXPECT_EQ(f.call(&cancel), TARNU_CANCELLED) << f.what;
    s_hook.disarm();
    EXPECT_EQ(s_hook.after_raise, 0) << f.what << ": preads after the cancel";
    EXPECT_NE(tarnu_locator("/d0099/f0099999"), nullptr) << f.what << ": " << tarnu_last_error();
  }
  uint64_t got = 0;
  EXPECT_EQ(tarnu_read("/d0000/f0000000", 0, buf, sizeof buf, &got), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 100);
  ASSERT_EQ(tarnu_list_all("/d0099"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 1000);
  EXPECT_STREQ(tarnu_item_path(tarnu_item_at(999)), "/d0099/f0099999");
}

// A zip's table is read from its central directory: a cancel raised by the
// first pread stops it before the directory is read, and the next call
// reads it whole.
TEST_F(LargeArchives, TheZipDirectoryReadIsCancellable) {
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  ASSERT_TRUE(build("wide")) << "the archives could not be written";
  open("wide.zip");
  volatile int cancel = 0;
  s_hook.arm(&cancel, 1);
  EXPECT_EQ(list_root(&cancel), TARNU_CANCELLED);
  s_hook.disarm();
  // The end record and its zip64 locator at most; the directory is 2.1 MiB.
  EXPECT_LE(s_hook.after_raise, 2) << "preads after the cancel";
  cancel = 0;
  EXPECT_EQ(list_root(&cancel), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 7);
}

// Records that lie across the directory buffer's refills are read whole:
// the listing equals the model, and members from all over the directory
// read their own bytes (a record's place is where its member is found).
TEST_F(LargeArchives, AZipDirectoryLargerThanItsBufferIsReadWhole) {
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  ASSERT_TRUE(build("wide")) << "the archives could not be written";
  int status = 0;
  const std::string json = bk_testing::run_capture({"python3", ARCHIVE_MODEL, "zip", path("wide.zip")}, &status);
  std::vector<bk_testing::model_folder> model;
  std::string error;
  ASSERT_TRUE(status == 0 && bk_testing::parse_model(json, &model, &error)) << error;
  open("wide.zip");
  EXPECT_EQ(bk_testing::compare_with_model(model, 256), "");
  for (int i = 0; i < k_wide; i += 97) {
    const std::string member =
        "/part" + std::to_string(i % 7) + "/member " + std::string(5 - std::to_string(i).size(), '0') +
        std::to_string(i) + " " + std::string(static_cast<size_t>(i % 50), 'x');
    EXPECT_EQ(bk_testing::read_whole(member, 64), wide_data(i)) << member;
  }
}

// Members over one step of a read (16 MiB for a stored zip member, through
// many 64 KiB blocks of the archive library for a compressed one) read
// byte-exact in one call, also from an odd offset and over the end. A
// cancel raised before the call, or by a pread while the data is read (the
// stored member's first step; a block of the compressed one past its
// header), stops it with nothing given out, and the next read starts the
// member again.
TEST_F(LargeArchives, MembersOverOneStepReadWholeAndStopAtACancel) {
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  ASSERT_TRUE(build("big")) << "the archives could not be written";
  std::vector<char> buf(big.size() + 16);
  volatile int cancel = 0;
  const struct {
    const char *archive;
    long raise_at; // the pread of the data that raises the cancel
  } archives[] = {{"big.zip", 1}, {"big.tgz", 5}};
  for (const auto &a : archives) {
    const char *archive = a.archive;
    open(archive);
    auto read = [&](uint64_t offset, uint64_t len, tarnu_read_request *req) {
      *req = tarnu_read_request{sizeof *req, "/big.bin", offset, buf.data(), len, 0, &cancel};
      return backend()->read(backend()->ctx, req);
    };
    const struct {
      uint64_t offset, len;
    } whole[] = {{0, big.size() + 16}, {1, k_stored_step + 1}, {big.size() - 5, 100}};
    tarnu_read_request req;
    for (const auto &w : whole) {
      ASSERT_EQ(read(w.offset, w.len, &req), 0) << archive << ": " << tarnu_last_error();
      const uint64_t want = std::min<uint64_t>(w.len, big.size() - w.offset);
      EXPECT_EQ(req.got, want) << archive << " " << w.offset << "+" << w.len;
      EXPECT_TRUE(std::string(buf.data(), req.got) == big.substr(w.offset, want)) << archive << " " << w.offset;
    }
    for (long raise_at : {0L, a.raise_at}) {
      cancel = raise_at == 0 ? 1 : 0;
      s_hook.arm(&cancel, raise_at);
      EXPECT_EQ(read(0, big.size(), &req), TARNU_CANCELLED) << archive << " " << raise_at;
      s_hook.disarm();
      EXPECT_EQ(req.got, 0u) << archive;
      if (raise_at == 0) {
        EXPECT_EQ(s_hook.calls, 0) << archive << ": preads of a read cancelled before it began";
      } else {
        EXPECT_EQ(s_hook.after_raise, 0) << archive << ": preads after the cancel";
      }
    }
    cancel = 0;
    ASSERT_EQ(read(0, big.size(), &req), 0) << archive << ": " << tarnu_last_error();
    EXPECT_TRUE(std::string(buf.data(), req.got) == big) << archive;
  }
}

} // namespace
