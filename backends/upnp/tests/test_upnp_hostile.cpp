// SPDX-License-Identifier: MIT
// The upnp backend against a scripted media server of the test's own: the
// device description's rules (control URL on the device's host, no DTD,
// bounded depth and size), names made unique, locators and reads of the
// device's own origin only, size and locator of the first resource, years
// (upnp:originalYear before dc:date), pages served from Browses of 1,000, a stat that
// asks only for containers it has not read, hostile containers (a DTD in
// the Result, a Result nested too deeply, a fault, a silent server, more
// children than asked for, an UpdateID that changes on every request),
// cancel and the timeout; a second server standing for another origin that
// is never asked, reads compared byte for byte, every bound at its value
// and one past, an untrusted certificate, and each phase's wait for bytes;
// reads judged by the common read rule (a range from byte 0 fails, short
// and empty answers are asked again, a server that ignores ranges sends a
// file read in order once, a kept answer that breaks off is asked anew),
// and failures that name the path asked and the HTTP status, never a
// URL's query.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend_testing.h"
#include "media_servers.h"
#include "scripted.h"
#include "tarnu.h"
#include "tarnu_backend_upnp.h"

namespace {

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the backend counts against max_folder_bytes for one child (title
// and res "" when it has none).
uint64_t upnp_entry_bytes(const std::string &name, const std::string &path, const std::string &id,
                          const std::string &title, const std::string &res) {
  return 256 + name.size() + 1 + path.size() + 1 + id.size() + 1 + (title.empty() ? 0 : title.size() + 1) +
         (res.empty() ? 0 : res.size() + 1);
}

// The bytes the heap holds now.
uint64_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

class Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tarnu_register(tarnu_backend_upnp()), 0) << tarnu_last_error();
    const std::string problem = server_.start();
    BK_REQUIRE(problem.empty(), problem);
  }
  void TearDown() override { tarnu_reset(); }
  std::string origin() const { return server_.origin(); }
  std::string config(const std::string &desc = "/desc.xml", const std::string &extra = "") const {
    return server_.config(desc, extra);
  }
  // The Browse requests the server got after the first from bytes of its log.
  std::string browses_since(size_t from) const {
    std::string out;
    const std::string log = server_.requests();
    for (size_t at = log.find("BROWSE ", from); at != std::string::npos; at = log.find("BROWSE ", at + 1))
      out += log.substr(at, log.find('\n', at) + 1 - at);
    return out;
  }
  std::vector<std::string> names(const char *path, int page) {
    std::vector<std::string> out;
    tarnu_set_page_size(page);
    if (tarnu_list_all(path) != 0) return {std::string("failed: ") + tarnu_last_error()};
    for (int i = 0; i < tarnu_count(); ++i) out.push_back(tarnu_item_name(tarnu_item_at(i)));
    return out;
  }

  upnp_testing::scripted_server server_;
};

TEST_F(Scripted, TheDescriptionMustNameAContentDirectoryOnTheDevicesHost) {
  struct outcome {
    const char *desc;
    int rc;
    const char *says;
  };
  const outcome cases[] = {
      {"/desc.xml", 0, ""},
      {"/base.xml", 0, ""}, // a relative control URL under a URLBase of the same host
      {"/elsewhere.xml", TARNU_TRANSPORT, "not on the device's host"},
      {"/absolute-elsewhere.xml", TARNU_TRANSPORT, "not on the device's host"},
      {"/dtd.xml", TARNU_TRANSPORT, "DTD"},
      {"/no-cd.xml", TARNU_TRANSPORT, "no ContentDirectory"},
      {"/deep.xml", TARNU_TRANSPORT, "the device description: elements nested too deeply"},
      {"/deep64.xml", 0, ""}, // nested as deep as allowed
      // On the device's host, but with credentials or another scheme.
      {"/creds-control.xml", TARNU_TRANSPORT, "not on the device's host"},
      {"/https-control.xml", TARNU_TRANSPORT, "not on the device's host"},
      {"/mib.xml", 0, ""}, // exactly 1 MiB
      {"/over-mib.xml", TARNU_TRANSPORT, "the device description is larger than 1048576 bytes"},
      {"/missing.xml", TARNU_NOT_FOUND, "404"},
  };
  for (const outcome &c : cases) {
    SCOPED_TRACE(c.desc);
    EXPECT_EQ(tarnu_open("upnp", config(c.desc).c_str()), c.rc) << tarnu_last_error();
    if (c.rc) {
      EXPECT_NE(std::string(tarnu_last_error()).find(c.says), std::string::npos) << tarnu_last_error();
      EXPECT_EQ(std::string(tarnu_last_error()).find("pw"), std::string::npos) << tarnu_last_error();
    } else {
      EXPECT_EQ(tarnu_list("/"), 0) << tarnu_last_error();
    }
    tarnu_close();
  }
}

// Titles made names: duplicates numbered in the server's order (a real
// "Song (2)" then takes the next), "/" escaped, an empty title named
// "untitled"; the same at every page size.
TEST_F(Scripted, NamesAreUniqueAndStableAtEveryPageSize) {
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  const std::vector<std::string> want = {"Dtd",     "Silent",       "Many",     "Gone",    "Changing", "Dated",
                                         "Walk",    "Deep64",       "Deep65",   "More",     "Song",    "Song (2)",
                                         "Song (2) (2)", "Song (3)", "Foreign", "Credentials", "A%2FB",
                                         "untitled"};
  for (int page : {1, 4, 1000}) EXPECT_EQ(names("/", page), want) << "page " << page;
  tarnu_item it;
  ASSERT_EQ(tarnu_get("/Song", &it), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_item_year(tarnu_got()), 1977);
  EXPECT_STREQ(tarnu_item_backend_id(tarnu_got()), "s1");
  EXPECT_STREQ(tarnu_item_title(tarnu_got()), "Song");
  // A fresh open walks to the fourth "Song" by its name.
  tarnu_close();
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_get("/Song (3)", &it), 0) << tarnu_last_error();
  EXPECT_STREQ(tarnu_item_backend_id(tarnu_got()), "s4");
  ASSERT_EQ(tarnu_get("/untitled", &it), 0) << tarnu_last_error();
  EXPECT_FALSE(tarnu_item_has(tarnu_got(), F_TITLE));
}

