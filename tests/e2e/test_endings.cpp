// SPDX-License-Identifier: MIT
// How each command ends when it does not simply finish: cancelled by Ctrl-C
// inside each kind of backend call, or by a backend that returns
// TARNU_CANCELLED by itself, or failed part way. Ctrl-C is sent only once
// the plugin says it is inside the call ("hold: waiting"), and the plugin
// says when it saw the cancel ("hold: cancelled"), so that a cancel that
// never reached the backend fails the case instead of waiting it out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

const std::string k_bytes = std::string("--backend=plugin:") + TARNU_BYTES_PLUGIN;
const std::string k_hold = std::string("--backend=plugin:") + TARNU_HOLD_PLUGIN;
constexpr size_t k_mib = 1u << 20;

struct scratch_dir {
  fs::path path;
  scratch_dir() {
    std::string tmpl = ::testing::TempDir() + "tarnu-endings-XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~scratch_dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  bool empty() const { return fs::is_empty(path); }
};

std::string read_whole(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in folder, sorted.
std::vector<std::string> entries_of(const fs::path &folder) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

enum class ending { ctrl_c, ctrl_c_armed, by_backend, failed };

struct ending_case {
  const char *name;
  std::vector<std::string> args;
  ending how;
  int status;
  std::string err;     // a line of stderr, whole
  std::string out_end; // stdout ends with this
  size_t out_size;     // stdout's size in bytes
};

} // namespace

TEST(Endings, EveryCommandByEachWayItStops) {
  scratch_dir work;
  const std::string dest = (work.path / "dest.bin").string();
  const std::string doc_start = "{\"name\":\"\",\"children\":[\n  {\"name\":\"big\",\"folder\":true}\n]}\n";
  const ending_case cases[] = {
      // Ctrl-C inside each kind of call: 130, and the last line says it.
      {"ls, Ctrl-C in a later page", {k_hold, "--config", R"({"hold_at":128})", "ls", "/big"}, ending::ctrl_c, 130,
       "tarnu: list '/big': stopped by Ctrl-C (cancelled)", "\n128 entries (incomplete: cancelled)\n",
       std::string::npos},
      {"stat, Ctrl-C in the stat", {k_bytes, "--config", R"({"hold":"stat"})", "stat", "/hello.txt"},
       ending::ctrl_c, 130, "tarnu: stat '/hello.txt': cancelled (cancelled)", "", 0},
      {"locator, Ctrl-C in the locator", {k_bytes, "--config", R"({"hold":"locator"})", "locator", "/hello.txt"},
       ending::ctrl_c, 130, "tarnu: locator '/hello.txt': cancelled (cancelled)", "", 0},
      {"cat, Ctrl-C in the second read", {k_bytes, "cat", "/hold.bin"}, ending::ctrl_c, 130,
       "tarnu: cat '/hold.bin': stopped by Ctrl-C (cancelled)", "", k_mib},
      {"stat, Ctrl-C in the open", {k_bytes, "--config", R"({"hold":"open"})", "stat", "/hello.txt"},
       ending::ctrl_c, 130, "cancelled", "", 0},
      {"conform, Ctrl-C in the open", {k_bytes, "--config", R"({"hold":"open"})", "conform"}, ending::ctrl_c, 130,
       "hold: cancelled", "", std::string::npos},
      {"decode, Ctrl-C while the document is read", {"decode", "-"}, ending::ctrl_c_armed, 130, "cancelled", "", 0},
      // The backend's own TARNU_CANCELLED, with no Ctrl-C, is a failure.
      {"ls, the backend cancels its open", {k_bytes, "--config", R"({"cancel":"open"})", "ls"}, ending::by_backend, 1,
       "tarnu: open 'bytes': cancelled (cancelled)", "", 0},
      {"ls, the backend cancels the first page", {k_bytes, "--config", R"({"cancel":"list"})", "ls"},
       ending::by_backend, 1, "tarnu: cancelled (backend) (cancelled)", "", 0},
      {"ls, the backend cancels a later page", {k_hold, "--config", R"({"fail_at":320,"fail_with":7})", "ls", "/big"},
       ending::by_backend, 1, "tarnu: cancelled (backend) (cancelled)", "\n320 entries (incomplete: cancelled)\n",
       std::string::npos},
      {"ls --json, the backend cancels a later page",
       {k_hold, "--config", R"({"fail_at":320,"fail_with":7})", "ls", "--json", "/big"}, ending::by_backend, 1,
       "tarnu: cancelled (backend) (cancelled)", "", 0},
      {"stat, the backend cancels", {k_bytes, "--config", R"({"cancel":"stat"})", "stat", "/hello.txt"},
       ending::by_backend, 1, "tarnu: stat '/hello.txt': cancelled (cancelled)", "", 0},
      {"locator, the backend cancels", {k_bytes, "--config", R"({"cancel":"locator"})", "locator", "/hello.txt"},
       ending::by_backend, 1, "tarnu: locator '/hello.txt': cancelled (cancelled)", "", 0},
      {"cat, the backend cancels the second read", {k_bytes, "--config", R"({"cancel":"read"})", "cat", "/big.bin"},
       ending::by_backend, 1, "tarnu: read '/big.bin': cancelled (cancelled)", "", k_mib},
      {"copy, the backend cancels the second read",
       {k_bytes, "--config", R"({"cancel":"read"})", "copy", "/big.bin", dest}, ending::by_backend, 1,
       "tarnu: read '/big.bin': cancelled (cancelled)", "", 0},
      {"snapshot, the backend cancels a folder's listing",
       {k_hold, "--config", R"({"fail_at":64,"fail_with":7})", "snapshot"}, ending::by_backend, 1,
       "tarnu: snapshot incomplete: 1 folder could not be listed", doc_start, doc_start.size()},
      // Failed after the first page: what was listed, and the reason.
      {"ls, a later page fails", {k_hold, "--config", R"({"fail_at":320,"fail_with":5})", "ls", "/big"},
       ending::failed, 1, "tarnu: list '/big': transport (transport)", "\n320 entries (incomplete: transport)\n",
       std::string::npos},
      {"ls --json, a later page fails",
       {k_hold, "--config", R"({"fail_at":320,"fail_with":5})", "ls", "--json", "/big"}, ending::failed, 1,
       "tarnu: list '/big': transport (transport)", "", 0},
  };
  for (const ending_case &c : cases) {
    SCOPED_TRACE(c.name);
    tool_input in;
    if (c.how == ending::ctrl_c) in.interrupt_when = "hold: waiting";
    if (c.how == ending::ctrl_c_armed) {
      in.stdin_text = R"({"backend":"fake","path":"/","items":[]})";
      in.interrupt_when_armed = true;
    }
    const tool_run r = run_tool(c.args, in);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::vector<std::string> lines = lines_of(r.err);
    bool said = false;
    for (const std::string &line : lines) said = said || line == c.err;
    EXPECT_TRUE(said) << "no line '" << c.err << "' in:\n" << r.err;
    if (c.out_size != std::string::npos) {
      EXPECT_EQ(r.out.size(), c.out_size);
    }
    EXPECT_TRUE(r.out.size() >= c.out_end.size() && r.out.compare(r.out.size() - c.out_end.size(), c.out_end.size(),
                                                                    c.out_end) == 0)
        << "stdout ends:\n" << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
    if (c.out_size == k_mib) {
      EXPECT_TRUE(r.out == generated(0, k_mib)) << "not the file's first MiB";
    }
    if (c.how == ending::ctrl_c || c.how == ending::ctrl_c_armed) {
      EXPECT_EQ(lines.empty() ? "" : lines.back(), "cancelled");
      // The cancel reached the backend, which did not wait out its hold.
      if (c.how == ending::ctrl_c) {
        EXPECT_TRUE(has(r.err, "hold: cancelled\n")) << r.err;
      }
    } else {
      EXPECT_FALSE(has(r.err, "Ctrl-C")) << r.err;
      EXPECT_FALSE(has(r.err, "\ncancelled\n")) << r.err;
    }
  }
  EXPECT_TRUE(work.empty()) << "a failed copy left a file";
}

// Ctrl-C while cat waits for a slow reader: the read after the write that
// was under way must not start (the library clears the cancel flag at each
// read, so only the command's own check stops an endless file).
TEST(Endings, CtrlCWhileCatWritesStopsBeforeTheNextRead) {
  tool_input in;
  in.interrupt_when_output_full = true;
  const tool_run r = run_tool({k_bytes, "cat", "/endless.bin"}, in);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_TRUE(r.out == generated(0, k_mib)) << r.out.size() << " bytes, not the first read's 1 MiB";
  EXPECT_TRUE(has(r.err, "tarnu: cat '/endless.bin': stopped by Ctrl-C (cancelled)\n")) << r.err;
  EXPECT_EQ(lines_of(r.err).back(), "cancelled");
}

// Output that cannot be written is a failure, except a reader that closed
// the pipe (see Cat.EndsAtOnceWhenTheReaderClosesThePipe).
TEST(Endings, AnOutputThatCannotBeWrittenFails) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{k_bytes, "cat", "/big.bin"}, "tarnu: cat '/big.bin': cannot write the output: No space left on device\n"},
      {{k_bytes, "ls"}, "tarnu: cannot write the output: No space left on device\n"},
      {{k_bytes, "stat", "/hello.txt"}, "tarnu: cannot write the output: No space left on device\n"},
      {{k_bytes, "ls", "--json"}, "tarnu: cannot write the output: No space left on device\n"},
      {{k_bytes, "snapshot"}, "tarnu: cannot write the output: No space left on device\n"},
      {{"snapshot"}, "tarnu: cannot write the output: No space left on device\n"},
      {{"locator", "/README.txt"}, "tarnu: cannot write the output: No space left on device\n"},
      {{"conform"}, "tarnu: cannot write the output: No space left on device\n"},
      {{"backends"}, "tarnu: cannot write the output: No space left on device\n"},
      {{"--help"}, "tarnu: cannot write the output: No space left on device\n"},
      {{"--version"}, "tarnu: cannot write the output: No space left on device\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    tool_input in;
    in.stdout_file = "/dev/full";
    const tool_run r = run_tool(c.args, in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // decode, of a document read from stdin.
  const tool_run doc = run_tool({"ls", "--json", "/Films"});
  ASSERT_EQ(doc.status, 0) << doc.err;
  tool_input in(doc.out);
  in.stdout_file = "/dev/full";
  const tool_run decoded = run_tool({"decode", "-"}, in);
  EXPECT_EQ(decoded.status, 1);
  EXPECT_EQ(decoded.err, "tarnu: cannot write the output: No space left on device\n");
}

// A file size limit cuts a document short part way: a snapshot into stdout
// says so and fails; one into -o FILE leaves no part of a document, and an
// older FILE as it was. Whole, -o FILE holds what stdout gets.
TEST(Endings, ASnapshotCutShortByAFileSizeLimitFailsAndLeavesNoPartInItsFile) {
  scratch_dir work;
  const std::string file = (work.path / "tree.json").string();
  tool_input limited;
  limited.stdout_file = file;
  limited.file_size_limit = 1000;
  const tool_run to_stdout = run_tool({"snapshot"}, limited);
  EXPECT_EQ(to_stdout.status, 1);
  EXPECT_EQ(to_stdout.err, "tarnu: cannot write the output: File too large\n");
  EXPECT_EQ(fs::file_size(file), 1000u);

  const tool_run whole = run_tool({"snapshot"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  ASSERT_GT(whole.out.size(), 1000u);
  const std::string older = (work.path / "older.json").string();
  const tool_run small = run_tool({k_bytes, "snapshot", "-o", older});
  ASSERT_EQ(small.status, 0) << small.err;
  EXPECT_EQ(small.out, "");
  const std::string older_text = read_whole(older);
  EXPECT_EQ(older_text.rfind("{\"name\":\"\",\"children\":[\n  {\"name\":\"big.bin\"", 0), 0u) << older_text;
  for (const std::string &dest : {(work.path / "new.json").string(), older}) {
    SCOPED_TRACE(dest);
    tool_input in;
    in.file_size_limit = 1000;
    const tool_run r = run_tool({"snapshot", "-o", dest}, in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarnu: cannot write the output: '" + dest + "': File too large\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(work.path / "new.json"));
  EXPECT_EQ(read_whole(older), older_text);
  EXPECT_EQ(entries_of(work.path), (std::vector<std::string>{"older.json", "tree.json"}));

  const tool_run into = run_tool({"snapshot", "-o", older});
  EXPECT_EQ(into.status, 0) << into.err;
  EXPECT_EQ(into.out, "");
  EXPECT_EQ(read_whole(older), whole.out);
  // Cut short by --max-entries, the document is still whole and written.
  const tool_run cut = run_tool({"snapshot", "--max-entries", "2", "-o", file});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(read_whole(file), run_tool({"snapshot", "--max-entries", "2"}).out);
  const tool_run nowhere = run_tool({"snapshot", "-o", "/nonexistent/tree.json"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err, "tarnu: cannot write the output: '/nonexistent/tree.json': No such file or directory\n");
}

TEST(Endings, ACopyWithNoNameToGiveFails) {
  scratch_dir work;
  struct {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{k_bytes, "copy", "/", work.path.string()},
       "tarnu: copy '/': no file name to give the copy in '" + work.path.string() + "'\n"},
      {{k_bytes, "copy", "/hello.txt", "/nonexistent/"}, "tarnu: copy '/hello.txt': '/nonexistent/' names no file\n"},
  };
  for (const auto &c : cases) {
    const tool_run r = run_tool(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(work.empty());
}

// On a terminal a long listing shows a progress line, its path escaped as
// every other line is, and clears it before the error line.
TEST(Endings, TheProgressLineShowsThePathEscapedAndIsCleared) {
  tool_input in;
  in.stderr_terminal = true;
  // The second page comes 200 ms after the start: past the first redraw.
  const tool_run r = run_tool(
      {k_hold, "--config", R"({"pause_at":64,"fail_at":128,"fail_with":5})", "ls", "/big\x1b[7m\xe2\x80\xae"}, in);
  EXPECT_EQ(r.status, 1) << r.err;
  // (A first page slower than the first redraw adds a line before.)
  EXPECT_TRUE(has(r.err, "\r\033[Klisting /big\\x1B[7m\\xE2\\x80\\xAE: 128 entries, 2 pages\r\033[K"
                         "tarnu: list '/big\\x1B[7m\\xE2\\x80\\xAE': transport (transport)\n"))
      << r.err;
  for (size_t at = r.err.find('\033'); at != std::string::npos; at = r.err.find('\033', at + 1))
    EXPECT_TRUE(at > 0 && r.err.compare(at - 1, 4, "\r\033[K") == 0) << "a raw escape at " << at << " of:\n" << r.err;
}
