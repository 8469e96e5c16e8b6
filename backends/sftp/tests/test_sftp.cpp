// SPDX-License-Identifier: MIT
// The sftp backend against a real OpenSSH server the suite starts: every
// conformance assertion held, every listing equal to a model read from the
// served folder itself, the host key and user key rules, and a server that
// stops answering or goes away in the middle of a listing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "backend_testing.h"
#include "sshd_server.h"
#include "tarnu.h"
#include "tarnu_backend_sftp.h"

using sftp_testing::sshd_server;


namespace {

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// True when a connection of the server (local port port on 127.0.0.1)
// holds bytes it has not read: a request reached a paused server, so the
// client is inside its wait for the answer.
bool server_has_unread(int port) {
  const std::string tcp = bk_testing::read_text("/proc/net/tcp");
  char want[32];
  snprintf(want, sizeof want, "0100007F:%04X", port);
  for (size_t at = tcp.find('\n'); at != std::string::npos;) {
    const size_t next = tcp.find('\n', at + 1);
    const std::string line = tcp.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    at = next;
    char local[64], st[8];
    unsigned long tx = 0, rx = 0;
    if (sscanf(line.c_str(), "%*s %63s %*s %7s %lx:%lx", local, st, &tx, &rx) == 4 && strcmp(local, want) == 0 &&
        strcmp(st, "01") == 0 && rx > 0)
      return true;
  }
  return false;
}

// Polls until the paused server holds an unread request, at most 10 s.
bool wait_for_unread(int port) {
  for (int i = 0; i < 1000; ++i) {
    if (server_has_unread(port)) return true;
    usleep(10 * 1000);
  }
  return false;
}

class SftpBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new sshd_server;
    server->start();
    if (!server->problem.empty()) return;
    const bk_testing::temp_dir &t = server->tmp;
    // What a user's folder holds: nested folders, an empty one, names with
    // spaces, non-ASCII letters, "%" and escapes, a name that is not valid
    // UTF-8, a big folder, links in and out of the tree, a dangling link
    // and a FIFO.
    t.file("tree/a/b/c.txt", "hello");
    t.file("tree/a/one two.txt", "12");
    t.folder("tree/empty");
    t.file("tree/\xc3\x9c" "berraschung.md", "\xc3\xbc");
    t.file("tree/100%.txt", "p");
    t.file("tree/a%41.txt", "q");
    t.file("tree/bad\xff" "name", "xx");
    for (int i = 0; i < 5000; ++i) {
      char name[32];
      snprintf(name, sizeof name, "tree/many/f%04d.dat", i);
      t.file(name, std::string(static_cast<size_t>(i % 7), 'x'));
    }
    t.file("outside/o.txt", "outside!");
    // Files to read: empty, and one whose size is no multiple of any read
    // size, of bytes from a fixed generator.
    t.file("tree/read/empty", "");
    std::string big(3 * 1024 * 1024 + 12345, '\0');
    uint32_t x = 2463534242u;
    for (char &c : big) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x >> 24);
    }
    t.file("tree/read/big.bin", big);
    const std::string tree = t.path() + "/tree";
    symlink("a", (tree + "/link-to-a").c_str());
    symlink("b/c.txt", (tree + "/a/link-to-c").c_str());
    symlink("../outside/o.txt", (tree + "/out-file").c_str());
    symlink("../outside", (tree + "/out-folder").c_str());
    symlink("nowhere", (tree + "/dangling").c_str());
    mkfifo((tree + "/fifo").c_str(), 0644);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    BK_REQUIRE(server && server->problem.empty(), server ? server->problem : "no server");
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_sftp()), 0) << tarnu_last_error();
  }
  void TearDown() override { tarnu_reset(); }

  static std::string tree() { return server->dir() + "/tree"; }
  static std::string config(const std::string &extra = "") { return server->config(tree(), extra); }

  // Lists path on a thread, the server paused, while the main thread does
  // what happen says once the listing's request reached the server; the
  // list's result and how long after happen() it came.
  static int list_while(const char *path, void (*happen)(), long *after_ms) {
    int rc = -1;
    long done = 0;
    std::thread worker([&] {
      rc = tarnu_list(path);
      done = now_ms();
    });
    EXPECT_TRUE(wait_for_unread(server->port)) << "the listing's request reached the server";
    const long at = now_ms();
    happen();
    worker.join();
    *after_ms = done - at;
    return rc;
  }

  static sshd_server *server;
};

sshd_server *SftpBackend::server = nullptr;