// The year is upnp:originalYear where it is one, else the year of dc:date;
// and a listing in pages of 2 asks one Browse for 1,000 children from the
// first page's index and serves the later pages from it.
TEST_F(Scripted, YearsAndPagesServedFromLargerBrowses) {
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  tarnu_set_page_size(2);
  ASSERT_EQ(tarnu_list_all("/Dated"), 0) << tarnu_last_error();
  struct dated {
    const char *name;
    int32_t year; // 0: no F_YEAR
  };
  const dated want[] = {{"Both", 1971}, {"Date only", 2004}, {"Year only", 1968}, {"Not a year", 1985}, {"Neither", 0}};
  ASSERT_EQ(tarnu_count(), 5);
  for (int i = 0; i < 5; ++i) {
    const tarnu_item *it = tarnu_item_at(i);
    SCOPED_TRACE(want[i].name);
    EXPECT_STREQ(tarnu_item_name(it), want[i].name);
    EXPECT_EQ(tarnu_item_has(it, F_YEAR) != 0, want[i].year != 0);
    if (want[i].year) {
      EXPECT_EQ(tarnu_item_year(it), want[i].year);
    }
  }
  std::string browses;
  const std::string log = server_.requests();
  for (size_t at = log.find("BROWSE dated "); at != std::string::npos; at = log.find("BROWSE dated ", at + 1))
    browses += log.substr(at, log.find('\n', at) + 1 - at);
  // One Browse asks for 1,000 (more than the page of 2): the pages after
  // the first are served from it.
  EXPECT_EQ(browses, "BROWSE dated 0 1000\n");
}

// A folder of 10,000 listed in pages of 256 asks the server for 1,000 at a
// time (10 Browses, not 40) and gives every child once, in order; a server
// that answers at most 300 whatever was asked is asked again from where
// each answer ended, and the pages stay exact.
TEST_F(Scripted, PagesAreServedFromLargerBrowses) {
  std::vector<std::string> want;
  for (int i = 0; i < 10000; ++i) {
    char n[8];
    snprintf(n, sizeof n, "T%05d", i);
    want.push_back(n);
  }
  struct folder {
    const char *path, *oid;
    size_t browses;
  };
  for (const folder &f : {folder{"/More/Ten", "ten", 10}, folder{"/More/Tenshort", "tenshort", 34}}) {
    SCOPED_TRACE(f.path);
    ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
    tarnu_item it;
    ASSERT_EQ(tarnu_get(f.path, &it), 0) << tarnu_last_error();
    const size_t seen = server_.requests().size();
    EXPECT_EQ(names(f.path, 256), want);
    const std::string log = browses_since(seen);
    size_t n = 0;
    for (size_t at = log.find("BROWSE "); at != std::string::npos; at = log.find("BROWSE ", at + 1)) ++n;
    EXPECT_EQ(n, f.browses) << log.substr(0, 400);
    EXPECT_EQ(log.find(std::string("BROWSE ") + f.oid + " 0 1000\n"), 0u) << log.substr(0, 400);
    tarnu_close();
  }
}

// stat keeps what its walks learned: a sibling of a path stated, or a name
// missing from a container read whole, asks the server nothing, and a path
// in another folder reads only that folder.
TEST_F(Scripted, AStatAsksOnlyForContainersNotReadYet) {
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  struct step {
    const char *path;
    int rc;
    int64_t size;
    const char *browses; // asked for by this stat
  };
  const step steps[] = {
      {"/Walk/Inner/x", 0, 1, "BROWSE 0 0 1000\nBROWSE walk 0 1000\nBROWSE inner 0 1000\n"},
      {"/Walk/Inner/y", 0, 2, ""},
      {"/Walk/Inner/nope", TARNU_NOT_FOUND, 0, ""},
      {"/Walk/Other/z", 0, 3, "BROWSE other 0 1000\n"},
      {"/Walk/Inner/y", 0, 2, ""},
      {"/Nope/z", TARNU_NOT_FOUND, 0, ""},
  };
  for (const step &c : steps) {
    SCOPED_TRACE(c.path);
    const size_t seen = server_.requests().size();
    tarnu_item it;
    ASSERT_EQ(tarnu_get(c.path, &it), c.rc) << tarnu_last_error();
    if (c.rc == 0) {
      EXPECT_EQ(tarnu_item_size(tarnu_got()), c.size);
    }
    EXPECT_EQ(browses_since(seen), c.browses);
  }
}

// An item's size and locator are its first resource's: a second one of
// another size and URL changes neither, and a first one without a size
// gives no size at all.
TEST_F(Scripted, SizeAndLocatorAreTheFirstResources) {
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/Walk"), 0) << tarnu_last_error();
  struct want {
    const char *name;
    int64_t size; // -1: no F_SIZE
  };
  const want items[] = {{"Two", 11}, {"Later", -1}};
  for (const want &w : items) {
    SCOPED_TRACE(w.name);
    const tarnu_item *listed = nullptr;
    for (int i = 0; i < tarnu_count(); ++i)
      if (std::string(tarnu_item_name(tarnu_item_at(i))) == w.name) listed = tarnu_item_at(i);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(tarnu_item_has(listed, F_SIZE) != 0, w.size >= 0);
    if (w.size >= 0) {
      EXPECT_EQ(tarnu_item_size(listed), w.size);
    }
    const std::string path = std::string("/Walk/") + w.name;
    const char *loc = tarnu_locator(path.c_str());
    ASSERT_NE(loc, nullptr) << tarnu_last_error();
    EXPECT_EQ(std::string(loc), origin() + "/media/first");
  }
  // A fresh open learns the same by walking.
  tarnu_close();
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  tarnu_item it;
  ASSERT_EQ(tarnu_get("/Walk/Two", &it), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_item_size(tarnu_got()), 11);
  ASSERT_EQ(tarnu_get("/Walk/Later", &it), 0) << tarnu_last_error();
  EXPECT_FALSE(tarnu_item_has(tarnu_got(), F_SIZE));
}

TEST_F(Scripted, LocatorsAndReadsStayOnTheDevicesOrigin) {
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  const char *loc = tarnu_locator("/Song");
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  EXPECT_EQ(std::string(loc), origin() + "/media/song");
  loc = tarnu_locator("/A%2FB");
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  EXPECT_EQ(std::string(loc), origin() + "/media/a%20b");
  for (const char *path : {"/Foreign", "/Credentials"}) {
    EXPECT_EQ(tarnu_locator(path), nullptr) << path;
    EXPECT_EQ(tarnu_last_code(), TARNU_INVALID_ARG) << path;
    EXPECT_EQ(std::string(tarnu_last_error()).find("pw"), std::string::npos) << tarnu_last_error();
    char buf[8];
    uint64_t got = 0;
    EXPECT_EQ(tarnu_read(path, 0, buf, sizeof buf, &got), TARNU_UNSUPPORTED) << path;
  }
  EXPECT_EQ(tarnu_locator("/Many"), nullptr);
  // The bytes, whole, from the middle and past the end.
  const std::string content = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "0123456789abcdefghijklmnopqrstuvwxyz";
    return s;
  }();
  std::string buf(content.size() + 10, '\0');
  uint64_t got = 0;
  ASSERT_EQ(tarnu_read("/Song", 0, &buf[0], buf.size(), &got), 0) << tarnu_last_error();
  EXPECT_EQ(buf.substr(0, got), content);
  ASSERT_EQ(tarnu_read("/Song", 1000, &buf[0], 7, &got), 0) << tarnu_last_error();
  EXPECT_EQ(buf.substr(0, got), content.substr(1000, 7));
  ASSERT_EQ(tarnu_read("/Song", content.size(), &buf[0], 7, &got), 0) << tarnu_last_error();
  EXPECT_EQ(got, 0u);
  const std::string log = server_.requests();
  EXPECT_EQ(log.find("other.invalid"), std::string::npos);
  EXPECT_NE(log.find("GET /media/song bytes=1000-1006"), std::string::npos) << log;
  // The description, the walks and every ranged GET share one connection.
  size_t connections = 0;
  for (size_t at = log.find("CONNECTION"); at != std::string::npos; at = log.find("CONNECTION", at + 1)) ++connections;
  EXPECT_EQ(connections, 1u) << log;
}

