// SPDX-License-Identifier: MIT
// The sftp backend against servers written to break it (hostile_sftp.py):
// one READDIR reply holding an empty name, a name of 5000 bytes and a link
// named "../../x" among honest entries; a folder without end; a banner
// without end; a listener that accepts and never answers; a login never
// answered after the key exchange; a single ECDSA host key. Every wait ends
// at its limit or at a cancel, no request climbs above the root, and one
// bad entry costs only itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend_testing.h"
#include "server.h"
#include "sshd_server.h"
#include "tarnu.h"
#include "tarnu_backend_sftp.h"

namespace {

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A python3 that has Debian's paramiko; "" when none has.
std::string paramiko_python() {
  for (const std::string &py : {bk_testing::find_program("python3"), std::string("/usr/bin/python3")}) {
    if (py.empty() || access(py.c_str(), X_OK) != 0) continue;
    int status = 0;
    bk_testing::run_capture({py, "-c", "import importlib.util, sys; sys.exit(not importlib.util.find_spec('paramiko'))"},
                            &status);
    if (status == 0) return py;
  }
  return "";
}

// Polls pred every 10 ms for at most ms; true once it holds.
bool wait_until(const std::function<bool()> &pred, long ms) {
  for (long waited = 0; waited < ms; waited += 10) {
    if (pred()) return true;
    usleep(10 * 1000);
  }
  return pred();
}

size_t count_lines(const std::string &text, const std::string &line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// The bytes the reads mode serves at [offset, offset + len): the pattern of
// hostile_sftp.py's file_bytes.
std::string served_bytes(uint64_t offset, uint64_t len) {
  constexpr uint64_t period = 65521;
  std::string out(len, '\0');
  for (uint64_t i = 0; i < len; ++i) {
    const uint64_t at = (offset + i) % period;
    out[i] = static_cast<char>(((at * 131) ^ (at >> 3)) & 0xff);
  }
  return out;
}

// The sizes of hostile_sftp.py's files: its offsets of short answers, the
// last one plus a little.
constexpr uint64_t k_kib64 = 65536;
constexpr uint64_t k_cut_size = 15 * k_kib64 + 100 + 16 * k_kib64 + 5 + 1 + 31 * k_kib64 + 7 + 32 * k_kib64 + 65535 +
                                3 * k_kib64 + 321;
constexpr uint64_t k_slow_size = 32 * k_kib64 + 17;
constexpr uint64_t k_big_size = 8u << 20;

class hostile_server {
 public:
  std::string problem;
  int port = 0;
  bk_testing::temp_dir tmp;

  explicit hostile_server(const std::string &mode) {
    const std::string py = paramiko_python();
    if (py.empty()) {
      problem = "no python3 with paramiko (Debian python3-paramiko)";
      return;
    }
    // A port free a moment ago may be taken by another connection before
    // the server binds it: then it exits, and another port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      problem.clear();
      port = bk_testing::free_port();
      if (!proc_.start({py, TARNU_HOSTILE_SFTP, mode, std::to_string(port), tmp.path()}, tmp.path(),
                       tmp.path() + "/server.log")) {
        problem = "the hostile server did not start";
        return;
      }
      if (proc_.wait_listening(port, 10000)) return;
      problem = "the hostile server does not listen: " + bk_testing::read_text(tmp.path() + "/server.log");
      proc_.stop();
    }
  }

  std::string requests() const { return bk_testing::read_text(tmp.path() + "/requests.log"); }
  size_t logged(const std::string &line) const { return count_lines(requests(), line + "\n"); }
  // Stops the server, and returns once every thread of it is stopped (a
  // signal is delivered some time after kill returns). False when that
  // did not come within 5 s.
  bool pause() const {
    proc_.pause();
    return sftp_testing::wait_stopped(proc_.processes());
  }
  void resume() const { proc_.resume(); }

  // The backend's configuration: any password logs in; the host key the
  // server made is the one known.
  std::string config(const std::string &extra = "") const {
    const std::string pub = bk_testing::read_text(tmp.path() + "/host_key.pub");
    const std::string kh = tmp.file("known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " + pub);
    const std::string pw = tmp.file("password", "anything\n");
    std::string c = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                    ",\"user\":\"u\",\"root\":\"/\",\"password_file\":" + bk_testing::json_quote(pw) +
                    ",\"known_hosts\":" + bk_testing::json_quote(kh);
    if (!extra.empty()) c += "," + extra;
    return c + "}";
  }

 private:
  bk_testing::child_process proc_;
};

class SftpHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_sftp()), 0) << tarnu_last_error();
  }
  void TearDown() override { tarnu_reset(); }
};

