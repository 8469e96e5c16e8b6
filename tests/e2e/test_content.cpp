// SPDX-License-Identifier: MIT
// End-to-end tests of tarnu cat and tarnu copy on a backend that reads
// (bytes_plugin.c): bytes as the backend gives them, ranges, a closed
// pipe, failures and Ctrl-C that leave no DEST behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

// Goes in front of the command in each argument list that is to run on the bytes plugin.
// TARNU_BYTES_PLUGIN has to be the path of a built shared object, since the last test copies that
// file.
const std::string k_bytes = std::string("--backend=plugin:") + TARNU_BYTES_PLUGIN;

// A fresh folder for one test, removed with all it holds when the object goes out of scope, also
// when a fatal assertion returns early.
struct scratch_dir {
  fs::path path;
  scratch_dir() {
    std::string tmpl = ::testing::TempDir() + "tarnu-content-XXXXXX";
    // mkdtemp writes the chosen name over the six X in place, so it needs the string's own
    // writable buffer.
    path = mkdtemp(tmpl.data());
  }
  ~scratch_dir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal without throwing; an exception
    // leaving a destructor would end the whole test program.
    fs::remove_all(path, ec);
  }
  // Names only, not recursive, and in no fixed order: sort them before comparing more than one.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    return out;
  }
};

