// SPDX-License-Identifier: MIT
// Every wait of the smb backend ends: against a Samba server held by
// SIGSTOP (its connections stay open, nothing answers), a relay that holds
// one kind of request (so that the client waits in that phase alone) and a
// listener that accepts connections and never answers, each operation ends
// with transport once the server has sent nothing for timeout_ms (and not
// before), and as cancelled soon after tarnu_cancel (raised once the
// request is known to be held, measured from the cancel to the return);
// the close waits briefly for each goodbye; a slow server that keeps
// answering is no stall; the session works again once the server answers;
// a read whose connection the server dropped opens the file again; Ctrl-C
// ends the command.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend_testing.h"
#include "samba_server.h"
#include "smb_relay.h"
#include "tarnu.h"
#include "tarnu_backend_smb.h"

using bk_testing::json_quote;

namespace {

const char *const k_password = "waits-pw";

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// A listener on 127.0.0.1 that accepts every connection and never sends;
// on_bytes runs (on its thread) the first time a client sends anything.
class silent_listener {
 public:
  explicit silent_listener(std::function<void()> on_bytes = {}) : on_bytes_(std::move(on_bytes)) {
    fd_ = bk_testing::listen_loopback(16, &port_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
        for (int c : held_) fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (size_t i = 1; i < fds.size(); ++i) {
          char buf[4096];
          if (fds[i].revents && recv(fds[i].fd, buf, sizeof buf, 0) > 0 && !heard_.exchange(true) && on_bytes_)
            on_bytes_();
        }
        if (fds[0].revents) {
          const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) held_.push_back(c);
        }
      }
    });
  }
  ~silent_listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  // A client sent something: it waits for the answer.
  bool heard() const { return heard_; }

 private:
  std::function<void()> on_bytes_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false}, heard_{false};
  std::thread thread_;
  std::vector<int> held_;
};

// A cancel raised from another thread once the operation is known to wait
// (the relay held its request, the listener heard the client): never at a
// moment chosen by sleeping, so that it cannot come before the operation
// began (which clears the flag) or after it ended.
struct canceller {
  std::atomic<long> at{0};
  void fire() {
    at = now_ms();
    tarnu_cancel();
  }
  // The ms from the cancel to now; -1 when it was never raised.
  long since() const { return at ? now_ms() - at : -1; }
};

struct operation {
  const char *name;
  std::function<int()> run;
  int request; // the request it waits on, on a connection already made
};

const operation k_operations[] = {
    {"list", [] { return tarnu_list("/a"); }, smb_testing::SMB2_QUERY_DIRECTORY},
    {"stat", [] { return tarnu_get("/a/one.txt", nullptr); }, smb_testing::SMB2_CREATE},
    {"locator", [] { return tarnu_locator("/a/one.txt") ? 0 : tarnu_last_code(); }, smb_testing::SMB2_CREATE},
    {"read",
     [] {
       char c;
       uint64_t got = 0;
       return tarnu_read("/a/one.txt", 0, &c, 1, &got);
     },
     smb_testing::SMB2_CREATE},
};

class SmbWaits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new smb_testing::samba_server();
    server->tmp().file("files/a/one.txt", "1");
    password_file = server->tmp().file("password", std::string(k_password) + "\n");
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
  }
  void TearDown() override {
    server->resume();
    tarnu_reset();
  }
  static std::string config(const std::string &url, const std::string &extra = "") {
    return "{\"url\":" + json_quote(url) + ",\"user\":" + json_quote(server->user()) +
           ",\"password_file\":" + json_quote(password_file) + extra + "}";
  }

  static smb_testing::samba_server *server;
  static std::string start_error;
  static std::string password_file;
};

smb_testing::samba_server *SmbWaits::server = nullptr;
std::string SmbWaits::start_error;
std::string SmbWaits::password_file;