TEST_F(SftpHostile, OneBadEntryCostsOnlyItselfAndNoRequestClimbsAboveTheRoot) {
  hostile_server server("names");
  BK_REQUIRE(server.problem.empty(), server.problem);
  ASSERT_EQ(tarnu_open("sftp", server.config().c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list("/"), 0) << tarnu_last_error();
  std::vector<std::string> names;
  for (int i = 0; i < tarnu_count(); ++i) names.push_back(tarnu_item_at(i)->name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "inside", std::string(4096, 'w'), "z"}))
      << "the empty name, the names of 4097 and 5000 bytes and the link named ../../x are passed over, the rest "
         "(a name of 4096 bytes too) listed";
  const std::string log = server.requests();
  EXPECT_NE(log.find("stat /inside"), std::string::npos) << log;
  EXPECT_EQ(log.find(".."), std::string::npos) << "a request named a path above the root:\n" << log;
}

// New names without end, and names that are never kept ("", ".", "..",
// 5000 bytes) without end: both stop at the folder limit. A listing that
// would not stop is cancelled after 30 s, which fails the test.
TEST_F(SftpHostile, AFolderWithoutEndStopsAtTheFolderLimit) {
  for (const char *mode : {"endless", "skipped"}) {
    hostile_server server(mode);
    BK_REQUIRE(server.problem.empty(), server.problem);
    ASSERT_EQ(tarnu_open("sftp", server.config("\"max_folder_entries\":2000").c_str()), 0) << tarnu_last_error();
    const long long t0 = now_ms();
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      if (!wait_until([&] { return done.load(); }, 30000)) tarnu_cancel();
    });
    const int rc = tarnu_list("/");
    done = true;
    watchdog.join();
    EXPECT_EQ(rc, TARNU_TRANSPORT) << mode << ": " << tarnu_last_error();
    EXPECT_NE(std::string(tarnu_last_error()).find("sftp: list '/': the folder holds more than 2000 entries "
                                                   "(max_folder_entries)"),
              std::string::npos)
        << mode << ": " << tarnu_last_error();
    EXPECT_LT(now_ms() - t0, 60000) << "a generous bound: 2,000 names from a scripted server";
    // The session stays usable for the next call.
    tarnu_item it = {};
    it.struct_size = sizeof it;
    EXPECT_EQ(tarnu_get("/a", &it), 0) << mode << ": " << tarnu_last_error();
  }
}

// The folder "/" of the names mode holds 8 entries of 13,208 bytes of names
// in all, the last of them a link (described by a stat of its own), the
// one before it a plain file. Both limits hold at the folder's size and
// fail one below it, at the link; one lower, at the plain file; a limit
// the first entry reaches fails at the next one. Entries that are passed
// over count too.
TEST_F(SftpHostile, TheFolderLimitsHoldAtTheFolderSizeAndFailOneBelow) {
  hostile_server server("names");
  BK_REQUIRE(server.problem.empty(), server.problem);
  struct {
    const char *limit;
    int code;
    const char *says;
  } const cases[] = {
      {"\"max_folder_entries\":8", 0, ""},
      {"\"max_folder_entries\":7", TARNU_TRANSPORT, "more than 7 entries (max_folder_entries)"},
      {"\"max_folder_entries\":6", TARNU_TRANSPORT, "more than 6 entries (max_folder_entries)"},
      {"\"max_folder_bytes\":13201", TARNU_TRANSPORT, "more than 13201 bytes of names (max_folder_bytes)"},
      {"\"max_folder_entries\":1", TARNU_TRANSPORT, "more than 1 entries (max_folder_entries)"},
      {"\"max_folder_bytes\":13208", 0, ""},
      {"\"max_folder_bytes\":13207", TARNU_TRANSPORT, "more than 13207 bytes of names (max_folder_bytes)"},
      {"\"max_folder_bytes\":1", TARNU_TRANSPORT, "more than 1 bytes of names (max_folder_bytes)"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(tarnu_open("sftp", server.config(c.limit).c_str()), 0) << tarnu_last_error();
    EXPECT_EQ(tarnu_list("/"), c.code) << c.limit << ": " << tarnu_last_error();
    if (c.code == 0) {
      EXPECT_EQ(tarnu_count(), 4) << c.limit;
    } else {
      EXPECT_NE(std::string(tarnu_last_error()).find(c.says), std::string::npos) << tarnu_last_error();
    }
  }
  const std::string log = server.requests();
  EXPECT_EQ(count_lines(log, "stat /inside\n"), 4u) << "the link was reached in the four cases that get to the end:\n"
                                                    << log;
}

// An open against a server that floods its banner, and one that accepts and
// never answers: the connect limit ends it, and so does a cancel from
// another thread, well before the limit.
TEST_F(SftpHostile, OpenEndsAtItsLimitOrAtACancel) {
  for (const char *mode : {"banner", "silent"}) {
    hostile_server server(mode);
    BK_REQUIRE(server.problem.empty(), server.problem);
    const std::string kh = server.tmp.file("kh", "[127.0.0.1]:1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE\n");
    const std::string pw = server.tmp.file("pw", "x\n");
    const std::string base = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server.port) +
                             ",\"user\":\"u\",\"password_file\":" + bk_testing::json_quote(pw) +
                             ",\"known_hosts\":" + bk_testing::json_quote(kh);
    long long t0 = now_ms();
    EXPECT_EQ(tarnu_open("sftp", (base + ",\"connect_timeout_ms\":500}").c_str()), TARNU_TRANSPORT) << mode;
    long long took = now_ms() - t0;
    EXPECT_NE(std::string(tarnu_last_error()).find("no SSH handshake"), std::string::npos) << tarnu_last_error();
    EXPECT_GE(took, 490) << mode;
    EXPECT_LT(took, bk_testing::bound_ms(2000)) << mode << ": ms for an open limited to 500 ms";

    // Cancelled once the server holds the open's connection: the open is
    // then inside its wait for the banner (a cancel raised before the open
    // began would be cleared by it, and the open would wait 30 s).
    const size_t before = server.logged("connection -");
    int rc = 0;
    std::thread opener([&] { rc = tarnu_open("sftp", (base + ",\"connect_timeout_ms\":30000}").c_str()); });
    EXPECT_TRUE(wait_until([&] { return server.logged("connection -") > before; }, 10000)) << mode;
    t0 = now_ms();
    tarnu_cancel();
    opener.join();
    took = now_ms() - t0;
    EXPECT_EQ(rc, TARNU_CANCELLED) << mode << ": " << tarnu_last_error();
    EXPECT_LT(took, bk_testing::bound_ms(1000)) << mode << ": ms from tarnu_cancel to the end of the open";
  }
}