// A file that cannot be opened reads as an empty string, so a missing file shows up only against
// text that is not empty.
std::string file_text(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(Cat, WritesTheBytesOfTheFileAndOfARange) {
  struct {
    std::vector<std::string> args;
    std::string out;
  } const cases[] = {
      {{"cat", "/hello.txt"}, "hello, world\n"},
      {{"cat", "/hello.txt", "--offset", "7", "--length", "5"}, "world"},
      {{"cat", "/hello.txt", "--offset", "7"}, "world\n"},
      {{"cat", "/hello.txt", "--length", "0"}, ""},
      {{"cat", "/hello.txt", "--offset", "13"}, ""},
      {{"cat", "/hello.txt", "--offset", "99999999"}, ""},
      // More than one call of the command's 1 MiB, NUL bytes and all.
      {{"cat", "/big.bin"}, generated(0, (3u << 20) + 17)},
      {{"cat", "/big.bin", "--offset", "1048570", "--length", "2097160"}, generated(1048570, 2097160)},
      // Offsets past 32 bits reach the backend whole: the last 3 bytes of a PiB.
      {{"cat", "/endless.bin", "--offset", "1125899906842621", "--length", "10"}, generated(1125899906842621, 3)},
      // Above 2^53 a number is kept at 2^53, not refused.
      {{"cat", "/hello.txt", "--length", "9007199254740993"}, "hello, world\n"},
      {{"cat", "/hello.txt", "--offset", "9007199254740993"}, ""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {k_bytes};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    const tool_run r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == c.out) << r.out.size() << " bytes, not " << c.out.size();
  }
}

// Status 1 stands for a read that failed or that the backend cannot do, status 2 for a command
// line that is wrong in itself.
TEST(Cat, FailuresAndUsageErrorsInTheOneFormat) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } const cases[] = {
      {{k_bytes, "cat", "/folder"}, 1, "tarnu: read '/folder': invalid_arg (invalid_arg)\n"},
      {{k_bytes, "cat", "/none"}, 1, "tarnu: read '/none': not_found (not_found)\n"},
      {{std::string("--backend=plugin:") + TARNU_BOOKSHELF_PLUGIN, "cat", "/x"}, 1,
       "tarnu: backend 'bookshelf' cannot read (unsupported)\n"},
      {{k_bytes, "cat"}, 2, "tarnu: cat needs an argument (see tarnu --help)\n"},
      {{k_bytes, "cat", "/hello.txt", "--offset", "-1"}, 2, "tarnu: --offset needs a number, not '-1'\n"},
      {{k_bytes, "ls", "--length", "3"}, 2, "tarnu: --offset and --length are for cat only\n"},
      {{k_bytes, "copy", "/hello.txt"}, 2, "tarnu: copy needs an argument (see tarnu --help)\n"},
  };
  for (const auto &c : cases) {
    const tool_run r = run_tool(c.args);
    SCOPED_TRACE(c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(has(r.err, c.err)) << r.err;
    // Together with the search above, this makes the expected message the only line on stderr.
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  }
  // Part of a file before a failure stays on stdout; the exit status says it.
  const tool_run denied = run_tool({k_bytes, "cat", "/denied.bin"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err, "tarnu: read '/denied.bin': access (access)\n");
}

TEST(Cat, EndsAtOnceWhenTheReaderClosesThePipe) {
  // A file of a PiB: cat ends only because the pipe closed.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    // The child must give up its own copy of the read end. While it held one, the pipe would still
    // have a reader, and a full pipe would block cat's writes instead of failing them.
    close(out[0]);
    close(out[1]);
    execl(TARNU_EXE, TARNU_EXE, k_bytes.c_str(), "cat", "/endless.bin", static_cast<char *>(nullptr));
    // Reached only if execl fails. _exit leaves without running the exit handlers and buffer
    // flushes copied from the test process.
    _exit(127);
  }
  // With the parent's write end closed, the read below returns 0 if the child dies early, instead
  // of waiting for ever.
  close(out[1]);
  char byte;
  // One byte received proves that cat is already writing before the reader goes away.
  ASSERT_EQ(read(out[0], &byte, 1), 1);
  EXPECT_EQ(byte, generated(0, 1)[0]);
  close(out[0]);
  int wstatus = 0;
  pid_t done = 0;
  // Polls for about 20 seconds, 2000 times 10 ms; waitpid gives 0 while the child still runs.
  for (int i = 0; i < 2000 && done == 0; ++i) {
    done = waitpid(pid, &wstatus, WNOHANG);
    if (done == 0) usleep(10000);
  }
  if (done == 0) {
    // Kill and reap before FAIL, which returns from the test and would leave the endless child
    // running.
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
    FAIL() << "cat went on writing to a closed pipe";
  }
  // Death by SIGPIPE does not pass: cat has to end by itself, with status 0.
  ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

TEST(Copy, WritesTheFileAndIntoAFolderUnderItsName) {
  scratch_dir work;
  const fs::path dest = work.path / "copy.bin";
  const tool_run r = run_tool({k_bytes, "copy", "/big.bin", dest.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(file_text(dest) == generated(0, (3u << 20) + 17));
  // An existing DEST is replaced; a folder gets the file's name.
  EXPECT_EQ(run_tool({k_bytes, "copy", "/hello.txt", dest.string()}).status, 0);
  EXPECT_EQ(file_text(dest), "hello, world\n");
  EXPECT_EQ(run_tool({k_bytes, "copy", "/hello.txt", work.path.string()}).status, 0);
  EXPECT_EQ(file_text(work.path / "hello.txt"), "hello, world\n");
  std::vector<std::string> names = work.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"copy.bin", "hello.txt"})) << "no temporary file is left";
  // umask can be read only by setting it, so it is put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  // With a mask of 022 this is 0644, the mode of a file created in the ordinary way; the 0600 that
  // mkstemp gives would not match.
  EXPECT_EQ(fs::status(dest).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST(Copy, AFailureOrCtrlCLeavesNoDestAndAnOldDestAsItWas) {
  scratch_dir work;
  const fs::path dest = work.path / "out.bin";
  const tool_run denied = run_tool({k_bytes, "copy", "/denied.bin", dest.string()});
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err, "tarnu: read '/denied.bin': access (access)\n");
  EXPECT_TRUE(work.names().empty()) << "no DEST, no temporary file";

  const tool_run held = run_tool({k_bytes, "copy", "/hold.bin", dest.string()}, {"", "hold: waiting"});
  EXPECT_EQ(held.status, 130) << held.err;
  EXPECT_TRUE(has(held.err, "tarnu: copy '/hold.bin': stopped by Ctrl-C; '" + dest.string() +
                                "' was not written (cancelled)\n"))
      << held.err;
  EXPECT_EQ(lines_of(held.err).back(), "cancelled");
  EXPECT_TRUE(has(held.err, "hold: cancelled\n")) << "the read waited out its hold";
  EXPECT_TRUE(work.names().empty());

  std::ofstream(dest) << "old";
  EXPECT_EQ(run_tool({k_bytes, "copy", "/denied.bin", dest.string()}).status, 1);
  EXPECT_EQ(file_text(dest), "old");
  EXPECT_EQ(work.names(), std::vector<std::string>{"out.bin"});
  const tool_run nowhere = run_tool({k_bytes, "copy", "/hello.txt", "/nonexistent/x"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_TRUE(has(nowhere.err, "tarnu: copy '/hello.txt': cannot write in '/nonexistent': ")) << nowhere.err;
}

namespace {

// The fake's documented content of a file of n bytes at path: byte i is
// byte i % 8 of mix(h + i / 8), h the FNV-1a hash of the path, mix the
// SplitMix64 finaliser.
std::string fake_content(const std::string &path, uint64_t n) {
  uint64_t h = 14695981039346656037ull;
  // Unsigned, because a plain char of 0x80 or more could be sign-extended and change the upper
  // bits of the hash.
  for (unsigned char c : path) h = (h ^ c) * 1099511628211ull;
  std::string out(n, '\0');
  for (uint64_t i = 0; i < n; ++i) {
    // Each group of 8 bytes comes from one value of z, lowest byte first, and depends on nothing
    // before it. Byte 1048000 is byte 0 of group 131000. The sums and products wrap modulo 2^64,
    // as the mix needs.
    uint64_t z = h + i / 8 + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    out[i] = static_cast<char>((z >> (8 * (i % 8))) & 0xff);
  }
  return out;
}

} // namespace

TEST(Content, TheFakeAndDirGiveTheirFilesBytes) {
  scratch_dir work;
  {
    // The inner block closes the stream, so the tree is completely written before the first run
    // reads it. One file carries its text, the other only a size, which makes its content
    // generated.
    std::ofstream(work.path / "tree.json")
        << R"({"name":"","children":[{"name":"note.txt","content":"a note\n"},)"
        << R"({"name":"made.bin","size":1500000},{"name":"d","children":[]}]})";
  }
  const std::string tree = (work.path / "tree.json").string();
  EXPECT_EQ(run_tool({"--tree", tree, "cat", "/note.txt"}).out, "a note\n");
  // The range ends at 1048000 + 5000 = 1053000 and so spans the 1 MiB mark at 1048576. The
  // expected text is built from byte 0 and then cut.
  const tool_run made = run_tool({"--tree", tree, "cat", "/made.bin", "--offset", "1048000", "--length", "5000"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(made.out == fake_content("/made.bin", 1053000).substr(1048000)) << made.out.size();
  const fs::path copied = work.path / "made.copy";
  EXPECT_EQ(run_tool({"--tree", tree, "copy", "/made.bin", copied.string()}).status, 0);
  // The hash takes the path in the tree, /made.bin, not the name of the copy.
  EXPECT_TRUE(file_text(copied) == fake_content("/made.bin", 1500000));
  EXPECT_EQ(run_tool({"--tree", tree, "cat", "/d"}).status, 1);

  // dir: the file's own bytes; a link out of the root is no file to read.
  const fs::path root = work.path / "root";
  fs::create_directories(root);
  const std::string bytes = generated(0, (1u << 20) + 3);
  std::ofstream(root / "data.bin", std::ios::binary) << bytes;
  std::ofstream(work.path / "secret.txt") << "secret";
  // A relative target is resolved from the link's own folder, so this one leads to secret.txt
  // beside root, outside what the backend serves.
  fs::create_symlink("../secret.txt", root / "link");
  const std::string dir = "--backend=dir:" + root.string();
  EXPECT_TRUE(run_tool({dir, "cat", "/data.bin"}).out == bytes);
  const tool_run link = run_tool({dir, "cat", "/link"});
  EXPECT_EQ(link.status, 1);
  EXPECT_EQ(link.out, "");
  EXPECT_FALSE(has(link.out + link.err, "secret\n")) << link.err;
}

TEST(Backends, ShowTheReadCapability) {
  scratch_dir plugins;
  // A folder of its own, so that the search path given to the tool holds just this one plugin.
  fs::copy_file(TARNU_BYTES_PLUGIN, plugins.path / "tarnu-bytes.so");
  const tool_run r = run_tool({"backends"}, {"", "", {"TARNU_BACKEND_PATH=" + plugins.path.string()}});
  bool shown = false;
  // rfind with position 0 tests for a prefix: the line must start with the backend's name and also
  // carry the capability text.
  for (const std::string &line : lines_of(r.out))
    shown = shown || (line.rfind("bytes ", 0) == 0 && has(line, " 0x22 stat,read "));
  EXPECT_TRUE(shown) << r.out;
}

namespace {

// How DEST's temporary file is made: unnamed (O_TMPFILE, as on this
// machine's file systems) or named, with O_TMPFILE refused as FUSE, NFS,
// CIFS and FAT refuse it (a preloaded open that fails with EOPNOTSUPP).
struct temp_path {
  const char *what;
  std::vector<std::string> env;
};

const temp_path k_temp_paths[] = {
    {"unnamed temporary file", {}},
    {"named temporary file",
     {std::string("LD_PRELOAD=") + TARNU_NO_TMPFILE, "ASAN_OPTIONS=verify_asan_link_order=0"}},
};

// The refusal was met when the named path was asked for.
void expect_path_taken(const temp_path &t, const tool_run &r) {
  EXPECT_EQ(has(r.err, "no_tmpfile: refused\n"), !t.env.empty()) << t.what << ": " << r.err;
}

std::string without_refusals(const std::string &err) {
  std::string out;
  for (const std::string &line : lines_of(err))
    if (line != "no_tmpfile: refused") out += line + "\n";
  return out;
}

} // namespace

TEST(Copy, SigtermAndSighupCancelLikeCtrlCAndLeaveNoFile) {
  // Each signal arrives while the copy is inside a read (the hold marker),
  // with DEST absent and with an old DEST.
  const struct {
    int sig;
    int status;
    const char *name;
  } signals[] = {{SIGTERM, 143, "SIGTERM"}, {SIGHUP, 129, "SIGHUP"}, {SIGINT, 130, "Ctrl-C"}};
  for (const temp_path &t : k_temp_paths) {
    for (const auto &s : signals) {
      SCOPED_TRACE(std::string(t.what) + ", " + s.name);
      scratch_dir work;
      const fs::path dest = work.path / "out.bin";
      tool_input in("", "hold: waiting", t.env);
      in.interrupt_signal = s.sig;
      const tool_run r = run_tool({k_bytes, "copy", "/hold.bin", dest.string()}, in);
      EXPECT_EQ(r.status, s.status) << r.err << " signal " << r.signal;
      expect_path_taken(t, r);
      EXPECT_TRUE(has(r.err, std::string("tarnu: copy '/hold.bin': stopped by ") + s.name + "; '" + dest.string() +
                                 "' was not written (cancelled)\n"))
          << r.err;
      EXPECT_TRUE(has(r.err, "hold: cancelled\n")) << "the read saw the cancel: " << r.err;
      EXPECT_EQ(lines_of(r.err).back(), "cancelled");
      EXPECT_TRUE(work.names().empty()) << "no DEST, no temporary file";

      std::ofstream(dest) << "old";
      const tool_run again = run_tool({k_bytes, "copy", "/hold.bin", dest.string()}, in);
      EXPECT_EQ(again.status, s.status) << again.err;
      EXPECT_EQ(file_text(dest), "old");
      EXPECT_EQ(work.names(), std::vector<std::string>{"out.bin"});
    }
  }
}

TEST(Copy, OntoAnExistingFileKeepsItsModeAndWritesThroughALink) {
  for (const temp_path &t : k_temp_paths) {
    SCOPED_TRACE(t.what);
    scratch_dir work;
    const tool_input in("", "", t.env);
    // A file of mode 600 stays 600 (and one of 751 stays 751: not a mask);
    // set-user-ID and set-group-ID are not kept for the new bytes.
    const struct {
      unsigned given, kept;
    } modes[] = {{0600, 0600}, {0751, 0751}, {04755, 0755}, {02750, 0750}};
    for (const auto &m : modes) {
      const fs::path dest = work.path / "private.txt";
      std::ofstream(dest) << "old";
      ASSERT_EQ(chmod(dest.c_str(), m.given), 0);
      const tool_run r = run_tool({k_bytes, "copy", "/hello.txt", dest.string()}, in);
      EXPECT_EQ(r.status, 0) << r.err;
      expect_path_taken(t, r);
      EXPECT_EQ(file_text(dest), "hello, world\n");
      struct stat st;
      ASSERT_EQ(stat(dest.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, m.kept) << std::oct << m.given;
    }
    // DEST a link, relative or absolute, and DEST a folder whose entry of
    // that name is a link: the target gets the bytes, the link stays.
    const fs::path target = work.path / "target.bin";
    const fs::path rel = work.path / "rel-link", abs = work.path / "hello.txt";
    fs::create_symlink("target.bin", rel);
    fs::create_symlink(target, abs);
    for (const std::string &dest : {rel.string(), abs.string(), work.path.string()}) {
      SCOPED_TRACE(dest);
      std::ofstream(target) << "old";
      fs::permissions(target, static_cast<fs::perms>(0640));
      const tool_run r = run_tool({k_bytes, "copy", "/hello.txt", dest}, in);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(file_text(target), "hello, world\n");
      EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0640));
      EXPECT_TRUE(fs::is_symlink(rel));
      EXPECT_EQ(fs::read_symlink(rel), "target.bin");
      EXPECT_TRUE(fs::is_symlink(abs));
    }
    // A dangling link is not written through: it stays, nothing is made.
    const fs::path dangling = work.path / "dangling";
    fs::create_symlink("missing.bin", dangling);
    const tool_run r = run_tool({k_bytes, "copy", "/hello.txt", dangling.string()}, in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(without_refusals(r.err),
              "tarnu: copy '/hello.txt': not writing through the dangling link '" + dangling.string() + "'\n");
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_FALSE(fs::exists(work.path / "missing.bin"));
    std::vector<std::string> names = work.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dangling", "hello.txt", "private.txt", "rel-link", "target.bin"}));
  }
}

TEST(Copy, KeepsTheSourcesModificationTime) {
  scratch_dir work;
  {
    std::ofstream(work.path / "tree.json")
        << R"({"name":"","children":[{"name":"dated.txt","content":"dated\n","mtime_ms":1600000000123},)"
        << R"({"name":"undated.txt","content":"undated\n"}]})";
  }
  const std::string tree = (work.path / "tree.json").string();
  for (const temp_path &t : k_temp_paths) {
    SCOPED_TRACE(t.what);
    const fs::path dest = work.path / "dated.copy";
    const tool_run r = run_tool({"--tree", tree, "copy", "/dated.txt", dest.string()}, {"", "", t.env});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_text(dest), "dated\n");
    struct stat st;
    ASSERT_EQ(stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
  }
  // With no time from the backend the copy is as new as its writing.
  const time_t before = time(nullptr);
  const fs::path undated = work.path / "undated.copy";
  EXPECT_EQ(run_tool({"--tree", tree, "copy", "/undated.txt", undated.string()}).status, 0);
  struct stat st;
  ASSERT_EQ(stat(undated.c_str(), &st), 0);
  EXPECT_GE(st.st_mtim.tv_sec, before - 1);
}

TEST(Copy, IntoAFolderUnderTheItemsRawName) {
  scratch_dir work;
  const fs::path root = work.path / "root", into = work.path / "into";
  fs::create_directories(root);
  fs::create_directories(into);
  // Shown a%2541.txt, caf%E9 and 50% (a '%' with no two hex digits after it).
  const std::string raws[] = {"a%41.txt", "caf\xe9", "50%"};
  for (const std::string &raw : raws) std::ofstream(root / raw) << "raw " << raw;
  const std::string dir = "--backend=dir:" + root.string();
  const tool_run shown = run_tool({dir, "ls", "/"});
  EXPECT_TRUE(has(shown.out, "a%2541.txt") && has(shown.out, "caf%E9")) << shown.out;
  for (const char *path : {"/a%2541.txt", "/caf%E9", "/50%"}) {
    const tool_run r = run_tool({dir, "copy", path, into.string()});
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
  }
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(into)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"50%", "a%41.txt", "caf\xe9"}));
  for (const std::string &raw : raws) EXPECT_EQ(file_text(into / raw), "raw " + raw);

  // A raw name that no local file can have is refused before any read.
  for (const char *path : {"/x%2Fy", "/%2E%2E", "/%2e", "/a%00b"}) {
    const tool_run r = run_tool({k_bytes, "copy", path, into.string()});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.err, std::string("tarnu: copy '") + path + "': no file name to give the copy in '" + into.string() +
                         "'\n");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(into), fs::directory_iterator()), 3);
}

TEST(Copy, AMediaServersItemTakesItsResourcesExtension) {
  // Titled items: Song's resource is .../22.mp3, Notes' has no extension in
  // its path (only in its query), Clip.avi has one of its own; hello.txt
  // has no title. A DEST that names a file is taken as it is.
  scratch_dir work;
  const struct {
    const char *path, *named;
  } cases[] = {{"/Song", "Song.mp3"}, {"/Notes", "Notes"}, {"/Clip.avi", "Clip.avi"}, {"/hello.txt", "hello.txt"}};
  for (const auto &c : cases) {
    const tool_run r = run_tool({k_bytes, "copy", c.path, work.path.string()});
    EXPECT_EQ(r.status, 0) << c.path << ": " << r.err;
    EXPECT_TRUE(fs::exists(work.path / c.named)) << c.path;
  }
  EXPECT_TRUE(file_text(work.path / "Song.mp3") == generated(0, 4000));
  EXPECT_EQ(run_tool({k_bytes, "copy", "/Song", (work.path / "song").string()}).status, 0);
  std::vector<std::string> names = work.names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Clip.avi", "Notes", "Song.mp3", "hello.txt", "song"}));
}