TEST_F(SftpBackend, ConformanceHoldsAndListingsEqualTheModel) {
  EXPECT_EQ(bk_testing::conformance_failures("sftp", config().c_str()), "");
  const auto model = bk_testing::local_tree_model(tree(), {"--follow-links"});
  ASSERT_GE(model.size(), 5u);
  ASSERT_EQ(tarnu_open("sftp", config().c_str()), 0) << tarnu_last_error();
  for (int page : {1, 3, 256}) EXPECT_EQ(bk_testing::compare_with_model(model, page), "") << "page size " << page;
  // The big folder, the empty one, and what links lead to.
  ASSERT_EQ(tarnu_list_all("/many"), 0);
  EXPECT_EQ(tarnu_count(), 5000);
  ASSERT_EQ(tarnu_list_all("/empty"), 0);
  EXPECT_EQ(tarnu_count(), 0);
  ASSERT_EQ(tarnu_list_all("/link-to-a"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 3);
}

TEST_F(SftpBackend, ItemsPathsAndLocators) {
  ASSERT_EQ(tarnu_open("sftp", config("\"password_file\":" +
                                      bk_testing::json_quote(server->dir() + "/keys/password"))
                                   .c_str()),
            0)
      << tarnu_last_error();
  const std::string base = "sftp://" + server->user + "@127.0.0.1:" + std::to_string(server->port) + tree();
  struct {
    const char *path;
    bool folder;
    long long size;
    const char *locator; // after base; NULL for folders
  } const cases[] = {
      {"/a/b/c.txt", false, 5, "/a/b/c.txt"},
      {"/a/one two.txt", false, 2, "/a/one%20two.txt"},
      {"/bad%FFname", false, 2, "/bad%FFname"},     // invalid byte shown escaped, sent raw
      {"/a%2541.txt", false, 1, "/a%2541.txt"},     // "%41" in a valid name
      {"/\xc3\x9c" "berraschung.md", false, 2, "/%C3%9Cberraschung.md"},
      {"/a/link-to-c", false, 5, "/a/link-to-c"},   // a link is what it leads to
      {"/out-file", false, 8, "/out-file"},
      {"/out-folder", true, -1, nullptr},
      {"/a", true, -1, nullptr},
      {"/a/", true, -1, nullptr},
  };
  for (const auto &c : cases) {
    tarnu_item out = {};
    ASSERT_EQ(tarnu_get(c.path, &out), 0) << c.path << ": " << tarnu_last_error();
    EXPECT_EQ(out.is_folder, c.folder ? 1 : 0) << c.path;
    if (!c.folder) {
      EXPECT_EQ(out.size, c.size) << c.path;
    }
    EXPECT_TRUE(out.fields & F_MTIME) << c.path;
    const char *loc = tarnu_locator(c.path);
    if (c.locator) {
      ASSERT_NE(loc, nullptr) << c.path << ": " << tarnu_last_error();
      EXPECT_EQ(std::string(loc), base + c.locator);
    } else {
      EXPECT_EQ(loc, nullptr) << c.path;
      EXPECT_EQ(tarnu_last_code(), TARNU_INVALID_ARG) << c.path;
    }
  }
  tarnu_item root = {};
  ASSERT_EQ(tarnu_get("/", &root), 0);
  EXPECT_STREQ(root.path, "/");
  EXPECT_EQ(root.is_folder, 1);
  // What is never shown is not found, through every operation.
  for (const char *path : {"/fifo", "/dangling", "/missing", "/a/one two.txt/x", "/%2E%2E", "/a%2Fb"}) {
    EXPECT_EQ(tarnu_get(path, nullptr), TARNU_NOT_FOUND) << "stat " << path << ": " << tarnu_last_error();
    EXPECT_EQ(tarnu_locator(path), nullptr);
    EXPECT_EQ(tarnu_last_code(), TARNU_NOT_FOUND) << "locator " << path << ": " << tarnu_last_error();
    EXPECT_EQ(tarnu_list(path), TARNU_NOT_FOUND) << "list " << path << ": " << tarnu_last_error();
  }
  EXPECT_EQ(tarnu_get("/a/b/c.txt/", nullptr), TARNU_NOT_FOUND);
  EXPECT_EQ(tarnu_list("/a/b/c.txt"), TARNU_INVALID_ARG);
  EXPECT_STREQ(tarnu_last_error(), "sftp: list '/a/b/c.txt': not a folder");
  EXPECT_EQ(tarnu_list("/out-file"), TARNU_INVALID_ARG);
  EXPECT_EQ(tarnu_list("/a/../.."), TARNU_INVALID_ARG);
  EXPECT_EQ(tarnu_list("/a/./b"), TARNU_INVALID_ARG);
  EXPECT_EQ(tarnu_list("a"), TARNU_INVALID_ARG);
  EXPECT_EQ(tarnu_get("/missing", nullptr), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "sftp: stat '/missing': no such file or folder (SFTP status 2)");
  // A locator that does not fit is refused, and nothing is written past
  // the buffer.
  char small[16];
  memset(small, 'z', sizeof small);
  const tarnu_backend *b = tarnu_backend_sftp();
  EXPECT_EQ(b->locator(b->ctx, "/a/b/c.txt", small, 8), TARNU_INVALID_ARG);
  EXPECT_EQ(small[8], 'z');
}

// A port of 127.0.0.1 where a connect is refused: bound by this socket and
// not listening. A port merely free a moment ago may meanwhile be taken,
// or be the very port the kernel picks for the connect's own end, which
// then connects to itself.
// The port given (0: any) is bound with SO_REUSEADDR, so that the
// closed connections of a server that was stopped do not keep it.
struct refusing_port {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  explicit refusing_port(int want = 0) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(want));
    const int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof a;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~refusing_port() {
    if (fd >= 0) close(fd);
  }
};

