// SPDX-License-Identifier: MIT
// The archive backend under the allocation-failure loop (every allocation
// of open, the table read, list pages, stat and locator failed once and
// from there on), and a soak of open/list/close cycles with flat memory
// and descriptors.
//
// The archive library ends the process ("Fatal Internal Error in
// libarchive: No memory") when some of its own string allocations fail,
// so each run of the loop is made in a child process: a run that ends that
// way is counted apart; any other end of a child is a finding.
#include "fault_loop.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "backend_testing.h"
#include "read_testing.h"
#include "server.h"
#include "tarnu.h"
#include "tarnu_backend_archive.h"

namespace {

int sh(const std::string &cmd) {
  int status = 0;
  bk_testing::run_capture({"bash", "-c", cmd}, &status);
  return status;
}

// A zip with nested folders, a name that is read as CP437 (so the second
// pass runs too), and a gzip-compressed tar with a hard link and symbolic
// links (to a file, to a folder, to nothing, so that their resolution's
// allocations fail too); both hold data.bin (k_data), the zip once
// deflated and once stored.
const char *const k_build_py = R"PY(
import io, sys, tarfile, zipfile
out = sys.argv[1]
payload = bytes(i * 7 % 253 for i in range(40000))
with zipfile.ZipFile(out + "/f.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for name in ("a/b/c.txt", "a/d.txt", "e.txt", "f/", "cp437-Q.txt", "%41.txt"):
        z.writestr(name, b"" if name.endswith("/") else b"data " + name.encode())
    z.writestr("data.bin", payload)
    z.writestr("stored.bin", payload, zipfile.ZIP_STORED)
data = open(out + "/f.zip", "rb").read().replace(b"cp437-Q.txt", b"cp437-\x81.txt")
open(out + "/f.zip", "wb").write(data)
with tarfile.open(out + "/f.tgz", "w:gz", format=tarfile.GNU_FORMAT) as t:
    for name in ("x/y.txt", "x/z.txt", "w.txt"):
        info = tarfile.TarInfo(name)
        info.size = 3
        t.addfile(info, io.BytesIO(b"abc"))
    info = tarfile.TarInfo("hl")
    info.type = tarfile.LNKTYPE
    info.linkname = "w.txt"
    t.addfile(info)
    for name, target in (("sl", "x/y.txt"), ("sx", "x"), ("sd", "nothing")):
        info = tarfile.TarInfo(name)
        info.type = tarfile.SYMTYPE
        info.linkname = target
        t.addfile(info)
    info = tarfile.TarInfo("data.bin")
    info.size = len(payload)
    t.addfile(info, io.BytesIO(payload))
)PY";

const std::string k_data = [] {
  std::string s(40000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 % 253);
  return s;
}();

// In a child of the loop, LeakSanitizer (in a sanitized build) keeps quiet
// when the archive library exit()s in the middle of a run: what the run
// held then is no leak. The sanitizer calls this hook at exit.
bool s_in_child = false;

} // namespace

extern "C" int __lsan_is_turned_off() { return s_in_child ? 1 : 0; }

namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// The loop of fault_loop.h, each run in a child process.
struct forked_fault_loop {
  long runs = 0, library_exits = 0, allocations = 0;
  std::string findings;