TEST_F(SmbWaits, AStalledServerEndsEveryOperationAtTheTimeout) {
  ASSERT_EQ(tarnu_open("smb", config(server->url("/files"), ",\"timeout_ms\":1000").c_str()), 0)
      << tarnu_last_error();
  server->pause();
  for (const operation &op : k_operations) {
    const long start = now_ms();
    EXPECT_EQ(op.run(), TARNU_TRANSPORT) << op.name << ": " << tarnu_last_error();
    const long took = now_ms() - start;
    EXPECT_NE(std::string(tarnu_last_error()).find("the server sent nothing for 1000 ms"), std::string::npos)
        << op.name << ": " << tarnu_last_error();
    EXPECT_LT(took, 2500) << op.name << " took " << took << " ms";
    printf("stalled server, %s: transport after %ld ms\n", op.name, took);
  }
  // The same session works once the server answers again.
  server->resume();
  EXPECT_EQ(tarnu_list_all("/a"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 1);
  for (const operation &op : k_operations) EXPECT_EQ(op.run(), 0) << op.name << ": " << tarnu_last_error();

  // The open itself.
  server->pause();
  const long start = now_ms();
  EXPECT_EQ(tarnu_open("smb", config(server->url("/files"), ",\"timeout_ms\":1000").c_str()), TARNU_TRANSPORT)
      << tarnu_last_error();
  EXPECT_LT(now_ms() - start, 2500);
}

TEST_F(SmbWaits, ACancelEndsEveryOperationAtOnce) {
  // The default timeout (20 s): only the cancel can end these calls soon.
  // Each cancel is raised when the relay holds the operation's request.
  smb_testing::smb_relay relay(server->port());
  ASSERT_GT(relay.port(), 0);
  ASSERT_EQ(tarnu_open("smb", config(relay.url("/files")).c_str()), 0) << tarnu_last_error();
  auto cancelled = [&](const char *name, int request, const std::function<int()> &op) {
    canceller c;
    relay.hold(request, [&] { c.fire(); });
    EXPECT_EQ(op(), TARNU_CANCELLED) << name << ": " << tarnu_last_error();
    const long after = c.since();
    relay.hold(-1);
    EXPECT_GE(after, 0) << name << ": its request never reached the relay";
    EXPECT_LT(after, 5000) << name << ": " << after << " ms from the cancel to the return";
    printf("held %s: cancelled %ld ms after the cancel\n", name, after);
  };
  for (const operation &op : k_operations) cancelled(op.name, op.request, op.run);
  for (const operation &op : k_operations) EXPECT_EQ(op.run(), 0) << op.name << ": " << tarnu_last_error();
  // A read on the handle kept from the read before.
  cancelled("read on a kept handle", smb_testing::SMB2_READ, k_operations[3].run);
  EXPECT_EQ(k_operations[3].run(), 0) << tarnu_last_error();

  // The open (from no session: tarnu_open clears the flag after closing
  // the session before it, and the cancel comes once its negotiate is
  // held).
  tarnu_close();
  cancelled("open", smb_testing::SMB2_NEGOTIATE, [&] { return tarnu_open("smb", config(relay.url("/files")).c_str()); });
}

// Each phase of a call waits on the server in its own way (the open:
// negotiate, session setup, tree connect, the stat of the root; then a
// folder's create and its query, a file's create and its read): each ends
// once the server has been silent for timeout_ms, and not before, and the
// session works again afterwards.
TEST_F(SmbWaits, EachPhaseEndsAtTheTimeout) {
  smb_testing::smb_relay relay(server->port());
  ASSERT_GT(relay.port(), 0);
  const std::string cfg = config(relay.url("/files"), ",\"timeout_ms\":1000");
  char c = 0;
  uint64_t got = 0;
  struct {
    const char *name;
    int request;
    std::function<int()> run;
  } const phases[] = {
      {"open: negotiate", smb_testing::SMB2_NEGOTIATE, [&] { return tarnu_open("smb", cfg.c_str()); }},
      {"open: session setup", smb_testing::SMB2_SESSION_SETUP, [&] { return tarnu_open("smb", cfg.c_str()); }},
      {"open: tree connect", smb_testing::SMB2_TREE_CONNECT, [&] { return tarnu_open("smb", cfg.c_str()); }},
      {"open: the root's stat", smb_testing::SMB2_CREATE, [&] { return tarnu_open("smb", cfg.c_str()); }},
      {"list: query", smb_testing::SMB2_QUERY_DIRECTORY, [] { return tarnu_list("/a"); }},
      {"stat", smb_testing::SMB2_CREATE, [] { return tarnu_get("/a/one.txt", nullptr); }},
      {"read: create", smb_testing::SMB2_CREATE, [&] { return tarnu_read("/a/one.txt", 0, &c, 1, &got); }},
      {"read: read", smb_testing::SMB2_READ, [&] { return tarnu_read("/a/one.txt", 0, &c, 1, &got); }},
  };
  for (const auto &p : phases) {
    // A session to hold the request in (and a kept handle for the read).
    ASSERT_EQ(tarnu_open("smb", cfg.c_str()), 0) << tarnu_last_error();
    if (p.request == smb_testing::SMB2_READ) {
      ASSERT_EQ(tarnu_read("/a/one.txt", 0, &c, 1, &got), 0) << tarnu_last_error();
    }
    if (strncmp(p.name, "open", 4) == 0) tarnu_close();
    relay.hold(p.request);
    const long start = now_ms();
    EXPECT_EQ(p.run(), TARNU_TRANSPORT) << p.name << ": " << tarnu_last_error();
    const long took = now_ms() - start;
    EXPECT_TRUE(relay.held()) << p.name << ": the request never came";
    relay.hold(-1);
    EXPECT_NE(std::string(tarnu_last_error()).find("the server sent nothing for 1000 ms"), std::string::npos)
        << p.name << ": " << tarnu_last_error();
    EXPECT_GE(took, 1000) << p.name;
    EXPECT_LT(took, 10000) << p.name;
    printf("held %s: transport after %ld ms\n", p.name, took);
  }
  // The session of the last one goes on.
  EXPECT_EQ(tarnu_read("/a/one.txt", 0, &c, 1, &got), 0) << tarnu_last_error();
  EXPECT_EQ(c, '1');
}

// The close says goodbye to the server (the kept file's close, then the
// share's tree disconnect) and waits at most half a second for each answer, whatever
// timeout_ms says: a close must not hang on a server that stopped
// answering, with a file left open or without one.
TEST_F(SmbWaits, TheCloseWaitsBrieflyForEachGoodbye) {
  smb_testing::smb_relay relay(server->port());
  ASSERT_GT(relay.port(), 0);
  const std::string cfg = config(relay.url("/files"), ",\"timeout_ms\":20000");
  for (int request : {smb_testing::SMB2_CLOSE, smb_testing::SMB2_TREE_DISCONNECT}) {
    ASSERT_EQ(tarnu_open("smb", cfg.c_str()), 0) << tarnu_last_error();
    char c = 0;
    uint64_t got = 0;
    ASSERT_EQ(tarnu_read("/a/one.txt", 0, &c, 1, &got), 0) << tarnu_last_error(); // the file stays open
    relay.seen();
    relay.hold(request);
    const long start = now_ms();
    tarnu_close();
    const long took = now_ms() - start;
    const bool held = relay.held();
    relay.hold(-1);
    EXPECT_TRUE(held) << "request " << request << " was not sent";
    EXPECT_GE(took, 500) << "request " << request;
    EXPECT_LT(took, 5000) << "request " << request;
    printf("close, request %d held: %ld ms\n", request, took);
  }
}

// A server that answers every request, each after a while: a call that
// takes longer than timeout_ms in all goes on as long as bytes keep
// arriving.
TEST_F(SmbWaits, ASlowServerThatKeepsAnsweringIsNoStall) {
  smb_testing::smb_relay relay(server->port());
  ASSERT_GT(relay.port(), 0);
  relay.delay_answers(250);
  const long start = now_ms();
  ASSERT_EQ(tarnu_open("smb", config(relay.url("/files"), ",\"timeout_ms\":1000").c_str()), 0) << tarnu_last_error();
  const long took = now_ms() - start;
  printf("slow server: the open took %ld ms over %d answers\n", took, relay.answers());
  ASSERT_GE(took, 1250) << "the open must outlast the timeout for this to show anything";
  relay.delay_answers(0);
  EXPECT_EQ(tarnu_list_all("/a"), 0) << tarnu_last_error();
}

// A server whose answers to reads are short (fewer bytes than asked for,
// before the end of the file): a read still gets every byte it asked for,
// in order, whatever the client does with such an answer.
TEST_F(SmbWaits, ShortAnswersStillFillTheRead) {
  std::string data(300000, '\0');
  uint32_t x = 4242;
  for (char &c : data) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  server->tmp().file("files/a/data.bin", data);
  smb_testing::smb_relay relay(server->port());
  ASSERT_GT(relay.port(), 0);
  ASSERT_EQ(tarnu_open("smb", config(relay.url("/files")).c_str()), 0) << tarnu_last_error();
  relay.cut_reads(1000);
  struct {
    uint64_t offset, len;
  } const cases[] = {{0, 300000}, {12345, 70000}, {299000, 5000}};
  for (const auto &c : cases) {
    std::string buf(c.len + 16, '#');
    uint64_t got = 0;
    ASSERT_EQ(tarnu_read("/a/data.bin", c.offset, &buf[0], c.len, &got), 0) << tarnu_last_error();
    const uint64_t want = std::min<uint64_t>(c.len, data.size() - c.offset);
    EXPECT_EQ(got, want) << "offset " << c.offset;
    EXPECT_TRUE(buf.compare(0, got, data, c.offset, got) == 0) << "offset " << c.offset;
    EXPECT_EQ(buf.substr(c.len), std::string(16, '#'));
  }
  EXPECT_GT(relay.cut(), 0) << "no answer was cut";
  printf("short answers: %d cut\n", relay.cut());
}

// Ends the server's processes that serve a client connection (smbd forks
// one "smbd" for each, beside its "smbd-notifyd" and "cleanupd"); the
// server goes on.
int drop_client_connections(pid_t server) {
  int n = 0;
  DIR *d = opendir("/proc");
  while (const dirent *e = d ? readdir(d) : nullptr) {
    const std::string dir = std::string("/proc/") + e->d_name;
    const std::string stat = bk_testing::read_text(dir + "/stat");
    const size_t close = stat.rfind(')');
    int ppid = 0;
    if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != server)
      continue;
    if (stat.find(" (smbd) ") == std::string::npos) continue;
    kill(atoi(e->d_name), SIGKILL);
    ++n;
  }
  if (d) closedir(d);
  return n;
}