TEST_F(Scripted, HostileContainers) {
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_list("/Dtd"), TARNU_TRANSPORT);
  EXPECT_NE(std::string(tarnu_last_error()).find("DTD"), std::string::npos) << tarnu_last_error();
  EXPECT_EQ(tarnu_list("/Gone"), TARNU_NOT_FOUND) << tarnu_last_error();
  // Objects nested as deep as the parser allows are read; one level more
  // refuses the answer.
  EXPECT_EQ(names("/Deep64", 10), std::vector<std::string>{"Deep"});
  EXPECT_EQ(tarnu_list("/Deep65"), TARNU_TRANSPORT);
  EXPECT_NE(std::string(tarnu_last_error()).find("Browse: in the Result: elements nested too deeply"), std::string::npos)
      << tarnu_last_error();
  // More children than asked for: each page takes its own, none twice.
  const std::vector<std::string> many = {"M0", "M1", "M2", "M3", "M4", "M5", "M6", "M7", "M8", "M9"};
  EXPECT_EQ(names("/Many", 3), many);
  // An UpdateID that changes on every request: every page reads the names
  // again, and the listing still ends with each child once.
  const std::vector<std::string> changing = {"C0", "C1", "C2", "C3", "C4", "C5"};
  EXPECT_EQ(names("/Changing", 2), changing);
}

// The common folder limit counts the children one reading names.
TEST_F(Scripted, TheFolderLimitBoundsAContainer) {
  ASSERT_EQ(tarnu_open("upnp", config("/desc.xml", ",\"max_folder_entries\":4").c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(names("/Many", 3).size(), 1u);
  EXPECT_EQ(tarnu_last_code(), TARNU_TRANSPORT);
  EXPECT_NE(std::string(tarnu_last_error()).find("max_folder_entries"), std::string::npos) << tarnu_last_error();
  tarnu_item it;
  EXPECT_EQ(tarnu_get("/Many/M9", &it), TARNU_TRANSPORT);
}

// A cancel from another thread ends a call waiting on a silent server: the
// description's GET of an open, a list page, a stat walking into the
// silent container and a read of a silent resource. The cancel is raised
// only once the server has logged the request (the call is then inside
// its wait for the answer); timeout_ms is long, so a cancel that went
// unheard would end the call as a timeout 20 s later, not as cancelled.
TEST_F(Scripted, CancelAndTimeoutEndASilentServersWait) {
  struct {
    const char *call, *marker; // the server has been asked once the log holds marker
  } const cases[] = {{"open", "GET /silent.xml"},
                     {"list", "BROWSE silent"},
                     {"stat", "BROWSE silent"},
                     {"read", "GET /media/silent"}};
  const std::string slow = ",\"timeout_ms\":20000";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.call);
    const std::string call = c.call;
    if (call != "open") {
      ASSERT_EQ(tarnu_open("upnp", config("/desc.xml", slow).c_str()), 0) << tarnu_last_error();
    }
    tarnu_item it;
    if (call == "read") {
      ASSERT_EQ(tarnu_get("/More/Origins/Silent", &it), 0) << tarnu_last_error();
    }
    const size_t seen = server_.requests().size();
    std::atomic<long long> cancelled_at{0};
    std::atomic<bool> asked{false};
    std::thread canceller([&] {
      for (int i = 0; i < 500 && !asked; ++i) {
        asked = server_.requests().find(c.marker, seen) != std::string::npos;
        if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      cancelled_at = now_ms();
      tarnu_cancel();
    });
    char buf[64];
    uint64_t got = 0;
    const int rc = call == "open"   ? tarnu_open("upnp", config("/silent.xml", slow).c_str())
                   : call == "list" ? tarnu_list("/Silent")
                   : call == "stat" ? tarnu_get("/Silent/x", &it)
                                    : tarnu_read("/More/Origins/Silent", 0, buf, sizeof buf, &got);
    const long long ended = now_ms();
    canceller.join();
    EXPECT_TRUE(asked) << "the server was never asked";
    EXPECT_EQ(rc, TARNU_CANCELLED) << tarnu_last_error();
    EXPECT_LE(ended - cancelled_at, bk_testing::bound_ms(1000));
    tarnu_close();
  }
  ASSERT_EQ(tarnu_open("upnp", config("/desc.xml", ",\"timeout_ms\":1000").c_str()), 0) << tarnu_last_error();
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(tarnu_list("/Silent"), TARNU_TRANSPORT);
  const long waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t1).count();
  EXPECT_NE(std::string(tarnu_last_error()).find("no answer for 1000 ms (timeout_ms)"), std::string::npos)
      << tarnu_last_error();
  EXPECT_GE(waited, 950);
  EXPECT_LT(waited, bk_testing::bound_ms(10000)) << tarnu_last_error();
  // The open's wait for its description has the same bound.
  const auto t2 = std::chrono::steady_clock::now();
  EXPECT_EQ(tarnu_open("upnp", config("/silent.xml", ",\"timeout_ms\":1000").c_str()), TARNU_TRANSPORT);
  const long open_waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t2).count();
  EXPECT_NE(std::string(tarnu_last_error()).find("no answer for 1000 ms (timeout_ms)"), std::string::npos)
      << tarnu_last_error();
  EXPECT_GE(open_waited, 950);
  EXPECT_LT(open_waited, bk_testing::bound_ms(10000)) << tarnu_last_error();
}

// Ctrl-C in the command against a server that accepts and never answers,
// in the open (the description) and in ls (a Browse): cancelled, exit 130
// at once.
TEST_F(Scripted, CtrlCEndsTheCommandOnASilentServer) {
  struct {
    const char *desc, *marker;
    std::vector<std::string> command;
  } const cases[] = {{"/silent.xml", "GET /silent.xml", {"ls", "/"}}, {"/desc.xml", "BROWSE silent", {"ls", "/Silent"}}};
  for (const auto &c : cases) {
    std::vector<std::string> args = {"--backend", "upnp:" + origin() + c.desc};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const size_t seen = server_.requests().size();
    int status = 0;
    const long long took = bk_testing::ctrl_c(
        TARNU_EXE, args, [&] { return server_.requests().find(c.marker, seen) != std::string::npos; }, &status);
    ASSERT_GE(took, 0) << c.marker << ": the server was never asked, or the command did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << c.marker << ": " << status;
    EXPECT_LE(took, bk_testing::bound_ms(100)) << c.marker << ": ms from SIGINT to the command's exit";
  }
}

