// SPDX-License-Identifier: MIT
// The upnp backend against a scripted media server of the test's own: the
// device description's rules (control URL on the device's host, no DTD,
// bounded depth and size), names made unique, locators and reads of the
// device's own origin only, size and locator of the first resource, years
// (upnp:originalYear before dc:date), one Browse per page, a stat that
// asks only for containers it has not read, hostile containers (a DTD in
// the Result, a Result nested too deeply, a fault, a silent server, more
// children than asked for, an UpdateID that changes on every request),
// cancel and the timeout.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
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
      {"/mib.xml", 0, ""}, // exactly 1 MiB
      {"/over-mib.xml", TARNU_TRANSPORT, "the device description is larger than 1048576 bytes"},
      {"/missing.xml", TARNU_NOT_FOUND, "404"},
  };
  for (const outcome &c : cases) {
    SCOPED_TRACE(c.desc);
    EXPECT_EQ(tarnu_open("upnp", config(c.desc).c_str()), c.rc) << tarnu_last_error();
    if (c.rc) {
      EXPECT_NE(std::string(tarnu_last_error()).find(c.says), std::string::npos) << tarnu_last_error();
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
                                         "Walk",    "Deep64",       "Deep65",   "Song",    "Song (2)",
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
// and a listing in pages is one Browse per page, from the cursor's index
// for the page size, never the whole container read and paged here.
TEST_F(Scripted, YearsAndOneBrowsePerPage) {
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
  EXPECT_EQ(browses, "BROWSE dated 0 2\nBROWSE dated 2 2\nBROWSE dated 4 2\n");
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
// description's GET of an open, a list page, and a stat walking into the
// silent container (these two hear the library's flag).
TEST_F(Scripted, CancelAndTimeoutEndASilentServersWait) {
  struct {
    const char *call, *marker; // the server has been asked once the log holds marker
  } const cases[] = {{"open", "GET /silent.xml"}, {"list", "BROWSE silent"}, {"stat", "BROWSE silent"}};
  for (const auto &c : cases) {
    const std::string call = c.call;
    if (call != "open") {
      ASSERT_EQ(tarnu_open("upnp", config().c_str()), 0) << tarnu_last_error();
    }
    const size_t seen = server_.requests().size();
    std::atomic<long long> cancelled_at{0};
    std::thread canceller([&] {
      for (int i = 0; i < 250 && server_.requests().find(c.marker, seen) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      cancelled_at = now_ms();
      tarnu_cancel();
    });
    tarnu_item it;
    const int rc = call == "open"   ? tarnu_open("upnp", config("/silent.xml").c_str())
                   : call == "list" ? tarnu_list("/Silent")
                                    : tarnu_get("/Silent/x", &it);
    const long long ended = now_ms();
    canceller.join();
    EXPECT_EQ(rc, TARNU_CANCELLED) << c.call << ": " << tarnu_last_error();
    EXPECT_LE(ended - cancelled_at, bk_testing::bound_ms(1000)) << c.call;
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
  EXPECT_LT(waited, bk_testing::bound_ms(3000)) << tarnu_last_error();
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

} // namespace