// A read on a kept handle whose connection the server dropped: the file
// is opened again on a new connection and the read succeeds.
TEST_F(SmbWaits, AReadOnABrokenConnectionOpensTheFileAgain) {
  ASSERT_EQ(tarnu_open("smb", config(server->url("/files")).c_str()), 0) << tarnu_last_error();
  char c = 0;
  uint64_t got = 0;
  ASSERT_EQ(tarnu_read("/a/one.txt", 0, &c, 1, &got), 0) << tarnu_last_error();
  ASSERT_GT(drop_client_connections(server->pid()), 0);
  usleep(100000);
  c = 0;
  EXPECT_EQ(tarnu_read("/a/one.txt", 0, &c, 1, &got), 0) << tarnu_last_error();
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(c, '1');
  EXPECT_EQ(tarnu_list_all("/a"), 0) << tarnu_last_error();
}


// The connect itself: a server whose SYNs go unanswered. The watch ends
// it, by the timeout or a cancel, by shutting down the socket still
// connecting.
TEST_F(SmbWaits, TheConnectEndsAtTheTimeout) {
  bk_testing::full_listener full;
  ASSERT_GT(full.port(), 0);
  const int fillers = full.connecting();
  ASSERT_EQ(fillers, 1) << "the listener's queue did not fill";
  const std::string url = "smb://127.0.0.1:" + std::to_string(full.port()) + "/files";
  const long start = now_ms();
  EXPECT_EQ(tarnu_open("smb", config(url, ",\"timeout_ms\":1000").c_str()), TARNU_TRANSPORT) << tarnu_last_error();
  const long took = now_ms() - start;
  EXPECT_NE(std::string(tarnu_last_error()).find("the server sent nothing for 1000 ms"), std::string::npos)
      << tarnu_last_error();
  // The client gives up on a connect of its own after 5 s: the bound
  // leaves 3 s of slack and stays below that.
  EXPECT_GE(took, 1000);
  EXPECT_LT(took, 4000);
  printf("unanswered connect: transport after %ld ms (%d fillers)\n", took, fillers);

  // A cancel once the client's connect is seen waiting.
  canceller c;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    for (int i = 0; i < 2000 && !done; ++i) {
      if (full.connecting() > fillers) {
        c.fire();
        return;
      }
      usleep(5000);
    }
  });
  EXPECT_EQ(tarnu_open("smb", config(url).c_str()), TARNU_CANCELLED) << tarnu_last_error();
  const long after = c.since();
  done = true;
  watcher.join();
  EXPECT_GE(after, 0) << "the connect was never seen";
  EXPECT_LT(after, 3000) << after << " ms from the cancel to the return";
  printf("unanswered connect: cancelled %ld ms after the cancel\n", after);
}