// The bytes of the scripted server's PATTERN resource.
std::string pattern() {
  std::string s(300000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + (i >> 8) * 7 + (i >> 16)) & 0xFF);
  return s;
}

std::string song() {
  std::string s;
  for (int i = 0; i < 30; ++i) s += "0123456789abcdefghijklmnopqrstuvwxyz";
  return s;
}

// Resources of /More/Origins read whole and in pieces: one server that
// ignores ranges (200, the bytes before the offset dropped as they come in
// the socket's pieces) and one that sends more than asked (206 to the end
// of the resource); each piece must be byte for byte the resource's, at an
// offset inside a later piece of the answer, across the pieces, and at
// the end (the range cut to the size, nothing asked past it).
TEST_F(Scripted, ReadsAreByteExactWhateverRangeTheServerSends) {
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  const std::string want = pattern();
  struct range {
    uint64_t offset, len;
  };
  const range ranges[] = {{0, 10}, {100001, 70000}, {299990, 100}, {300000, 10}, {1, 299999}};
  for (const char *path : {"/More/Origins/Whole", "/More/Origins/Extra"}) {
    for (const range &r : ranges) {
      SCOPED_TRACE(std::string(path) + " at " + std::to_string(r.offset));
      std::string buf(r.len, '\0');
      uint64_t got = 0;
      ASSERT_EQ(tarnu_read(path, r.offset, &buf[0], r.len, &got), 0) << tarnu_last_error();
      const std::string expect = r.offset < want.size() ? want.substr(r.offset, r.len) : "";
      ASSERT_EQ(got, expect.size());
      EXPECT_TRUE(buf.substr(0, got) == expect) << "the bytes differ";
    }
    // The whole resource in pieces of 65536 bytes.
    std::string all;
    for (uint64_t at = 0; at < want.size() + 1;) {
      std::string buf(65536, '\0');
      uint64_t got = 0;
      ASSERT_EQ(tarnu_read(path, at, &buf[0], buf.size(), &got), 0) << tarnu_last_error();
      if (got == 0) break;
      all += buf.substr(0, got);
      at += got;
    }
    EXPECT_TRUE(all == want) << path << ": " << all.size() << " bytes, not the resource's";
  }
  EXPECT_EQ(server_.requests().find("GET /media/whole 300000-"), std::string::npos) << "a range past the end was asked";
}

// The bytes of the scripted server's 32 MiB resource: every 4-byte word
// its own index, little-endian.
std::string big() {
  std::string s(32u << 20, '\0');
  for (uint32_t i = 0; i < s.size() / 4; ++i)
    for (int b = 0; b < 4; ++b) s[i * 4 + b] = static_cast<char>((i >> (8 * b)) & 0xFF);
  return s;
}

// How many times text occurs in the log from byte from on.
size_t count_of(const std::string &log, const std::string &text, size_t from = 0) {
  size_t n = 0;
  for (size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Answers that are not the bytes asked are never delivered as a success: a
// range starting elsewhere fails naming what the server did; short and
// empty answers before the known end are asked again from where they
// ended (bounded: a server that never sends a byte fails after a few
// asks); a whole-file answer that stops early is no end of the file; a read
// at or past the end, up to 2^64-1, reads 0 bytes.
TEST_F(Scripted, ReadsAreTheBytesAskedOrAFailure) {
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  const std::string want = pattern();
  struct read_case {
    const char *path;
    uint64_t offset, len;
    int rc;
    const char *message; // a part of the failure's
  } const cases[] = {
      {"/More/Origins/Zero", 100000, 65536, TARNU_TRANSPORT, "asked bytes 100000-165535, got a range starting at 0"},
      {"/More/Origins/Zero", 1, 10, TARNU_TRANSPORT, "got a range starting at 0"},
      {"/More/Origins/Zero", 0, 1000, 0, ""},
      {"/More/Origins/Short", 0, 300000, 0, ""},
      {"/More/Origins/Short", 123457, 150000, 0, ""},
      {"/More/Origins/Short", 299999, 1 << 20, 0, ""},
      {"/More/Origins/Hollow", 5, 100, TARNU_TRANSPORT, "the server sent 0 of them in 3 answers"},
      {"/More/Origins/Page", 0, 300000, TARNU_TRANSPORT, "the server sent 65536 of them"},
      {"/More/Origins/Page", 60000, 5536, 0, ""},
      {"/More/Origins/Zero", 300000, 10, 0, ""},
      {"/More/Origins/Zero", UINT64_MAX, 10, 0, ""},
      {"/More/Origins/Unsized", 1080, 10, 0, ""},
      {"/More/Origins/Unsized", UINT64_MAX, 10, 0, ""},
  };
  for (const read_case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.offset));
    const size_t seen = server_.requests().size();
    std::string buf(c.len, '\0');
    uint64_t got = 12345;
    ASSERT_EQ(tarnu_read(c.path, c.offset, &buf[0], c.len, &got), c.rc) << tarnu_last_error();
    if (c.rc) {
      const std::string error = tarnu_last_error();
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
      EXPECT_NE(error.find(std::string("'") + c.path + "'"), std::string::npos) << error;
      EXPECT_EQ(got, 0u);
      continue;
    }
    const std::string &file = std::string(c.path) == "/More/Origins/Unsized" ? song() : want;
    const std::string expect = c.offset < file.size() ? file.substr(c.offset, c.len) : "";
    ASSERT_EQ(got, expect.size());
    EXPECT_TRUE(buf.substr(0, got) == expect) << "the bytes differ";
    if (c.offset >= want.size() && std::string(c.path) != "/More/Origins/Unsized") {
      EXPECT_EQ(server_.requests().find("GET ", seen), std::string::npos) << "a range past the known end was asked";
    }
  }
  // The server that never sends a byte was asked three times, not more.
  EXPECT_EQ(count_of(server_.requests(), "GET /media/hollow"), 3u);
}