// A server that completes the key exchange and then never answers the
// login: the open ends at timeout_ms, or at a cancel from another thread
// while the login request waits.
TEST_F(SftpHostile, OpenEndsAtItsLimitOrAtACancelWhileTheLoginWaits) {
  hostile_server server("noauth");
  BK_REQUIRE(server.problem.empty(), server.problem);
  auto logins = [&] {
    const std::string log = server.requests();
    size_t n = 0;
    const std::string line = "userauth password u\n";
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  long long t0 = now_ms();
  EXPECT_EQ(tarnu_open("sftp", server.config("\"timeout_ms\":500").c_str()), TARNU_TRANSPORT);
  long long took = now_ms() - t0;
  EXPECT_NE(std::string(tarnu_last_error())
                .find("sftp: open: no answer from 127.0.0.1:" + std::to_string(server.port) + " within the time limit"),
            std::string::npos)
      << tarnu_last_error();
  EXPECT_EQ(logins(), 1u) << "the time limit ended the login, not the handshake: " << server.requests();
  EXPECT_GE(took, 490);
  EXPECT_LT(took, bk_testing::bound_ms(2000)) << "ms for an open whose login is limited to 500 ms";

  int rc = 0;
  std::string why;
  std::thread opener([&] {
    rc = tarnu_open("sftp", server.config("\"timeout_ms\":30000,\"connect_timeout_ms\":30000").c_str());
    why = tarnu_last_error();
  });
  for (int i = 0; i < 500 && logins() < 2; ++i) usleep(10 * 1000);
  EXPECT_EQ(logins(), 2u) << "the login request reached the server: " << server.requests();
  t0 = now_ms();
  tarnu_cancel();
  opener.join();
  took = now_ms() - t0;
  EXPECT_EQ(rc, TARNU_CANCELLED) << why;
  EXPECT_EQ(why, "sftp: open: cancelled");
  EXPECT_LT(took, bk_testing::bound_ms(1000)) << "ms from tarnu_cancel to the end of the open";
}

// known_hosts lists the host only under kinds of key the server (one ECDSA
// host key) does not offer: the open is refused, and the message names the
// kinds listed and what the server offers instead.
TEST_F(SftpHostile, KnownHostsListingOnlyKindsTheServerLacksIsRefusedNamingBoth) {
  hostile_server server("names");
  BK_REQUIRE(server.problem.empty(), server.problem);
  const std::string keygen = bk_testing::find_program("ssh-keygen");
  BK_REQUIRE(!keygen.empty(), "no ssh-keygen (Debian openssh-client)");
  const std::string entry = "[127.0.0.1]:" + std::to_string(server.port) + " ";
  auto key_line = [&](const char *kind) {
    const std::string file = server.tmp.path() + "/other_" + kind;
    int status = -1;
    bk_testing::run_capture({keygen, "-q", "-t", kind, "-N", "", "-f", file}, &status);
    EXPECT_EQ(status, 0) << "ssh-keygen -t " << kind;
    return entry + bk_testing::read_text(file + ".pub");
  };
  const std::string ed25519 = key_line("ed25519"), rsa = key_line("rsa");
  const std::string pw = server.tmp.file("pw", "x\n");
  struct {
    std::string known_hosts, listed;
  } const cases[] = {
      {ed25519, "ED25519"},
      {rsa + "# a comment\n" + ed25519, "ED25519, RSA"},
  };
  for (const auto &c : cases) {
    const std::string kh = server.tmp.file("kh", c.known_hosts);
    const std::string config = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server.port) +
                               ",\"user\":\"u\",\"password_file\":" + bk_testing::json_quote(pw) +
                               ",\"known_hosts\":" + bk_testing::json_quote(kh) + "}";
    EXPECT_EQ(tarnu_open("sftp", config.c_str()), TARNU_ACCESS) << c.listed << ": " << tarnu_last_error();
    EXPECT_EQ(std::string(tarnu_last_error()),
              "sftp: open: host key of 127.0.0.1:" + std::to_string(server.port) + ": '" + kh + "' lists " + c.listed +
                  " for it, and the server offers none of these (it offers ecdsa-sha2-nistp256)");
  }
  EXPECT_EQ(server.requests(), "") << "no login was tried";
}