  template <typename Op> void run(Op op) {
    for (int sticky = 0; sticky < 2; ++sticky) {
      for (long k = 0; k < 20000; ++k) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) {
          findings += "no pipe\n";
          return;
        }
        fflush(nullptr); // a child that exit()s flushes its copy of the buffers
        const pid_t pid = fork();
        if (pid == 0) {
          s_in_child = true;
          dup2(err[1], 2);
          close(out[0]);
          close(err[0]);
          const long live = alloc_fault::live(), calls = alloc_fault::calls();
          long report[4];
          {
            AllocFault fault(k, sticky != 0);
            report[0] = op();
            report[1] = fault.failed();
          }
          report[2] = alloc_fault::live() - live;
          report[3] = alloc_fault::calls() - calls;
          const char *why = tarnu_last_error();
          const ssize_t w = write(out[1], report, sizeof report);
          const ssize_t m = write(out[1], why, strlen(why));
          _exit(w == sizeof report && m >= 0 ? 0 : 3);
        }
        close(out[1]);
        close(err[1]);
        const std::string report_text = read_all(out[0]);
        const std::string err_text = read_all(err[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ++runs;
        const std::string at = std::string("[") + (sticky ? "sticky" : "once") + " k=" + std::to_string(k) + "] ";
        if (report_text.size() < 4 * sizeof(long)) {
          if (WIFEXITED(status) && WEXITSTATUS(status) == 1 &&
              err_text.find("Fatal Internal Error in libarchive") != std::string::npos) {
            ++library_exits;
          } else if (findings.size() < 4000) {
            findings += at + "the run ended with status " + std::to_string(status) + ": " + err_text.substr(0, 200) + "\n";
          }
          continue;
        }
        long report[4];
        memcpy(report, report_text.data(), sizeof report);
        // A negative count is a block the C library kept from before and
        // gave back now (its converters' cache), not a leak.
        if (((report[0] != 0 && report[0] != TARNU_OOM) || report[2] > 0) && findings.size() < 4000)
          findings += at + "rc=" + std::to_string(report[0]) + " leaked=" + std::to_string(report[2]) + ": " +
                      report_text.substr(sizeof report, 160) + "\n";
        if (report[1] == 0) {
          allocations = report[3];
          break;
        }
      }
    }
  }
};

class ArchiveFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new bk_testing::temp_dir;
    dir->file("build.py", k_build_py);
    built = sh("python3 '" + dir->path() + "/build.py' '" + dir->path() + "'") == 0;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_archive()), 0);
  }
  void TearDown() override { tarnu_reset(); }

  static std::string config(const char *name) {
    return "{\"file\":" + bk_testing::json_quote(dir->path() + "/" + name) + "}";
  }

  static bk_testing::temp_dir *dir;
  static bool built;
};

bk_testing::temp_dir *ArchiveFaults::dir = nullptr;
bool ArchiveFaults::built = false;

// One run of every operation; 0 or the first failure.
int every_operation(const std::string &config, const char *folder, const char *file) {
  int rc = tarnu_open("archive", config.c_str());
  if (rc == 0) rc = tarnu_set_page_size(2);
  if (rc == 0) rc = tarnu_list(folder);
  while (rc == 0) {
    const int more = tarnu_list_next();
    if (more < 0) rc = -more;
    if (more <= 0) break;
  }
  if (rc == 0) rc = tarnu_get(file, nullptr);
  if (rc == 0 && !tarnu_locator(file)) rc = tarnu_last_code();
  tarnu_close();
  tarnu_set_page_size(256);
  return rc;
}

TEST_F(ArchiveFaults, EveryAllocationFailureIsOutOfMemoryAndLeaksNothing) {
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  ASSERT_TRUE(built);
  struct {
    const char *archive, *folder, *file;
  } const cases[] = {
      {"f.zip", "/", "/cp437-\xc3\xbc.txt"},
      {"f.zip", "/a", "/a/b/c.txt"},
      {"f.tgz", "/x", "/hl"},
  };
  for (const auto &c : cases) {
    const std::string cfg = config(c.archive);
    // A first run outside the loop: what the C library loads once (the
    // character set converters) is not counted as a leak.
    ASSERT_EQ(every_operation(cfg, c.folder, c.file), 0) << tarnu_last_error();
    forked_fault_loop loop;
    loop.run([&] { return every_operation(cfg, c.folder, c.file); });
    EXPECT_EQ(loop.findings, "") << c.archive << " " << c.folder;
    // The runs the archive library ended itself check nothing of the
    // backend: they are counted apart, and the runs that came back must be
    // many and the larger part.
    const long returned = loop.runs - loop.library_exits;
    EXPECT_GT(returned, 50) << c.archive << " " << c.folder;
    EXPECT_LE(loop.library_exits, returned) << c.archive << " " << c.folder << ": runs ended by the archive library";
    // And it still works.
    ASSERT_EQ(tarnu_open("archive", cfg.c_str()), 0);
    ASSERT_EQ(tarnu_list_all(c.folder), 0) << tarnu_last_error();
    EXPECT_GT(tarnu_count(), 0);
    printf("[ alloc ] %s %s: %ld runs, %ld allocations, %ld runs ended by the archive library\n", c.archive,
           c.folder, loop.runs, loop.allocations, loop.library_exits);
  }
}