// A server that ignores ranges sends a 32 MiB file once for a run of reads
// in order: the answer is kept between the reads, not asked again from
// byte 0 for each one. A read that goes back starts it again; reads of
// another file in between end it.
TEST_F(Scripted, ARangeIgnoringServerSendsTheFileOnce) {
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  const std::string want = big();
  std::string all;
  std::string buf(1u << 20, '\0');
  // Pieces of 1 MiB less 1000 bytes, so that they fall across the
  // answer's pieces.
  const uint64_t piece = (1u << 20) - 1000;
  for (int i = 0; i < 100 && all.size() < want.size(); ++i) {
    uint64_t got = 0;
    ASSERT_EQ(tarnu_read("/More/Origins/Big", all.size(), &buf[0], piece, &got), 0) << tarnu_last_error();
    ASSERT_GT(got, 0u);
    all += buf.substr(0, got);
  }
  ASSERT_TRUE(all == want) << all.size() << " bytes, not the resource's";
  uint64_t got = 1;
  ASSERT_EQ(tarnu_read("/More/Origins/Big", want.size(), &buf[0], 10, &got), 0) << tarnu_last_error();
  EXPECT_EQ(got, 0u);
  std::string log = server_.requests();
  EXPECT_EQ(count_of(log, "GET /media/big"), 1u) << log;
  const size_t sent = log.find("SENT ");
  ASSERT_NE(sent, std::string::npos) << "the answer did not end";
  EXPECT_EQ(std::stoull(log.substr(sent + 5)), want.size());
  // Back, then forward past a gap, then another file, then on again.
  struct step {
    const char *path;
    uint64_t offset;
    size_t gets; // of /media/big so far
  } const steps[] = {
      {"/More/Origins/Big", 4096, 2}, {"/More/Origins/Big", 4096 + 70000, 2}, {"/More/Origins/Big", 20000000, 2},
      {"/More/Origins/Big", 100, 3},  {"/More/Origins/Short", 7, 3},      {"/More/Origins/Big", 101, 4},
  };
  for (const step &st : steps) {
    SCOPED_TRACE(std::string(st.path) + " at " + std::to_string(st.offset));
    std::string b(70000, '\0');
    ASSERT_EQ(tarnu_read(st.path, st.offset, &b[0], b.size(), &got), 0) << tarnu_last_error();
    const std::string &file = std::string(st.path) == "/More/Origins/Big" ? want : pattern();
    ASSERT_EQ(got, b.size());
    EXPECT_TRUE(b == file.substr(st.offset, b.size())) << "the bytes differ";
    EXPECT_EQ(count_of(server_.requests(), "GET /media/big"), st.gets);
  }
}

// A kept whole-file answer that the server closes part way (after 8 MiB of
// 32, while the reads in order go on): the bytes that came are kept, the
// rest is asked for anew, and the file reads whole, byte for byte.
TEST_F(Scripted, AKeptAnswerThatBreaksOffIsAskedAnew) {
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  const std::string want = big();
  std::string all, buf(1u << 20, '\0');
  const uint64_t piece = (1u << 20) - 1000;
  for (int i = 0; i < 100 && all.size() < want.size(); ++i) {
    uint64_t got = 0;
    ASSERT_EQ(tarnu_read("/More/Origins/Broken", all.size(), &buf[0], piece, &got), 0)
        << "at " << all.size() << ": " << tarnu_last_error();
    ASSERT_GT(got, 0u);
    all += buf.substr(0, got);
  }
  EXPECT_TRUE(all == want) << all.size() << " bytes, not the resource's";
  EXPECT_EQ(count_of(server_.requests(), "GET /media/broken"), 2u);
}