TEST_F(SmbWaits, AListenerThatNeverAnswers) {
  silent_listener silent;
  ASSERT_GT(silent.port(), 0);
  const std::string url = "smb://127.0.0.1:" + std::to_string(silent.port()) + "/files";
  long start = now_ms();
  EXPECT_EQ(tarnu_open("smb", config(url, ",\"timeout_ms\":1000").c_str()), TARNU_TRANSPORT) << tarnu_last_error();
  EXPECT_GE(now_ms() - start, 1000);
  EXPECT_LT(now_ms() - start, 10000);
  ASSERT_TRUE(silent.heard());

  // A cancel once the client has sent its first request (a listener of
  // its own, that has heard nobody yet).
  canceller c2;
  silent_listener quiet([&] { c2.fire(); });
  const std::string quiet_url = "smb://127.0.0.1:" + std::to_string(quiet.port()) + "/files";
  EXPECT_EQ(tarnu_open("smb", config(quiet_url).c_str()), TARNU_CANCELLED) << tarnu_last_error();
  const long after = c2.since();
  EXPECT_GE(after, 0);
  EXPECT_LT(after, 5000) << after << " ms from the cancel to the return";
  printf("silent listener, open: cancelled %ld ms after the cancel\n", after);

  // Ctrl-C in the command, once it has sent its first request.
  silent_listener for_command;
  const std::string cmd_url = "smb://127.0.0.1:" + std::to_string(for_command.port()) + "/files";
  const std::string cfg = server->tmp().file(
      "cmd.json", "{\"user\":" + json_quote(server->user()) + ",\"password_file\":" + json_quote(password_file) + "}");
  int status = 0;
  const long took = static_cast<long>(bk_testing::ctrl_c(
      TARNU_EXE, {"--backend", cmd_url, "--config-file", cfg, "ls", "/"}, [&] { return for_command.heard(); }, &status,
      50, 10000));
  ASSERT_GE(took, 0) << "tarnu ls did not send its request or did not end after Ctrl-C";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  EXPECT_LT(took, 5000) << "ms from SIGINT to the command's exit";
  printf("silent listener, tarnu ls: exit %d %ld ms after SIGINT\n", WEXITSTATUS(status), took);
}

} // namespace