// A stat the server never answers ends at timeout_ms (1.5 s, the connect
// limit long), or at a cancel; each time the next call connects again.
TEST_F(SftpHostile, StatEndsAtACancelOnARequestNeverAnswered) {
  hostile_server server("names");
  BK_REQUIRE(server.problem.empty(), server.problem);
  ASSERT_EQ(tarnu_open("sftp", server.config("\"timeout_ms\":1500,\"connect_timeout_ms\":30000").c_str()), 0)
      << tarnu_last_error();
  const long long s0 = now_ms();
  EXPECT_EQ(tarnu_get("/slow", nullptr), TARNU_TRANSPORT);
  const long long stat_took = now_ms() - s0;
  EXPECT_NE(std::string(tarnu_last_error()).find("sftp: stat '/slow': no answer from"), std::string::npos)
      << tarnu_last_error();
  EXPECT_GE(stat_took, 1490);
  EXPECT_LT(stat_took, 15000);
  EXPECT_EQ(tarnu_get("/a", nullptr), 0) << "the next call connects again: " << tarnu_last_error();

  ASSERT_EQ(tarnu_open("sftp", server.config().c_str()), 0) << tarnu_last_error();
  const size_t before = server.logged("stat /slow");
  int rc = 0;
  std::thread statter([&] {
    tarnu_item it = {};
    it.struct_size = sizeof it;
    rc = tarnu_get("/slow", &it);
  });
  // Cancelled once the request has reached the server.
  EXPECT_TRUE(wait_until([&] { return server.logged("stat /slow") > before; }, 10000));
  const long long t0 = now_ms();
  tarnu_cancel();
  statter.join();
  const long long took = now_ms() - t0;
  EXPECT_EQ(rc, TARNU_CANCELLED) << tarnu_last_error();
  EXPECT_LT(took, bk_testing::bound_ms(1000)) << "ms from tarnu_cancel to the end of the stat";
  tarnu_item it = {};
  it.struct_size = sizeof it;
  EXPECT_EQ(tarnu_get("/a", &it), 0) << "the next call connects again: " << tarnu_last_error();
}

// Ctrl-C in the command while its open or stat waits on a silent server
// ends it within a second with the exit status 130.
TEST_F(SftpHostile, CtrlCEndsTheCommandOnASilentServer) {
  hostile_server silent("silent");
  BK_REQUIRE(silent.problem.empty(), silent.problem);
  const std::string kh = silent.tmp.file("kh", "# nothing known\n");
  const std::string pw = silent.tmp.file("pw", "x\n");
  const std::string cfg = silent.tmp.file(
      "cfg.json", "{\"password_file\":" + bk_testing::json_quote(pw) + ",\"known_hosts\":" + bk_testing::json_quote(kh) +
                      ",\"connect_timeout_ms\":30000}");
  for (const std::vector<std::string> &command : {std::vector<std::string>{"ls", "/"}, {"stat", "/x"}}) {
    const std::string backend = "sftp:u@127.0.0.1:" + std::to_string(silent.port);
    std::vector<std::string> args = {"--backend", backend, "--config-file", cfg};
    args.insert(args.end(), command.begin(), command.end());
    int status = 0;
    // Once the server holds the command's connection: the command's open
    // is then inside its wait, with its Ctrl-C handling in place.
    const size_t before = silent.logged("connection -");
    const long long took = bk_testing::ctrl_c(
        TARNU_EXE, args, [&] { return silent.logged("connection -") > before; }, &status, 50);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << command[0] << ": " << status;
    EXPECT_LE(took, bk_testing::bound_ms(1000)) << command[0] << ": ms from SIGINT to the command's exit";
  }
}