// tarnu copy and cat through the command: the copy is the file byte for
// byte, from a server that ignores ranges and from one whose answers are
// short; cat at an offset of a server that answers from byte 0 fails.
TEST_F(Scripted, TheCommandCopiesExactBytes) {
  bk_testing::temp_dir dir;
  const std::string backend = "upnp:" + origin() + "/desc.xml";
  struct {
    const char *path;
    std::string want;
  } const files[] = {{"/More/Origins/Big", big()}, {"/More/Origins/Short", pattern()}, {"/More/Origins/Whole", pattern()}};
  for (const auto &f : files) {
    SCOPED_TRACE(f.path);
    const std::string dest = dir.path() + "/copy";
    unlink(dest.c_str());
    int status = 0;
    const std::string out = bk_testing::run_capture_all({TARNU_EXE, "--backend", backend, "copy", f.path, dest}, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(bk_testing::read_text(dest) == f.want) << "the copy differs";
  }
  EXPECT_EQ(count_of(server_.requests(), "GET /media/big"), 1u);
  int status = 0;
  const std::string out = bk_testing::run_capture_all(
      {TARNU_EXE, "--backend", backend, "cat", "--offset", "100000", "/More/Origins/Zero"}, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("got a range starting at 0"), std::string::npos) << out;
}

// Every failure names the path asked, not the container walked on the way,
// and an HTTP failure its status; no message or locator repeats a URL's
// query.
TEST_F(Scripted, FailuresNameThePathAskedAndTheStatus) {
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  tarnu_item it;
  struct {
    const char *path;
    int rc;
    const char *message;
  } const stats[] = {
      {"/More/Broken/song.flac", TARNU_TRANSPORT, "stat '/More/Broken/song.flac': Browse answered with HTTP 500"},
      {"/Gone/inner/x", TARNU_NOT_FOUND, "stat '/Gone/inner/x': Browse answered with HTTP 500"},
  };
  for (const auto &c : stats) {
    EXPECT_EQ(tarnu_get(c.path, &it), c.rc) << c.path;
    const std::string error = tarnu_last_error();
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(error.find("malformed"), std::string::npos) << error;
  }
  EXPECT_EQ(tarnu_list("/More/Broken"), TARNU_TRANSPORT);
  EXPECT_NE(std::string(tarnu_last_error()).find("list '/More/Broken': Browse answered with HTTP 500"), std::string::npos)
      << tarnu_last_error();
  const char *loc = tarnu_locator("/More/Origins/Big");
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  EXPECT_EQ(std::string(loc), origin() + "/media/big");
  tarnu_close();
  EXPECT_EQ(tarnu_open("upnp", config("/desc.xml?token=sekrit#frag").c_str()), TARNU_NOT_FOUND);
  const std::string error = tarnu_last_error();
  EXPECT_NE(error.find("open '" + origin() + "/desc.xml': the device description was answered with HTTP 404"),
            std::string::npos)
      << error;
  EXPECT_EQ(error.find("sekrit"), std::string::npos) << error;
  EXPECT_EQ(error.find("frag"), std::string::npos) << error;
}

// The kept texts at their bounds and one past, the one past first and in a
// later entry, in one answer and in answers of one object each: an id of
// 1 KiB is kept and one longer drops its object; a title of 4 KiB is kept
// and one longer is no title; a resource URL of 8 KiB is read and one
// longer is no resource (never a part of it).
TEST_F(Scripted, KeptTextsAtTheirBoundsAndOnePast) {
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  // Pages of 1 and 2 end on a dropped object: the next page starts after
  // it all the same, and no child is given twice.
  for (int page : {1, 2, 100}) {
    SCOPED_TRACE("page " + std::to_string(page));
    EXPECT_TRUE(names("/More/Limits", page) ==
                (std::vector<std::string>{"IdAt", "untitled", std::string(4096, 'T'), "UrlOver", "UrlAt", "Last"}))
        << "the names differ";
    const tarnu_item *at = tarnu_item_at(0);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(std::string(tarnu_item_backend_id(at)), std::string(1024, 'i'));
    const tarnu_item *over = tarnu_item_at(1);
    ASSERT_NE(over, nullptr);
    EXPECT_FALSE(tarnu_item_has(over, F_TITLE));
  }
  const std::string content = song();
  char buf[10];
  uint64_t got = 0;
  ASSERT_EQ(tarnu_read("/More/Limits/UrlAt", 5, buf, sizeof buf, &got), 0) << tarnu_last_error();
  EXPECT_EQ(std::string(buf, got), content.substr(5, 10));
  EXPECT_EQ(tarnu_read("/More/Limits/UrlOver", 5, buf, sizeof buf, &got), TARNU_UNSUPPORTED) << tarnu_last_error();
  // A fresh open walks to them by name.
  tarnu_close();
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  tarnu_item it;
  EXPECT_EQ(tarnu_get("/More/Limits/IdAt", &it), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_get("/More/Limits/IdOver", &it), TARNU_NOT_FOUND) << tarnu_last_error();
  EXPECT_EQ(tarnu_get("/More/Limits/IdOver2", &it), TARNU_NOT_FOUND) << tarnu_last_error();
}

// The SOAP envelope's own nesting bound: 64 deep is read, 65 refused.
// A container whose TotalMatches is 0 (a server that does not know) is read
// until an answer comes back short or empty, in pages that divide its size
// and pages that do not, and by a walk.
TEST_F(Scripted, EnvelopeDepthAndAnUnknownTotal) {
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(names("/More/Soap64", 10), std::vector<std::string>{"S"});
  EXPECT_EQ(tarnu_list("/More/Soap65"), TARNU_TRANSPORT);
  EXPECT_NE(std::string(tarnu_last_error()).find("Browse: elements nested too deeply"), std::string::npos)
      << tarnu_last_error();
  const std::vector<std::string> unknown = {"K0", "K1", "K2", "K3", "K4"};
  for (int page : {2, 5, 1000}) EXPECT_EQ(names("/More/Unknown", page), unknown) << "page " << page;
  tarnu_close();
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  tarnu_item it;
  EXPECT_EQ(tarnu_get("/More/Unknown/K4", &it), 0) << tarnu_last_error();
}

// A Browse answer of exactly 256 MiB is read; a byte more is refused.
TEST_F(Scripted, ABrowseAnswerAtItsBoundAndOnePast) {
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(names("/More/Huge", 10), std::vector<std::string>{"K0"});
  EXPECT_EQ(tarnu_list("/More/Huge1"), TARNU_TRANSPORT);
  EXPECT_NE(std::string(tarnu_last_error()).find("a Browse answer larger than 268435456 bytes"), std::string::npos)
      << tarnu_last_error();
}

// The folder limits at the limit and one past, in a listing in pages (the
// count goes on from page to page), in a walk (a later page of 1,000), in a
// listing whose container changes on every page (the names counted again
// from the start), and for the bytes of names as they are given (numbered
// duplicates, "untitled", a "/" counted as itself). Every folder on the way
// holds fewer.
TEST_F(Scripted, TheFolderLimitsAtTheLimitAndOnePast) {
  // Every entry counts what it holds: its name, path, id, title and
  // resource URL, each with its NUL, and 256 bytes for its records.
  const std::string song = origin() + "/media/song";
  const std::string port = std::to_string(server_.port());
  struct child {
    const char *name, *shown, *id, *title;
    std::string res;
  };
  const child root[] = {
      {"Dtd", "Dtd", "dtd", "Dtd", ""}, {"Silent", "Silent", "silent", "Silent", ""},
      {"Many", "Many", "many", "Many", ""}, {"Gone", "Gone", "gone", "Gone", ""},
      {"Changing", "Changing", "changing", "Changing", ""}, {"Dated", "Dated", "dated", "Dated", ""},
      {"Walk", "Walk", "walk", "Walk", ""}, {"Deep64", "Deep64", "deep64", "Deep64", ""},
      {"Deep65", "Deep65", "deep65", "Deep65", ""}, {"More", "More", "more", "More", ""},
      {"Song", "Song", "s1", "Song", song}, {"Song (2)", "Song (2)", "s2", "Song", song},
      {"Song (2) (2)", "Song (2) (2)", "s3", "Song (2)", song}, {"Song (3)", "Song (3)", "s4", "Song", song},
      {"Foreign", "Foreign", "foreign", "Foreign", "http://other.invalid:" + port + "/media/song"},
      {"Credentials", "Credentials", "creds", "Credentials", "http://user:pw@127.0.0.1:" + port + "/media/song"},
      {"A/B", "A%2FB", "plain", "A/B", origin() + "/media/a b"}, {"untitled", "untitled", "empty", "", ""},
  };
  uint64_t root_bytes = 0, big_bytes = 0;
  for (const child &c : root)
    root_bytes += upnp_entry_bytes(c.name, std::string("/") + c.shown, c.id, c.title, c.res);
  for (int i = 0; i < 2500; ++i) {
    const std::string n = "B" + std::to_string(i);
    big_bytes += upnp_entry_bytes(n, "/More/Big/" + n, "b" + std::to_string(i), n, "");
  }
  struct limit {
    const char *key;
    uint64_t value;
    const char *path; // listed with page, or stated (page 0)
    int page;
  };
  const limit cases[] = {
      {"max_folder_entries", 2500, "/More/Big", 700}, {"max_folder_entries", 2500, "/More/Big/B2499", 0},
      {"max_folder_bytes", big_bytes, "/More/Big", 700}, {"max_folder_bytes", big_bytes, "/More/Big/B2499", 0},
      {"max_folder_entries", 40, "/More/Churn", 15},  {"max_folder_bytes", root_bytes, "/", 4},
      {"max_folder_bytes", root_bytes, "/untitled", 0},
  };
  for (const limit &c : cases) {
    for (uint64_t value : {c.value, c.value - 1}) {
      SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(value) + " " + c.path);
      const std::string extra = std::string(",\"") + c.key + "\":" + std::to_string(value);
      ASSERT_EQ(tarnu_open("upnp", config("/desc.xml", extra).c_str()), 0) << tarnu_last_error();
      int rc;
      if (c.page) {
        tarnu_set_page_size(c.page);
        rc = tarnu_list_all(c.path);
      } else {
        tarnu_item it;
        rc = tarnu_get(c.path, &it);
      }
      if (value == c.value) {
        EXPECT_EQ(rc, 0) << tarnu_last_error();
      } else {
        EXPECT_EQ(rc, TARNU_TRANSPORT);
        EXPECT_NE(std::string(tarnu_last_error()).find(c.key), std::string::npos) << tarnu_last_error();
      }
      tarnu_close();
    }
  }
  // The walk's second page of /More/Big starts after the object without an
  // id in its first: no child is named twice.
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  tarnu_item it;
  EXPECT_EQ(tarnu_get("/More/Big/B2499", &it), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_get("/More/Big/B998 (2)", &it), TARNU_NOT_FOUND) << tarnu_last_error();
  EXPECT_EQ(tarnu_get("/More/Big/No id", &it), TARNU_NOT_FOUND) << tarnu_last_error();
}