TEST_F(SftpBackend, ConfigurationIsChecked) {
  const refusing_port closed;
  ASSERT_GT(closed.port, 0);
  const std::string keys = server->dir() + "/keys";
  const std::string login = "\"host\":\"127.0.0.1\",\"user\":" + bk_testing::json_quote(server->user) +
                            ",\"key_file\":" + bk_testing::json_quote(server->user_key());
  const std::string base = login + ",\"port\":" + std::to_string(server->port);
  const std::string kh = ",\"known_hosts\":" + bk_testing::json_quote(server->known_hosts());
  const std::string user_key_member = ",\"key_file\":" + bk_testing::json_quote(server->user_key());
  const std::string keyless = "\"host\":\"127.0.0.1\",\"user\":" + bk_testing::json_quote(server->user) +
                              ",\"port\":" + std::to_string(server->port) + kh;
  struct {
    std::string config;
    int code;
    std::string message; // the start of the message
  } const cases[] = {
      {"{}", TARNU_BAD_CONFIG, "sftp: open: configuration key 'host' is required"},
      {"{" + base + kh + ",\"pasword_file\":\"x\"}", TARNU_BAD_CONFIG,
       "sftp: open: unknown configuration key 'pasword_file'"},
      {"{" + base + "}", TARNU_BAD_CONFIG, "sftp: open: 'known_hosts' or 'host_key_sha256' is required"},
      {"{\"host\":\"h\",\"user\":\"u\",\"password_file\":\"p\",\"key_passphrase_file\":\"p\"" + kh + "}",
       TARNU_BAD_CONFIG, "sftp: open: 'key_passphrase_file' needs 'key_file'"},
      {"{" + login + kh + ",\"port\":0}", TARNU_BAD_CONFIG, "sftp: open: configuration key 'port' must be"},
      {"{" + base + kh + ",\"timeout_ms\":\"1\"}", TARNU_BAD_CONFIG, "sftp: open: configuration key 'timeout_ms'"},
      {"{\"host\":\"127.0.0.1\",\"user\":\"u\"" + kh + "}", TARNU_BAD_CONFIG,
       "sftp: open: 'key_file' or 'password_file' is required"},
      {"{" + base + ",\"known_hosts\":" + bk_testing::json_quote(keys + "/none") + "}", TARNU_BAD_CONFIG,
       "sftp: open: cannot read known_hosts"},
      {"{\"host\":\"127.0.0.1\",\"user\":\"u\",\"key_file\":" + bk_testing::json_quote(keys + "/none") + kh + "}",
       TARNU_BAD_CONFIG, "sftp: open: cannot read key_file"},
      {"{" + base + kh + ",\"root\":" + bk_testing::json_quote(tree() + "/nothing") + "}", TARNU_NOT_FOUND,
       "sftp: open: root"},
      {"{" + base + kh + ",\"root\":" + bk_testing::json_quote(tree() + "/a/b/c.txt") + "}", TARNU_INVALID_ARG,
       "sftp: open: root"},
      {"{" + login + kh + ",\"port\":" + std::to_string(closed.port) + "}", TARNU_TRANSPORT,
       "sftp: open: cannot connect to 127.0.0.1:"},
      {"{" + base + kh + ",\"host_key_sha256\":\"SHA256:AAAA\"}", TARNU_BAD_CONFIG,
       "sftp: open: 'host_key_sha256' must be SHA256: and 43 base64 characters"},
      {"{" + keyless + ",\"key_file\":" + bk_testing::json_quote(keys + "/user_key.pub") + "}",
       TARNU_BAD_CONFIG, "sftp: open: key_file '" + keys + "/user_key.pub' holds a public key"},
      {"{" + keyless + ",\"key_file\":" + bk_testing::json_quote(keys + "/locked_key") + "}", TARNU_BAD_CONFIG,
       "sftp: open: key_file '" + keys + "/locked_key' is encrypted: give its passphrase in key_passphrase_file"},
      {"{\"host\":\"no-such-host.invalid\",\"user\":\"u\",\"key_file\":" + bk_testing::json_quote(server->user_key()) + kh + "}", TARNU_TRANSPORT, "sftp: open: cannot resolve"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tarnu_open("sftp", c.config.c_str()), c.code) << c.config << ": " << tarnu_last_error();
    EXPECT_EQ(std::string(tarnu_last_error()).rfind(c.message, 0), 0u) << tarnu_last_error();
  }
  // An IPv6 address written with a port but without brackets (as in
  // sftp:u@::1:22) is taken whole as the address; the failure says how to
  // write a port.
  const std::string bare_v6 = "{\"host\":\"::1:22\",\"user\":\"u\",\"port\":" +
                              std::to_string(bk_testing::free_port()) + kh + user_key_member + "}";
  EXPECT_EQ(tarnu_open("sftp", bare_v6.c_str()), TARNU_TRANSPORT) << tarnu_last_error();
  EXPECT_NE(std::string(tarnu_last_error()).find("an IPv6 address with a port is written [ADDRESS]:PORT"),
            std::string::npos)
      << tarnu_last_error();
  // Without a root the login folder is the root.
  ASSERT_EQ(tarnu_open("sftp", ("{" + base + kh + "}").c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_list("/"), 0) << tarnu_last_error();
}

// The host key is always verified and the user's key or password must be
// accepted; every refusal is TARNU_ACCESS, its message names the key's
// fingerprint where a host key was refused, and no secret.
TEST_F(SftpBackend, HostKeysAndUserKeysAreChecked) {
  const std::string keys = server->dir() + "/keys";
  const std::string fp = server->fingerprint(server->host_key() + ".pub");
  const std::string other_fp = server->fingerprint(keys + "/other_host_key.pub");
  ASSERT_EQ(fp.rfind("SHA256:", 0), 0u) << fp;
  const std::string q = "\"";
  const std::string base = "\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server->port) +
                           ",\"user\":" + bk_testing::json_quote(server->user) + ",\"root\":" +
                           bk_testing::json_quote(tree());
  const std::string user_key = ",\"key_file\":" + bk_testing::json_quote(server->user_key());
  auto file = [&](const char *key, const std::string &name) {
    return std::string(",\"") + key + "\":" + bk_testing::json_quote(keys + "/" + name);
  };
  struct {
    std::string config;
    int code;
    std::string says; // a part of the message
  } const cases[] = {
      {"{" + base + user_key + file("known_hosts", "wrong_known_hosts") + "}", TARNU_ACCESS, "has changed"},
      {"{" + base + user_key + file("known_hosts", "other_known_hosts") + "}", TARNU_ACCESS, "is not in"},
      {"{" + base + user_key + ",\"host_key_sha256\":" + q + other_fp + q + "}", TARNU_ACCESS, "not host_key_sha256"},
      {"{" + base + user_key + file("known_hosts", "hashed_known_hosts") + "}", 0, ""},
      {"{" + base + user_key + ",\"host_key_sha256\":" + q + fp + q + "}", 0, ""},
      {"{" + base + user_key + ",\"host_key_sha256\":" + q + fp.substr(7) + "=" + q + "}", 0, ""},
      {"{" + base + user_key + ",\"host_key_sha256\":" + q + fp + q + file("known_hosts", "known_hosts") + "}", 0,
       ""},
      {"{" + base + file("key_file", "other_key") + file("known_hosts", "known_hosts") + "}", TARNU_ACCESS,
       "refused"},
      {"{" + base + file("key_file", "locked_key") + file("key_passphrase_file", "passphrase") +
           file("known_hosts", "known_hosts") + "}",
       0, ""},
      {"{" + base + file("key_file", "locked_key") + file("key_passphrase_file", "wrong_passphrase") +
           file("known_hosts", "known_hosts") + "}",
       TARNU_ACCESS, "refused"},
      {"{" + base + file("password_file", "password") + file("known_hosts", "known_hosts") + "}", TARNU_ACCESS,
       "refused"},
      {"{" + base + file("key_file", "other_key") + file("password_file", "password") +
           file("known_hosts", "known_hosts") + "}",
       TARNU_ACCESS, "refused"},
  };
  for (const auto &c : cases) {
    const int rc = tarnu_open("sftp", c.config.c_str());
    const std::string msg = tarnu_last_error();
    EXPECT_EQ(rc, c.code) << c.config << ": " << msg;
    if (c.code == 0) {
      EXPECT_EQ(tarnu_list("/"), 0) << msg;
      continue;
    }
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    if (c.says != "refused") {
      EXPECT_NE(msg.find("ED25519 " + fp), std::string::npos) << msg;
    }
    for (const char *secret : {"pass phrase", "not it", "no-such-password-4711"})
      EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  }
}

// A stock server holds ED25519, ECDSA and RSA host keys: the kinds that
// known_hosts lists for the host (as ssh-keyscan writes them) are the ones
// asked for, host_key_sha256 of any key the server offers holds, @revoked
// is honoured, and a plain host entry stands for port 22 only. RSA host and
// user keys work with SHA-2 signatures (rsa-sha2-256/512), the only ones
// OpenSSH 8.8 and later accepts.
TEST_F(SftpBackend, HostKeyKindsFollowKnownHostsAndUserKeysOfEachKind) {
  const std::string keys = server->dir() + "/keys";
  const std::string keyscan = bk_testing::find_program("ssh-keyscan");
  BK_REQUIRE(!keyscan.empty(), "no ssh-keyscan (Debian openssh-client)");
  const std::string port = std::to_string(server->port);
  auto scan = [&](const char *type) {
    int status = 0;
    const std::string out = bk_testing::run_capture({keyscan, "-t", type, "-p", port, "127.0.0.1"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[127.0.0.1]:" + port), std::string::npos) << out;
    return out;
  };
  const std::string ed25519 = scan("ed25519"), ecdsa = scan("ecdsa"), rsa = scan("rsa");
  const std::string ed_key = sftp_testing::public_key(server->host_key() + ".pub");
  const std::string fp_ed = server->fingerprint(server->host_key() + ".pub");
  const std::string fp_ecdsa = server->fingerprint(server->host_key() + "_ecdsa.pub");
  const std::string fp_rsa = server->fingerprint(server->host_key() + "_rsa.pub");
  const std::string other_key = sftp_testing::public_key(keys + "/other_host_key.pub");
  const std::string other_ed = "[127.0.0.1]:" + port + " " + other_key + "\n";
  const std::string base = "\"host\":\"127.0.0.1\",\"port\":" + port + ",\"user\":" +
                           bk_testing::json_quote(server->user) + ",\"root\":" + bk_testing::json_quote(tree());
  const std::string user_key = ",\"key_file\":" + bk_testing::json_quote(server->user_key());
  int n = 0;
  auto known = [&](const std::string &text) {
    return ",\"known_hosts\":" + bk_testing::json_quote(server->tmp.file("keys/kh" + std::to_string(++n), text));
  };
  auto key = [&](const char *name) { return ",\"key_file\":" + bk_testing::json_quote(keys + "/" + name); };
  auto fp = [](const std::string &f) { return ",\"host_key_sha256\":" + bk_testing::json_quote(f); };
  struct {
    std::string config;
    int code;
    std::string says; // parts of the message
  } const cases[] = {
      {user_key + known(ed25519), 0, ""},
      {user_key + known(ecdsa), 0, ""},
      {user_key + known(ed25519 + rsa), 0, ""},
      {user_key + known(rsa), 0, ""},
      {user_key + fp(fp_rsa), 0, ""},
      {user_key + fp(fp_rsa) + known(rsa), 0, ""},
      {user_key + fp(fp_ecdsa), 0, ""},
      {user_key + fp(fp_ed) + known(ed25519), 0, ""},
      {user_key + fp(server->fingerprint(keys + "/other_host_key.pub")), TARNU_ACCESS,
       "not host_key_sha256: the server offers ED25519 " + fp_ed + ", ECDSA " + fp_ecdsa + ", RSA " + fp_rsa},
      {user_key + known("@revoked * " + ed_key + "\n" + ed25519), TARNU_ACCESS, "ED25519 " + fp_ed + ") is marked @revoked"},
      {user_key + known("127.0.0.1 " + ed_key + "\n"), TARNU_ACCESS, "is not in"},
      // host_key_sha256 holding does not pass over a known_hosts that
      // lists another key; a revoked key is only the one revoked; of two
      // keys of a kind listed for the host, either one holds.
      {user_key + fp(fp_ed) + known(other_ed), TARNU_ACCESS, "has changed"},
      {user_key + known("@revoked * " + other_key + "\n" + ed25519), 0, ""},
      {user_key + known(other_ed + ed25519), 0, ""},
      // Patterns as OpenSSH matches them: a negated one that matches the
      // host takes the line from it, whatever else the line lists; one that
      // names another host does not. Lines may end in CR LF.
      {user_key + known("![127.0.0.1]:" + port + ",* " + ed_key + "\n"), TARNU_ACCESS, "is not in"},
      {user_key + known("*,![127.0.0.?]:" + port + " " + ed_key + "\n"), TARNU_ACCESS, "is not in"},
      {user_key + known("!example.invalid,[127.0.0.*]:" + port + " " + ed_key + "\r\n# x\r\n"), 0, ""},
      {key("user_ecdsa") + known(ed25519), 0, ""},
      {key("user_rsa") + known(ed25519), 0, ""},
      {key("user_rsa_pem") + known(ed25519), 0, ""},
      {key("user_rsa_pem") + known(rsa), 0, ""},
  };
  for (const auto &c : cases) {
    const std::string config = "{" + base + c.config + "}";
    const int rc = tarnu_open("sftp", config.c_str());
    const std::string msg = tarnu_last_error();
    EXPECT_EQ(rc, c.code) << config << ": " << msg;
    if (c.code == 0) {
      EXPECT_EQ(tarnu_list("/"), 0) << msg;
    } else {
      EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    }
  }
}

// What tarnu_read gives equals the file on disk: whole files (empty, names
// with escapes, one of 3 MiB and a bit) read in pieces, and random ranges,
// the kept handle moving back and forth and from file to file; a read at
// or past the end gives nothing, up to an offset of 2^64-1; a folder, a missing file and a trailing
// slash after a file are refused with their codes.
TEST_F(SftpBackend, ReadsEqualTheFilesOnDisk) {
  ASSERT_EQ(tarnu_open("sftp", config().c_str()), 0) << tarnu_last_error();
  auto read_all = [](const char *path, uint64_t piece, std::string *out) {
    std::vector<char> buf(piece);
    out->clear();
    for (uint64_t off = 0;; off += piece) {
      uint64_t got = 0;
      if (int rc = tarnu_read(path, off, buf.data(), piece, &got)) return rc;
      out->append(buf.data(), got);
      if (got < piece) return 0;
    }
  };
  struct {
    const char *shown, *disk;
    uint64_t piece;
  } const whole[] = {
      {"/read/empty", "read/empty", 4096},
      {"/a/b/c.txt", "a/b/c.txt", 1},
      {"/bad%FFname", "bad\xffname", 3},
      {"/100%25.txt", "100%.txt", 64},
      {"/read/big.bin", "read/big.bin", 1 << 20},
      {"/read/big.bin", "read/big.bin", 100000},
      // Pieces of more than the window of 16 requests of 64 KiB.
      {"/read/big.bin", "read/big.bin", (1 << 20) + (1 << 16) + 1},
      {"/read/big.bin", "read/big.bin", 4 << 20},
      {"/link-to-a/b/c.txt", "a/b/c.txt", 7},
  };
  for (const auto &c : whole) {
    std::string got;
    ASSERT_EQ(read_all(c.shown, c.piece, &got), 0) << c.shown << ": " << tarnu_last_error();
    EXPECT_TRUE(got == bk_testing::read_text(tree() + "/" + c.disk)) << c.shown << " in pieces of " << c.piece;
  }
  const std::string big = bk_testing::read_text(tree() + "/read/big.bin");
  uint32_t x = 12345;
  auto next = [&] {
    x = x * 1103515245u + 12345u;
    return x >> 4;
  };
  for (int i = 0; i < 60; ++i) {
    const bool other = i % 10 == 9; // another file between, so the handle changes
    if (other) {
      char c[8];
      uint64_t got = 0;
      ASSERT_EQ(tarnu_read("/a/one two.txt", 0, c, sizeof c, &got), 0) << tarnu_last_error();
      EXPECT_EQ(std::string(c, got), "12");
    }
    const uint64_t off = next() % (big.size() + 100);
    const uint64_t len = next() % 300000;
    std::vector<char> buf(len + 1, 'Z');
    uint64_t got = 0;
    ASSERT_EQ(tarnu_read("/read/big.bin", off, buf.data(), len, &got), 0) << tarnu_last_error();
    const uint64_t want = off >= big.size() ? 0 : std::min<uint64_t>(len, big.size() - off);
    ASSERT_EQ(got, want) << off << "+" << len;
    EXPECT_TRUE(std::string(buf.data(), got) == big.substr(std::min<uint64_t>(off, big.size()), want)) << off;
    EXPECT_EQ(buf[len], 'Z') << "a byte written past len";
  }
  // Far past the end, at offsets the server's own (signed) ones cannot
  // hold: nothing, and the next read in the same file is byte-exact.
  for (const uint64_t off : {uint64_t(1) << 62, uint64_t(1) << 63, (uint64_t(1) << 63) + 4096, ~uint64_t(0) - 1,
                             ~uint64_t(0)}) {
    char c[16];
    uint64_t got = 9;
    ASSERT_EQ(tarnu_read("/read/big.bin", off, c, sizeof c, &got), 0) << off << ": " << tarnu_last_error();
    EXPECT_EQ(got, 0u) << off;
  }
  {
    char c[16];
    uint64_t got = 0;
    ASSERT_EQ(tarnu_read("/read/big.bin", 3, c, sizeof c, &got), 0) << tarnu_last_error();
    EXPECT_TRUE(std::string(c, got) == big.substr(3, 16));
  }
  struct {
    const char *path;
    int code;
  } const refused[] = {
      {"/a", TARNU_INVALID_ARG},
      {"/nothing.txt", TARNU_NOT_FOUND},
      {"/a/b/c.txt/", TARNU_NOT_FOUND},
      {"/dangling", TARNU_NOT_FOUND},
      {"/fifo", TARNU_NOT_FOUND},
  };
  for (const auto &c : refused) {
    char b[4];
    uint64_t got = 0;
    EXPECT_EQ(tarnu_read(c.path, 0, b, sizeof b, &got), c.code) << c.path << ": " << tarnu_last_error();
    EXPECT_NE(std::string(tarnu_last_error()).find(c.path[1] == 'a' && c.path[2] == '\0' ? "'/a'" : "sftp: read"),
              std::string::npos)
        << tarnu_last_error();
  }
}

// A read on a server that stopped answering ends at a cancel, and the next
// read connects again and opens the file anew.
TEST_F(SftpBackend, ReadEndsAtACancelAndTheNextReadConnectsAgain) {
  ASSERT_EQ(tarnu_open("sftp", config().c_str()), 0) << tarnu_last_error();
  std::vector<char> buf(1 << 20);
  uint64_t got = 0;
  ASSERT_EQ(tarnu_read("/read/big.bin", 0, buf.data(), 16, &got), 0) << tarnu_last_error();
  EXPECT_TRUE(server->pause_all()) << "the server stopped";
  int rc = -1;
  std::thread reader([&] { rc = tarnu_read("/read/big.bin", 1 << 20, buf.data(), buf.size(), &got); });
  EXPECT_TRUE(wait_for_unread(server->port)) << "the read's requests reached the server";
  const long t0 = now_ms();
  tarnu_cancel();
  reader.join();
  const long took = now_ms() - t0;
  server->signal_all(SIGCONT);
  EXPECT_EQ(rc, TARNU_CANCELLED) << tarnu_last_error();
  EXPECT_LE(took, bk_testing::bound_ms(1000)) << "ms from tarnu_cancel to the end of the read";
  const std::string big = bk_testing::read_text(tree() + "/read/big.bin");
  ASSERT_EQ(tarnu_read("/read/big.bin", 5, buf.data(), 100, &got), 0) << tarnu_last_error();
  EXPECT_TRUE(std::string(buf.data(), got) == big.substr(5, 100));
}

// A folder the login user may not read is refused, while its entry shows
// in its parent. Needs a login user without root's override: as root the
// server is entered as "nobody" where the system has that user.
TEST_F(SftpBackend, UnreadableFolderIsRefused) {
  std::string user = server->user;
  if (geteuid() == 0) {
    const passwd *nobody = getpwnam("nobody");
    BK_REQUIRE(nobody, "no unprivileged user 'nobody' to log in as");
    user = "nobody";
  }
  const bk_testing::temp_dir &t = server->tmp;
  t.file("locked-tree/open/x.txt", "x");
  t.file("locked-tree/locked/inner.txt", "abc");
  const std::string root = t.path() + "/locked-tree";
  ASSERT_EQ(chmod((root + "/locked").c_str(), 0), 0);
  std::string c = server->config(root);
  c.replace(c.find("\"user\":"), 7 + bk_testing::json_quote(server->user).size(),
            "\"user\":" + bk_testing::json_quote(user));
  ASSERT_EQ(tarnu_open("sftp", c.c_str()), 0) << tarnu_last_error();
  auto model = bk_testing::local_tree_model(root, {"--follow-links"});
  for (size_t i = 0; i < model.size(); ++i)
    if (model[i].path == "/locked") model.erase(model.begin() + static_cast<long>(i));
  EXPECT_EQ(bk_testing::compare_with_model(model, 256), "");
  EXPECT_EQ(tarnu_list("/locked"), TARNU_ACCESS) << tarnu_last_error();
  EXPECT_STREQ(tarnu_last_error(), "sftp: list '/locked': permission denied (SFTP status 3)");
  tarnu_item out = {};
  EXPECT_EQ(tarnu_get("/locked", &out), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_get("/locked/inner.txt", nullptr), TARNU_ACCESS) << tarnu_last_error();
  chmod((root + "/locked").c_str(), 0755);
}

// A server that stops answering: a listing ends within 100 ms of
// tarnu_cancel, and after the time limit without one; a server that goes
// away in the middle of a listing ends it with TARNU_TRANSPORT. Each time
// the next call connects again.
TEST_F(SftpBackend, StoppedServerNeitherHangsNorKeepsTheSessionBroken) {
  // A long limit while the cancel is under test, so that only the cancel
  // can end the listing; the short one for the wait that is.
  ASSERT_EQ(tarnu_open("sftp", config("\"timeout_ms\":30000").c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list("/a"), 0);

  long after = 0;
  EXPECT_TRUE(server->pause_all()) << "the server stopped";
  int rc = list_while("/many", [] { tarnu_cancel(); }, &after);
  server->signal_all(SIGCONT);
  EXPECT_EQ(rc, TARNU_CANCELLED) << tarnu_last_error();
  EXPECT_LE(after, bk_testing::bound_ms(100)) << "ms from tarnu_cancel to the end of the listing";
  ASSERT_EQ(tarnu_list("/many"), 0) << tarnu_last_error();

  ASSERT_EQ(tarnu_open("sftp", config("\"timeout_ms\":1500").c_str()), 0) << tarnu_last_error();
  EXPECT_TRUE(server->pause_all()) << "the server stopped";
  const long t0 = now_ms();
  rc = tarnu_list("/a/b");
  const long took = now_ms() - t0;
  server->signal_all(SIGCONT);
  EXPECT_EQ(rc, TARNU_TRANSPORT) << tarnu_last_error();
  EXPECT_NE(std::string(tarnu_last_error()).find("no answer"), std::string::npos) << tarnu_last_error();
  EXPECT_GE(took, 1400);
  EXPECT_LT(took, 5000);
  ASSERT_EQ(tarnu_list("/a/b"), 0) << tarnu_last_error();

  EXPECT_TRUE(server->pause_all()) << "the server stopped";
  static bool all_gone;
  rc = list_while("/many", [] { all_gone = server->stop_all(); }, &after);
  EXPECT_TRUE(all_gone) << "a process of the server outlived its stop";
  EXPECT_EQ(rc, TARNU_TRANSPORT) << tarnu_last_error();
  EXPECT_LT(after, 1000) << "ms from the server's end to the end of the listing";
  {
    // The server's port held while it is gone: a connect there is
    // refused, and cannot meet itself.
    const refusing_port gone(server->port);
    EXPECT_EQ(gone.port, server->port);
    EXPECT_EQ(tarnu_get("/a", nullptr), TARNU_TRANSPORT);
    EXPECT_NE(std::string(tarnu_last_error()).find("cannot connect"), std::string::npos) << tarnu_last_error();
  }
  server->run();
  ASSERT_TRUE(server->problem.empty()) << server->problem;
  EXPECT_EQ(tarnu_get("/a", nullptr), 0) << tarnu_last_error();

  // A session the server dropped while it was idle is connected again
  // within the call that finds it gone.
  server->drop_connections();
  usleep(100 * 1000);
  EXPECT_EQ(tarnu_list("/a"), 0) << tarnu_last_error();

  // Closing on a server that stopped answering takes a second at most.
  EXPECT_TRUE(server->pause_all()) << "the server stopped";
  const long c0 = now_ms();
  tarnu_close();
  const long closing = now_ms() - c0;
  // Nor does an open wait longer than its limit for the handshake.
  const long o0 = now_ms();
  rc = tarnu_open("sftp", config("\"connect_timeout_ms\":300").c_str());
  const long opening = now_ms() - o0;
  server->signal_all(SIGCONT);
  EXPECT_LT(closing, 1500);
  EXPECT_EQ(rc, TARNU_TRANSPORT);
  EXPECT_NE(std::string(tarnu_last_error()).find("no SSH handshake"), std::string::npos) << tarnu_last_error();
  EXPECT_LT(opening, 1500);
}

// The command finds the plugin by name and takes user, host, port and
// root from its argument, the rest from a configuration file.
TEST_F(SftpBackend, CommandConformsByName) {
  const std::string cfg = server->tmp.file(
      "command.json", "{\"key_file\":" + bk_testing::json_quote(server->user_key()) +
                          ",\"known_hosts\":" + bk_testing::json_quote(server->known_hosts()) + "}");
  const std::string arg =
      "sftp:" + server->user + "@127.0.0.1:" + std::to_string(server->port) + tree();
  int status = 0;
  std::string out = bk_testing::run_capture({TARNU_EXE, "--backend", arg, "--config-file", cfg, "conform"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("assertions held"), std::string::npos) << out;
  out = bk_testing::run_capture({TARNU_EXE, "--backend", arg, "--config-file", cfg, "ls", "/a/b"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("c.txt"), std::string::npos) << out;
  // A key's passphrase, right or wrong, shows in nothing the command writes.
  const std::string keys = server->dir() + "/keys/";
  for (const char *phrase : {"passphrase", "wrong_passphrase"}) {
    const std::string locked = server->tmp.file(
        "locked.json", "{\"key_file\":" + bk_testing::json_quote(keys + "locked_key") + ",\"key_passphrase_file\":" +
                           bk_testing::json_quote(keys + phrase) + ",\"known_hosts\":" +
                           bk_testing::json_quote(server->known_hosts()) + "}");
    const int ok = std::string(phrase) == "passphrase" ? 0 : 1;
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"--backend", arg, "--config-file", locked});
      return bk_testing::command_run{args, ok};
    };
    EXPECT_EQ(bk_testing::command_keeps_secrets(TARNU_EXE, {run({"ls", "/a"}), run({"ls", "--json", "/a"}), run({"conform"})},
                                                {"pass phrase", "not it"}),
              "");
  }
}

} // namespace