// Each phase of an open has its own bound: the connect and the key
// exchange end at connect_timeout_ms (500 ms) though timeout_ms is long;
// the login, the SFTP version exchange and the root's request at
// timeout_ms (500 ms; 2 s where a login must pass first) though
// connect_timeout_ms is long.
TEST_F(SftpHostile, EachPhaseOfTheOpenEndsAtItsOwnLimit) {
  struct {
    const char *mode;
    const char *limits;
    long limit_ms;
    const char *says;
    const char *reached; // the last request the server logs, or ""
  } const cases[] = {
      {"full", "\"connect_timeout_ms\":500,\"timeout_ms\":30000", 500, ": no answer within 500 ms", ""},
      {"kex", "\"connect_timeout_ms\":500,\"timeout_ms\":30000", 500, "no SSH handshake with 127.0.0.1:", ""},
      {"noauth", "\"connect_timeout_ms\":30000,\"timeout_ms\":500", 500, "within the time limit",
       "userauth password u\n"},
      {"noinit", "\"connect_timeout_ms\":30000,\"timeout_ms\":2000", 2000, "within the time limit",
       "subsystem sftp\n"},
      {"names", "\"connect_timeout_ms\":30000,\"timeout_ms\":2000,\"root\":\"/stall\"", 2000,
       "within the time limit", "realpath /stall\n"},
  };
  for (const auto &c : cases) {
    hostile_server server(c.mode);
    BK_REQUIRE(server.problem.empty(), server.problem);
    const std::string pub = bk_testing::read_text(server.tmp.path() + "/host_key.pub");
    const std::string kh = server.tmp.file("kh", pub.empty() ? "# nothing known\n"
                                                             : "[127.0.0.1]:" + std::to_string(server.port) + " " + pub);
    const std::string pw = server.tmp.file("pw", "x\n");
    const std::string config = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server.port) +
                               ",\"user\":\"u\",\"password_file\":" + bk_testing::json_quote(pw) +
                               ",\"known_hosts\":" + bk_testing::json_quote(kh) + "," + c.limits + "}";
    const long long t0 = now_ms();
    EXPECT_EQ(tarnu_open("sftp", config.c_str()), TARNU_TRANSPORT) << c.mode << ": " << tarnu_last_error();
    const long long took = now_ms() - t0;
    EXPECT_NE(std::string(tarnu_last_error()).find(c.says), std::string::npos) << c.mode << ": " << tarnu_last_error();
    const std::string log = server.requests();
    EXPECT_TRUE(log.size() >= strlen(c.reached) && log.compare(log.size() - strlen(c.reached), std::string::npos,
                                                               c.reached) == 0)
        << c.mode << ": the open ended in the phase under test:\n" << log;
    EXPECT_GE(took, c.limit_ms - 10) << c.mode;
    EXPECT_LT(took, 10 * c.limit_ms) << c.mode << ": ms for a phase limited to " << c.limit_ms << " ms";
  }
}