// 1,200 children whose ids and resource URLs are at their bounds (about
// 9.5 KB each): max_folder_bytes counts all of it, at the limit and one
// past, for the first child (a page of 1) and the last (in a walk's second
// page, and a listing's later page of 256); and what a walk of them keeps
// in memory is no more than the limit it passed.
TEST_F(Scripted, LongUrlsAndIdsCountInTheFolderBytes) {
  auto bytes_of = [&](int i) {
    char id[8];
    snprintf(id, sizeof id, "%04d", i);
    std::string res = origin() + "/media/song?n" + id;
    res.resize(8192, 'x');
    const std::string n = "L" + std::to_string(i);
    return upnp_entry_bytes(n, "/More/Long/" + n, std::string(id) + std::string(1020, 'i'), n, res);
  };
  uint64_t all = 0;
  for (int i = 0; i < 1200; ++i) all += bytes_of(i);
  struct limit {
    uint64_t value;
    const char *path; // listed in pages of page, or stated (page 0)
    int page;
  };
  const limit cases[] = {{bytes_of(0), "/More/Long", 1}, {all, "/More/Long/L1199", 0}, {all, "/More/Long", 256}};
  for (const limit &c : cases) {
    for (uint64_t value : {c.value, c.value - 1}) {
      SCOPED_TRACE("max_folder_bytes=" + std::to_string(value) + " " + c.path);
      const std::string extra = ",\"max_folder_bytes\":" + std::to_string(value);
      ASSERT_EQ(tarnu_open("upnp", config("/desc.xml", extra).c_str()), 0) << tarnu_last_error();
      tarnu_item it;
      ASSERT_EQ(tarnu_get("/More/Long", &it), 0) << tarnu_last_error();
      int rc;
      if (c.page == 1) {
        tarnu_set_page_size(1);
        rc = tarnu_list(c.path);
      } else if (c.page) {
        tarnu_set_page_size(c.page);
        rc = tarnu_list_all(c.path);
      } else {
        rc = tarnu_get(c.path, &it);
      }
      if (value == c.value) {
        EXPECT_EQ(rc, 0) << tarnu_last_error();
      } else {
        EXPECT_EQ(rc, TARNU_TRANSPORT);
        EXPECT_NE(std::string(tarnu_last_error()).find("bytes of entries (max_folder_bytes)"), std::string::npos)
            << tarnu_last_error();
      }
      tarnu_close();
    }
  }
  // What the walk keeps: measured on the heap, it stays within what was
  // counted (so a limit of that many bytes holds the memory to it), and is
  // most of it (the measure sees the children). A sanitizer's allocator
  // keeps no figures that mallinfo2 reads, so there the limits above are
  // what is checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)heap_in_use;
#else
  ASSERT_EQ(tarnu_open("upnp", config("/desc.xml", ",\"max_folder_bytes\":" + std::to_string(all)).c_str()), 0)
      << tarnu_last_error();
  tarnu_item it;
  ASSERT_EQ(tarnu_get("/More/Long", &it), 0) << tarnu_last_error();
  const uint64_t before = heap_in_use();
  ASSERT_EQ(tarnu_get("/More/Long/L1199", &it), 0) << tarnu_last_error();
  const uint64_t after = heap_in_use();
  EXPECT_LE(after - before, all) << "held " << after - before << " of " << all << " counted";
  EXPECT_GE(after - before, all / 2) << "held " << after - before << " of " << all << " counted";
#endif
}

// A device description over https from a server whose certificate no
// system CA signed: the open fails, and no request reaches the server.
// (The other way, a certificate the system's CAs trust, needs a CA in the
// system's store: the backend takes no CA of its own.)
TEST_F(Scripted, AnUntrustedCertificateIsRefused) {
  bk_testing::temp_dir certs;
  const std::string made = bk_testing::make_certificates(certs.path());
  BK_REQUIRE(made.empty(), made);
  upnp_testing::scripted_server tls;
  const std::string problem = tls.start(0, certs.path() + "/server.pem");
  BK_REQUIRE(problem.empty(), problem);
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/desc.xml";
  EXPECT_EQ(tarnu_open("upnp", upnp_testing::device_config(url).c_str()), TARNU_TRANSPORT) << tarnu_last_error();
  EXPECT_EQ(tls.requests().find("GET"), std::string::npos) << tls.requests();
}

// Two scripted servers: the device, and another origin on another port of
// the same host that descriptions, resources and redirects name. What the
// device may not send elsewhere never reaches the other server.
class TwoOrigins : public Scripted {
 protected:
  void SetUp() override {
    ASSERT_EQ(tarnu_register(tarnu_backend_upnp()), 0) << tarnu_last_error();
    std::string problem = other_.start();
    BK_REQUIRE(problem.empty(), problem);
    problem = server_.start(other_.port());
    BK_REQUIRE(problem.empty(), problem);
  }
  std::string other_gets() const {
    const std::string log = other_.requests();
    return log.find("GET ") == std::string::npos ? "" : log;
  }

  upnp_testing::scripted_server other_;
};