// Reads of one member: in order, back, over the end; 0 or the first failure.
int reads(const std::string &config, const char *path) {
  int rc = tarnu_open("archive", config.c_str());
  if (rc == 0) rc = bk_testing::read_steps(path, k_data);
  tarnu_close();
  return rc;
}

TEST_F(ArchiveFaults, EveryAllocationFailureInAReadIsOutOfMemoryAndLeaksNothing) {
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  ASSERT_TRUE(built);
  struct {
    const char *archive, *file;
  } const cases[] = {{"f.zip", "/data.bin"}, {"f.zip", "/stored.bin"}, {"f.tgz", "/data.bin"}};
  for (const auto &c : cases) {
    const std::string cfg = config(c.archive);
    ASSERT_EQ(reads(cfg, c.file), 0) << tarnu_last_error();
    forked_fault_loop loop;
    loop.run([&] { return reads(cfg, c.file); });
    EXPECT_EQ(loop.findings, "") << c.archive << " " << c.file;
    const long returned = loop.runs - loop.library_exits;
    EXPECT_GT(returned, 20) << c.archive << " " << c.file;
    EXPECT_LE(loop.library_exits, returned) << c.archive << " " << c.file << ": runs ended by the archive library";
    ASSERT_EQ(reads(cfg, c.file), 0) << tarnu_last_error();
    printf("[ alloc ] reads of %s %s: %ld runs, %ld allocations, %ld runs ended by the archive library\n",
           c.archive, c.file, loop.runs, loop.allocations, loop.library_exits);
  }
}

// Reads in one open of each archive, the member's decoder kept and started
// again: memory and descriptors stay flat.
TEST_F(ArchiveFaults, SoakOfReadsStaysFlat) {
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  ASSERT_TRUE(built);
  for (const char *archive : {"f.zip", "f.tgz"}) {
    ASSERT_EQ(tarnu_open("archive", config(archive).c_str()), 0) << tarnu_last_error();
    const bk_testing::soak_figures r = bk_testing::soak(3000, [&] {
      if (int rc = bk_testing::read_steps("/data.bin", k_data)) return rc;
      const bool zip = archive[2] == 'z';
      if (zip) return bk_testing::read_steps("/stored.bin", k_data);
      return bk_testing::read_whole("/hl", 16) == "abc" ? 0 : TARNU_TRANSPORT;
    });
    EXPECT_EQ(bk_testing::soak_verdict((std::string("archive reads of ") + archive).c_str(), r), "");
    tarnu_close();
  }
}

// Resident memory may move by a few pages with the heap's layout: 256 KiB
// of slack.
TEST_F(ArchiveFaults, SoakOfOpenListCloseStaysFlat) {
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  ASSERT_TRUE(built);
  const std::string cfg[2] = {config("f.zip"), config("f.tgz")};
  long rss_at_100 = 0;
  int fds_at_100 = 0;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(tarnu_open("archive", cfg[i & 1].c_str()), 0) << i << ": " << tarnu_last_error();
    ASSERT_EQ(tarnu_list_all("/"), 0) << i << ": " << tarnu_last_error();
    ASSERT_GT(tarnu_count(), 2);
    tarnu_close();
    if (i == 99) {
      rss_at_100 = bk_testing::resident_kib();
      fds_at_100 = bk_testing::open_fds();
    }
  }
  printf("[ soak ] resident %ld KiB after 100 cycles, %ld KiB after 10000; descriptors %d and %d\n", rss_at_100,
         bk_testing::resident_kib(), fds_at_100, bk_testing::open_fds());
  EXPECT_EQ(bk_testing::open_fds(), fds_at_100);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed blocks in quarantine, so memory grows there
  // by design; the plain build checks it.
#else
  EXPECT_LE(bk_testing::resident_kib(), rss_at_100 + 256);
#endif
}

} // namespace