// No credential reaches a server whose host key is not the one known: a
// changed key, the key known only for another host or port, a revoked key,
// a host_key_sha256 that is not the key's. The server logs every login
// request; the one right configuration logs in.
TEST_F(SftpHostile, CredentialsGoOnlyToAVerifiedHost) {
  hostile_server server("names");
  BK_REQUIRE(server.problem.empty(), server.problem);
  const std::string keygen = bk_testing::find_program("ssh-keygen");
  BK_REQUIRE(!keygen.empty(), "no ssh-keygen (Debian openssh-client)");
  int status = -1;
  const std::string other = server.tmp.path() + "/other_ecdsa";
  bk_testing::run_capture({keygen, "-q", "-t", "ecdsa", "-N", "", "-f", other}, &status);
  ASSERT_EQ(status, 0) << "ssh-keygen";
  const std::string pub = bk_testing::read_text(server.tmp.path() + "/host_key.pub");
  const std::string other_pub = bk_testing::read_text(other + ".pub");
  const std::string entry = "[127.0.0.1]:" + std::to_string(server.port) + " ";
  const std::string pw = server.tmp.file("pw", "x\n");
  const std::string key = ",\"key_file\":" + bk_testing::json_quote(other);
  const std::string wrong_fp = ",\"host_key_sha256\":\"SHA256:" + std::string(43, 'A') + "\"";
  struct {
    std::string known_hosts, extra;
    const char *says;
  } const cases[] = {
      {entry + other_pub, "", "has changed"},
      {entry + other_pub, key, "has changed"},
      {"[127.0.0.1]:1 " + pub + "example.invalid " + pub, "", "is not in"},
      {"127.0.0.1 " + pub, key, "is not in"},
      {"@revoked * " + pub + entry + pub, key, "is marked @revoked"},
      {entry + pub, wrong_fp, "is not host_key_sha256"},
  };
  for (const auto &c : cases) {
    const std::string kh = server.tmp.file("kh", c.known_hosts);
    const std::string config = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server.port) +
                               ",\"user\":\"u\",\"password_file\":" + bk_testing::json_quote(pw) +
                               ",\"known_hosts\":" + bk_testing::json_quote(kh) + c.extra + "}";
    EXPECT_EQ(tarnu_open("sftp", config.c_str()), TARNU_ACCESS) << c.says << ": " << tarnu_last_error();
    EXPECT_NE(std::string(tarnu_last_error()).find(c.says), std::string::npos) << tarnu_last_error();
    EXPECT_EQ(server.requests().find("userauth"), std::string::npos)
        << c.says << ": a credential went to an unverified host:\n" << server.requests();
  }
  ASSERT_EQ(tarnu_open("sftp", server.config(key.substr(1)).c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(server.requests(), "userauth publickey u\nuserauth password u\nrealpath /\nstat /\n")
      << "the key first, then the password, once the host was verified";
}

// Reads larger than the window of 16 requests of 64 KiB, from a server
// that answers short wherever a request crosses one of its offsets: in
// the last request before the window wraps, in the 17th, with one byte,
// and deeper in. Every byte equals the file's, and none is written past
// the piece.
TEST_F(SftpHostile, PipelinedReadsWithShortAnswersAreByteExact) {
  hostile_server server("names");
  BK_REQUIRE(server.problem.empty(), server.problem);
  ASSERT_EQ(tarnu_open("sftp", server.config().c_str()), 0) << tarnu_last_error();
  const std::string want = served_bytes(0, k_cut_size);
  struct {
    uint64_t start, piece;
  } const cases[] = {
      {0, k_cut_size + 1000},       // the whole file in one read
      {0, (1u << 20) + 1},          // pieces one byte over the window
      {12345, 17 * k_kib64 + 3},    // from an odd offset, pieces of 17 requests and a bit
  };
  for (const auto &c : cases) {
    std::vector<char> buf(c.piece + 1);
    std::string got_all;
    for (uint64_t off = c.start; off < k_cut_size + 1; off += c.piece) {
      std::fill(buf.begin(), buf.end(), 'Z');
      uint64_t got = 0;
      ASSERT_EQ(tarnu_read("/cut.bin", off, buf.data(), c.piece, &got), 0) << off << ": " << tarnu_last_error();
      ASSERT_EQ(got, std::min<uint64_t>(c.piece, k_cut_size - std::min(off, k_cut_size))) << off << "+" << c.piece;
      EXPECT_EQ(buf[c.piece], 'Z') << "a byte written past the piece at " << off;
      got_all.append(buf.data(), got);
    }
    EXPECT_TRUE(got_all == want.substr(c.start)) << "pieces of " << c.piece << " from " << c.start;
  }
  EXPECT_GT(server.logged("read /cut.bin"), 3 * k_cut_size / k_kib64) << "the short answers made passes of their own";
}

// Servers that answer READs in an order of their own (groups of four sent
// back to front), with DATA of 0 bytes at the first request of each offset,
// or with 32 KiB at most: every read equals the file's bytes, whole (one
// read, and the command's cat and copy), in ranges, and in a run of reads in
// one session; a capped server costs few requests more than its bytes need.
TEST_F(SftpHostile, ReadsAreByteExactWhateverTheOrderAndSizeOfTheAnswers) {
  const std::string want = served_bytes(0, k_big_size);
  for (const char *mode : {"reorder", "empty", "capped"}) {
    SCOPED_TRACE(mode);
    hostile_server server(mode);
    BK_REQUIRE(server.problem.empty(), server.problem);
    const std::string cfg = server.config("\"timeout_ms\":20000");
    ASSERT_EQ(tarnu_open("sftp", cfg.c_str()), 0) << tarnu_last_error();
    std::vector<char> buf(k_big_size + 2);
    uint64_t got = 0;
    const long long t0 = now_ms();
    ASSERT_EQ(tarnu_read("/big.bin", 0, buf.data(), k_big_size + 1, &got), 0) << tarnu_last_error();
    const long long took = now_ms() - t0;
    ASSERT_EQ(got, k_big_size);
    EXPECT_TRUE(std::string(buf.data(), got) == want);
    if (std::string(mode) == "capped") {
      EXPECT_LE(server.logged("read /big.bin"), k_big_size / 32768 + 40)
          << "a short answer is completed, not asked again with the requests after it (" << took << " ms)";
      EXPECT_LE(server.logged("capped /big.bin"), 20u) << "past the first window, requests ask for no more than the server gives";
    }
    struct {
      uint64_t offset, len;
    } const ranges[] = {{0, 1}, {1, 100000}, {65535, 65537}, {k_big_size - 7, 100}, {3 * k_kib64 + 5, 40 * k_kib64},
                        {k_big_size, 10}};
    for (const auto &r : ranges) {
      std::fill(buf.begin(), buf.end(), 'Z');
      ASSERT_EQ(tarnu_read("/big.bin", r.offset, buf.data(), r.len, &got), 0) << r.offset << ": " << tarnu_last_error();
      const uint64_t n = std::min(r.len, k_big_size - r.offset);
      ASSERT_EQ(got, n) << r.offset;
      EXPECT_TRUE(std::string(buf.data(), n) == want.substr(r.offset, n)) << r.offset << "+" << r.len;
      EXPECT_EQ(buf[r.len], 'Z') << r.offset;
    }
    // A run of reads in one session, through a file with short answers.
    std::string all;
    for (uint64_t off = 0; off < k_cut_size; off += 300007) {
      ASSERT_EQ(tarnu_read("/cut.bin", off, buf.data(), 300007, &got), 0) << off << ": " << tarnu_last_error();
      all.append(buf.data(), got);
    }
    EXPECT_TRUE(all == served_bytes(0, k_cut_size));
    tarnu_close();
    // The command, whole files: cat to stdout, copy to a local file.
    const std::string backend = "sftp:u@127.0.0.1:" + std::to_string(server.port) + "/";
    const std::string cfg_file = server.tmp.file(
        "cmd.json", "{\"password_file\":" + bk_testing::json_quote(server.tmp.path() + "/password") +
                        ",\"known_hosts\":" + bk_testing::json_quote(server.tmp.path() + "/known_hosts") + "}");
    int status = 0;
    const std::string out = bk_testing::run_capture(
        {TARNU_EXE, "--backend", backend, "--config-file", cfg_file, "cat", "/cut.bin"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out == served_bytes(0, k_cut_size)) << out.size() << " bytes from cat";
    const std::string dest = server.tmp.path() + "/big.copy";
    bk_testing::run_capture({TARNU_EXE, "--backend", backend, "--config-file", cfg_file, "copy", "/big.bin", dest},
                            &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(bk_testing::read_text(dest) == want) << "the copy of /big.bin";
  }
}

// DATA of 0 bytes is no end of file: asked again a few times, then the
// read fails naming the path and the offset; the bytes before it read.
// Reads at 2^63 and past, up to 2^64-1, read nothing and ask nothing.
TEST_F(SftpHostile, EmptyAnswersFailAndOffsetsPastTheEndReadNothing) {
  hostile_server server("names");
  BK_REQUIRE(server.problem.empty(), server.problem);
  ASSERT_EQ(tarnu_open("sftp", server.config().c_str()), 0) << tarnu_last_error();
  std::vector<char> buf(200001);
  uint64_t got = 0;
  ASSERT_EQ(tarnu_read("/hollow.bin", 0, buf.data(), 100000, &got), 0) << tarnu_last_error();
  ASSERT_EQ(got, 100000u);
  EXPECT_TRUE(std::string(buf.data(), got) == served_bytes(0, 100000));
  const size_t before = server.logged("read /hollow.bin");
  EXPECT_EQ(tarnu_read("/hollow.bin", 0, buf.data(), 200000, &got), TARNU_TRANSPORT);
  const std::string said = tarnu_last_error();
  const std::string named = "sftp: read '/hollow.bin': the server answers 0 bytes at offset ";
  ASSERT_EQ(said.find(named), 0u) << said;
  EXPECT_GE(std::stoull(said.substr(named.size())), 100000u) << said;
  EXPECT_LT(server.logged("read /hollow.bin") - before, 60u) << "the empty answers are asked again a bounded number of times";
  for (const uint64_t offset : {uint64_t(1) << 63, (uint64_t(1) << 63) + 1, ~uint64_t(0) - 5, ~uint64_t(0)}) {
    got = 7;
    EXPECT_EQ(tarnu_read("/cut.bin", offset, buf.data(), 100, &got), 0) << offset << ": " << tarnu_last_error();
    EXPECT_EQ(got, 0u) << offset;
  }
  ASSERT_EQ(tarnu_read("/cut.bin", 5, buf.data(), 10, &got), 0) << tarnu_last_error();
  EXPECT_TRUE(std::string(buf.data(), got) == served_bytes(5, 10));
}

// Entries whose attributes carry no permission bits, in the listing and in
// a stat: each is shown as its long name says (a file, a folder; a file when
// it says nothing), with a notice naming it, or left out with a notice (a
// FIFO); a stat of each agrees with the listing.
TEST_F(SftpHostile, EntriesWithoutPermissionBitsAreShownAsTheirLongNameSays) {
  hostile_server server("nomode");
  BK_REQUIRE(server.problem.empty(), server.problem);
  ASSERT_EQ(tarnu_open("sftp", server.config().c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list("/"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_last_code(), 0);
  const std::string notice = tarnu_last_error();
  std::string shown;
  for (int i = 0; i < tarnu_count(); ++i) {
    shown += std::string(tarnu_item_at(i)->name) + (tarnu_item_at(i)->is_folder ? "/ " : " ");
  }
  EXPECT_EQ(shown, "a bare plain sub/ ");
  EXPECT_NE(notice.find("has no kind in its attributes"), std::string::npos) << notice;
  struct {
    const char *path;
    int rc, is_folder;
    const char *said;
  } const cases[] = {
      {"/plain", 0, 0, "sftp: stat '/plain': no kind in its attributes: shown as a file"},
      {"/bare", 0, 0, "sftp: stat '/bare': no kind in its attributes: shown as a file"},
      {"/sub", 0, 1, "sftp: stat '/sub': no kind in its attributes: shown as a folder"},
      {"/pipe", TARNU_NOT_FOUND, 0, "sftp: stat '/pipe': no such file or folder"},
      {"/a", 0, 0, ""},
  };
  for (const auto &c : cases) {
    tarnu_item it = {};
    it.struct_size = sizeof it;
    EXPECT_EQ(tarnu_get(c.path, &it), c.rc) << c.path << ": " << tarnu_last_error();
    if (c.rc == 0) {
      EXPECT_EQ(it.is_folder, c.is_folder) << c.path;
    }
    EXPECT_NE(std::string(tarnu_last_error()).find(c.said), std::string::npos) << c.path << ": " << tarnu_last_error();
  }
}

// Every answer has the whole of timeout_ms: a file whose 33 READ answers
// come 100 ms apart reads in more than the limit (1.5 s) in all, and so
// does a folder of 20 READDIR answers; a READ never answered ends at the
// limit; and one ends at a cancel raised once the server holds it.
TEST_F(SftpHostile, EachReadAndListingAnswerHasItsOwnLimit) {
  hostile_server server("names");
  BK_REQUIRE(server.problem.empty(), server.problem);
  ASSERT_EQ(tarnu_open("sftp", server.config("\"timeout_ms\":1500,\"connect_timeout_ms\":30000").c_str()), 0)
      << tarnu_last_error();
  std::vector<char> buf(k_slow_size + 10);
  uint64_t got = 0;
  long long t0 = now_ms();
  ASSERT_EQ(tarnu_read("/slow.bin", 0, buf.data(), buf.size(), &got), 0) << tarnu_last_error();
  long long took = now_ms() - t0;
  ASSERT_EQ(got, k_slow_size);
  EXPECT_TRUE(std::string(buf.data(), got) == served_bytes(0, k_slow_size));
  EXPECT_GT(took, 1500) << "the read takes longer than one limit in all";
  t0 = now_ms();
  ASSERT_EQ(tarnu_list_all("/slowdir"), 0) << tarnu_last_error();
  took = now_ms() - t0;
  EXPECT_EQ(tarnu_count(), 1000);
  EXPECT_GT(took, 1500) << "the listing takes longer than one limit in all";

  t0 = now_ms();
  EXPECT_EQ(tarnu_read("/stuck.bin", 0, buf.data(), 100, &got), TARNU_TRANSPORT);
  took = now_ms() - t0;
  EXPECT_NE(std::string(tarnu_last_error()).find("sftp: read '/stuck.bin': no answer from"), std::string::npos)
      << tarnu_last_error();
  EXPECT_GE(took, 1490);
  EXPECT_LT(took, 15000);

  ASSERT_EQ(tarnu_open("sftp", server.config("\"timeout_ms\":30000").c_str()), 0) << tarnu_last_error();
  const size_t before = server.logged("read /stuck.bin");
  int rc = 0;
  std::thread reader([&] {
    uint64_t n = 0;
    rc = tarnu_read("/stuck.bin", 0, buf.data(), 100, &n);
  });
  EXPECT_TRUE(wait_until([&] { return server.logged("read /stuck.bin") > before; }, 10000));
  t0 = now_ms();
  tarnu_cancel();
  reader.join();
  took = now_ms() - t0;
  EXPECT_EQ(rc, TARNU_CANCELLED) << tarnu_last_error();
  EXPECT_LT(took, bk_testing::bound_ms(1000)) << "ms from tarnu_cancel to the end of the read";
  ASSERT_EQ(tarnu_read("/cut.bin", 7, buf.data(), 10, &got), 0) << "the next read connects again: " << tarnu_last_error();
  EXPECT_TRUE(std::string(buf.data(), got) == served_bytes(7, 10));
}

// The close on a server that has stopped answering is brief (a second for
// the file left open, one for the goodbye), whatever timeout_ms says: after
// a read, whose handle stays open, and after a listing.
TEST_F(SftpHostile, CloseOnAStoppedServerIsBriefWithAFileLeftOpenOrNot) {
  hostile_server server("names");
  BK_REQUIRE(server.problem.empty(), server.problem);
  for (const bool file : {true, false}) {
    ASSERT_EQ(tarnu_open("sftp", server.config("\"timeout_ms\":60000").c_str()), 0) << tarnu_last_error();
    char buf[16];
    uint64_t got = 0;
    if (file) {
      ASSERT_EQ(tarnu_read("/cut.bin", 0, buf, sizeof buf, &got), 0) << tarnu_last_error();
    } else {
      ASSERT_EQ(tarnu_list("/"), 0) << tarnu_last_error();
    }
    ASSERT_TRUE(server.pause()) << "the server stopped";
    const long long t0 = now_ms();
    tarnu_close();
    const long long took = now_ms() - t0;
    server.resume();
    EXPECT_LT(took, 8000) << (file ? "with" : "without") << " a file open: ms for the close";
  }
}

} // namespace