TEST_F(TwoOrigins, AnotherOriginIsNeverAsked) {
  // A description answered with a redirect to the other server's (which
  // would be a good one) is refused, not followed.
  EXPECT_EQ(tarnu_open("upnp", config("/redirect.xml").c_str()), TARNU_TRANSPORT);
  EXPECT_NE(std::string(tarnu_last_error()).find("302"), std::string::npos) << tarnu_last_error();
  EXPECT_EQ(other_gets(), "");
  // Resources on another port, with another scheme or with a user name
  // have no locator and are never read; an upper-case scheme is the same
  // origin; a resource redirected elsewhere is not followed.
  ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
  char buf[16];
  uint64_t got = 0;
  for (const char *path : {"/More/Origins/Port", "/More/Origins/Scheme", "/More/Origins/User"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(tarnu_locator(path), nullptr) << tarnu_locator(path);
    EXPECT_EQ(tarnu_last_code(), TARNU_INVALID_ARG);
    EXPECT_EQ(tarnu_read(path, 0, buf, sizeof buf, &got), TARNU_UNSUPPORTED) << tarnu_last_error();
  }
  const char *loc = tarnu_locator("/More/Origins/Upper");
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  EXPECT_EQ(std::string(loc), origin() + "/media/song");
  ASSERT_EQ(tarnu_read("/More/Origins/Upper", 3, buf, sizeof buf, &got), 0) << tarnu_last_error();
  EXPECT_EQ(std::string(buf, got), song().substr(3, sizeof buf));
  EXPECT_EQ(tarnu_read("/More/Origins/Moved", 0, buf, sizeof buf, &got), TARNU_TRANSPORT);
  EXPECT_NE(std::string(tarnu_last_error()).find("302"), std::string::npos) << tarnu_last_error();
  EXPECT_EQ(other_gets(), "");
  tarnu_close();
  // A control URL on another port of the device's host is allowed: the
  // Browse requests go there, and the device's own server gets none.
  const size_t seen = server_.requests().size();
  ASSERT_EQ(tarnu_open("upnp", config("/other-port.xml").c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(names("/Many", 100).size(), 10u);
  EXPECT_NE(other_.requests().find("BROWSE many"), std::string::npos) << other_.requests();
  EXPECT_EQ(browses_since(seen), "");
}

// One answer that stalls in each phase, with every other phase prompt:
// the headers and a piece every 100 ms for 2 s, then nothing. The wait of
// timeout_ms (1500) starts again with every byte, so the call fails only
// 1.5 s after the last one (at least 3.5 s in), and well before the
// server's 15 s stall ends.
class Deadlines : public Scripted {
 protected:
  static constexpr long k_timeout = 1500;
  std::string short_timeout() const { return config("/desc.xml", ",\"timeout_ms\":" + std::to_string(k_timeout)); }
  void expect_stalled(int rc, long long started, const char *phase) {
    const long long waited = now_ms() - started;
    EXPECT_EQ(rc, TARNU_TRANSPORT) << phase << ": " << tarnu_last_error();
    EXPECT_NE(std::string(tarnu_last_error()).find("no answer for 1500 ms (timeout_ms)"), std::string::npos)
        << phase << ": " << tarnu_last_error();
    EXPECT_NE(server_.requests().find("STALLED"), std::string::npos) << phase << ": the answer never stalled";
    EXPECT_GE(waited, 2000 + k_timeout - 50) << phase << ": the wait did not start again with each byte";
    EXPECT_LT(waited, 12000) << phase;
  }
};

TEST_F(Deadlines, TheDescriptionsAnswer) {
  const long long t = now_ms();
  const int rc = tarnu_open("upnp", config("/stall.xml", ",\"timeout_ms\":1500").c_str());
  expect_stalled(rc, t, "open");
}

TEST_F(Deadlines, AFirstAndALaterBrowse) {
  ASSERT_EQ(tarnu_open("upnp", short_timeout().c_str()), 0) << tarnu_last_error();
  long long t = now_ms();
  expect_stalled(tarnu_list("/More/Stall"), t, "first page");
  // The first page answers at once; the second stalls.
  tarnu_set_page_size(2);
  ASSERT_EQ(tarnu_list("/More/Later"), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_count(), 2);
  t = now_ms();
  expect_stalled(-tarnu_list_next(), t, "second page");
}

TEST_F(Deadlines, AReadsAnswer) {
  ASSERT_EQ(tarnu_open("upnp", short_timeout().c_str()), 0) << tarnu_last_error();
  tarnu_item it;
  ASSERT_EQ(tarnu_get("/More/Origins/Stall", &it), 0) << tarnu_last_error();
  std::string buf(100000, '\0');
  uint64_t got = 0;
  const long long t = now_ms();
  expect_stalled(tarnu_read("/More/Origins/Stall", 0, &buf[0], buf.size(), &got), t, "read");
}

// A whole request is bounded by request_timeout_ms beside the wait for a
// byte: the answer's head comes a byte every 500 ms for 4 s, so timeout_ms
// (3000) never ends it, but a request_timeout_ms of 2000 does, in the
// description, a Browse and a read (up to its first body byte); the
// default (30000) lets the same slow answers through.
TEST_F(Deadlines, AWholeRequestIsBounded) {
  const std::string slow = ",\"timeout_ms\":3000,\"request_timeout_ms\":2000";
  struct phase {
    const char *name, *desc;
    std::function<int()> call;
  };
  std::string buf(100, '\0');
  uint64_t got = 0;
  const phase phases[] = {
      {"open", "/trickle.xml", [] { return 0; }},
      {"browse", "/desc.xml", [] { return tarnu_list("/More/Trickle"); }},
      {"read", "/desc.xml",
       [&] { return tarnu_read("/More/Slowread/Slow", 0, &buf[0], buf.size(), &got); }},
  };
  for (const phase &p : phases) {
    for (const bool bounded : {true, false}) {
      SCOPED_TRACE(std::string(p.name) + (bounded ? " bounded" : " generous"));
      const std::string extra = bounded ? slow : ",\"timeout_ms\":3000";
      tarnu_item it;
      long long t = now_ms();
      int rc = tarnu_open("upnp", config(p.desc, extra).c_str());
      if (rc == 0 && p.desc == std::string("/desc.xml")) {
        // Everything on the way answers at once.
        ASSERT_EQ(tarnu_get("/More/Slowread/Slow", &it), 0) << tarnu_last_error();
        t = now_ms();
        rc = p.call();
      }
      const long long waited = now_ms() - t;
      if (bounded) {
        EXPECT_EQ(rc, TARNU_TRANSPORT) << tarnu_last_error();
        EXPECT_NE(std::string(tarnu_last_error()).find("took more than 2000 ms (request_timeout_ms)"),
                  std::string::npos)
            << tarnu_last_error();
        EXPECT_GE(waited, 2000 - 50);
        EXPECT_LT(waited, 10000);
      } else {
        EXPECT_EQ(rc, 0) << tarnu_last_error();
        EXPECT_GE(waited, 4000 - 50) << "the answer did not trickle";
        if (std::string(p.name) == "read") {
          std::string want;
          while (want.size() < 100) want += "0123456789abcdefghijklmnopqrstuvwxyz";
          EXPECT_EQ(buf, want.substr(0, 100));
        }
      }
      tarnu_close();
    }
  }
}

// Connecting to a port whose accept queue is full (the SYN is dropped and
// sent again for seconds): the open ends after timeout_ms.
TEST_F(Deadlines, Connecting) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &alen), 0);
  // Connections that fill the queue (never accepted).
  // (Were one to get through, the request would go unanswered and the
  // wait for the answer end the open after the same time.)
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (i ? SOCK_NONBLOCK : 0), 0);
    ASSERT_GE(fd, 0);
    if (i == 0) {
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    } else {
      connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    fillers.push_back(fd);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/desc.xml";
  const long long t = now_ms();
  const int rc = tarnu_open("upnp", upnp_testing::device_config(url, ",\"timeout_ms\":1500").c_str());
  const long long waited = now_ms() - t;
  EXPECT_EQ(rc, TARNU_TRANSPORT) << tarnu_last_error();
  EXPECT_GE(waited, k_timeout - 50);
  EXPECT_LT(waited, 12000);
  for (int fd : fillers) close(fd);
  close(listener);
}

} // namespace
