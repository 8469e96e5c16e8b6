// SPDX-License-Identifier: MIT
// The upnp backend against minidlna and gerbera, each serving a folder of
// tagged audio and video files the test writes, inside the test's own
// network namespace: listings carry the titles, years and sizes the files hold, names are unique and stable,
// every conformance assertion holds, stat walks from the root, locators
// and reads reach the files' bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend_testing.h"
#include "media_servers.h"
#include "tarnu.h"
#include "tarnu_backend_upnp.h"

using upnp_testing::clip;
using upnp_testing::track;

namespace {

// Two tracks share a title; one title holds a "/". (The names end in
// ".flac" or ".ogg" as the server reads the tags of that format.)
const std::vector<track> k_tracks = {
    {"a", "Alpha Song", "1999-05-01"}, {"b", "Beta", "2004"},         {"c", "Beta", "2010-02-03"},
    {"d", "AC/DC Live", "1985"},       {"e", "Überraschung", ""},
};

// One video in each container both servers index; each carries its own
// title and year.
const std::vector<clip> k_clips = {
    {"v1.mp4", "Harbour at Dawn", "2015"},
    {"v2.mkv", "Night Train", "2021"},
};

// What a server shows of one clip of k_clips.
struct shown {
  const char *title;
  int year; // 0 for none
};

struct server_kind {
  const char *name;
  const char *program;
  const char *all;     // the container of every track
  const char *videos;  // the container of every video
  bool flac;        // reads FLAC tags (else every track is Ogg Vorbis)
  shown clips[2];   // what it shows of each of k_clips, in order
  std::unique_ptr<upnp_testing::media_server> (*make)();
};

const server_kind k_kinds[] = {
    // minidlna reads a video's title from mp4 but not from Matroska (there it
// names the item after the file), and dates every video by its file's
// modification time, not its tags.
    {"minidlna", "minidlnad", "/Music/All Music", "/Video/All Video", true, {{"Harbour at Dawn", 2012}, {"v2", 2012}},
     [] { return std::unique_ptr<upnp_testing::media_server>(new upnp_testing::minidlna); }},
    // gerbera titles every video by its file's name, and reads the date tag
// from mp4 but not from Matroska.
    {"gerbera", "gerbera", "/Audio/All Audio", "/Video/All Video", false, {{"v1.mp4", 2015}, {"v2.mkv", 0}},
     [] { return std::unique_ptr<upnp_testing::media_server>(new upnp_testing::gerbera); }},
};

void PrintTo(const server_kind &k, std::ostream *os) { *os << k.name; }

class MediaServer : public ::testing::TestWithParam<server_kind> {
 protected:
  void SetUp() override {
    BK_REQUIRE(upnp_testing::isolated(), "no network namespace of the test's own could be made (needs root)");
    ASSERT_EQ(tarnu_register(tarnu_backend_upnp()), 0) << tarnu_last_error();
    const std::string sox = bk_testing::find_program("sox");
    BK_REQUIRE(!sox.empty(), "sox is not installed");
    media_ = media_dir_.folder("media");
    for (size_t i = 0; i < k_tracks.size(); ++i) {
      track t = k_tracks[i];
      t.file += GetParam().flac && i % 2 == 0 ? ".flac" : ".ogg";
      ASSERT_TRUE(upnp_testing::make_track(media_, t, sox)) << t.file;
      files_.push_back(t);
    }
    // Without ffmpeg (allowed outside CI only) the videos are left out and
    // their test skips.
    const std::string ffmpeg = bk_testing::find_program("ffmpeg");
    if (bk_testing::in_ci()) {
      BK_REQUIRE(!ffmpeg.empty(), "ffmpeg is not installed");
    }
    videos_ = !ffmpeg.empty();
    for (size_t i = 0; videos_ && i < k_clips.size(); ++i)
      ASSERT_TRUE(upnp_testing::make_clip(media_, k_clips[i], ffmpeg)) << k_clips[i].file;
    BK_REQUIRE(!bk_testing::find_program(GetParam().program).empty(), "the server is not installed");
    server_ = GetParam().make();
    ASSERT_TRUE(server_->prepare_network());
    // Before any server starts: loopback, and for gerbera its one link
    // without a peer, nothing else.
    ASSERT_EQ(upnp_testing::interfaces(), server_->network());
    ASSERT_TRUE(server_->start(media_)) << server_->log();
    config_ = upnp_testing::device_config(server_->url());
    all_ = GetParam().all;
    ASSERT_EQ(upnp_testing::wait_for_entries(config_, all_.c_str(), static_cast<int>(k_tracks.size()),
                                             bk_testing::bound_ms(30000)),
              static_cast<int>(k_tracks.size()))
        << server_->log();
    if (videos_) {
      ASSERT_EQ(upnp_testing::wait_for_entries(config_, GetParam().videos, static_cast<int>(k_clips.size()),
                                               bk_testing::bound_ms(30000)),
                static_cast<int>(k_clips.size()))
          << server_->log();
    }
  }
  void TearDown() override { tarnu_reset(); }

  long long file_size(const std::string &file) const {
    struct stat st;
    return stat((media_ + "/" + file).c_str(), &st) == 0 ? st.st_size : -1;
  }

  bk_testing::temp_dir media_dir_;
  std::string media_;
  std::vector<track> files_;
  std::unique_ptr<upnp_testing::media_server> server_;
  std::string config_;
  std::string all_;
  bool videos_ = false;
};

struct seen {
  std::string name, title, id, path;
  int year;
  long long size;
};

std::vector<seen> list_all(const char *path, int page) {
  std::vector<seen> out;
  tarnu_set_page_size(page);
  if (tarnu_list_all(path) != 0) return out;
  for (int i = 0; i < tarnu_count(); ++i) {
    const tarnu_item *it = tarnu_item_at(i);
    seen s;
    s.name = tarnu_item_name(it);
    s.path = tarnu_item_path(it);
    s.title = tarnu_item_has(it, F_TITLE) ? tarnu_item_title(it) : "";
    s.id = tarnu_item_has(it, F_ID) ? tarnu_item_backend_id(it) : "";
    s.year = tarnu_item_has(it, F_YEAR) ? tarnu_item_year(it) : 0;
    s.size = tarnu_item_has(it, F_SIZE) ? tarnu_item_size(it) : -1;
    out.push_back(s);
  }
  return out;
}

// While the server runs the namespace still holds what it held before.
TEST_P(MediaServer, RunsInANamespaceOfItsOwn) { EXPECT_EQ(upnp_testing::interfaces(), server_->network()); }

// Every track once, under its title (the second "Beta" as "Beta (2)", the
// "/" escaped), with the title, year and size its file carries, the same
// at every page size.
TEST_P(MediaServer, ListingCarriesTheFilesMetadata) {
  ASSERT_EQ(tarnu_open("upnp", config_.c_str()), 0) << tarnu_last_error();
  const std::vector<seen> whole = list_all(all_.c_str(), 1000);
  ASSERT_EQ(whole.size(), k_tracks.size()) << tarnu_last_error();
  std::set<std::string> names, ids;
  std::multimap<std::string, std::pair<int, long long>> got; // title -> (year, size)
  for (const seen &s : whole) {
    names.insert(s.name);
    ids.insert(s.id);
    EXPECT_FALSE(s.id.empty()) << s.name;
    EXPECT_EQ(s.path, all_ + "/" + s.name);
    got.emplace(s.title, std::make_pair(s.year, s.size));
  }
  EXPECT_EQ(names, (std::set<std::string>{"Alpha Song", "Beta", "Beta (2)", "AC%2FDC Live", "Überraschung"}));
  EXPECT_EQ(ids.size(), k_tracks.size());
  std::multimap<std::string, std::pair<int, long long>> want;
  for (const track &t : files_)
    want.emplace(t.title, std::make_pair(t.date.empty() ? 0 : std::stoi(t.date.substr(0, 4)), file_size(t.file)));
  for (const auto &w : want) {
    bool found = false;
    for (auto r = got.equal_range(w.first); r.first != r.second; ++r.first) found |= r.first->second == w.second;
    EXPECT_TRUE(found) << w.first << " year " << w.second.first << " size " << w.second.second;
  }
  for (int page : {1, 2, 3}) {
    const std::vector<seen> paged = list_all(all_.c_str(), page);
    ASSERT_EQ(paged.size(), whole.size()) << "page " << page;
    for (size_t i = 0; i < paged.size(); ++i) {
      EXPECT_EQ(paged[i].name, whole[i].name) << "page " << page;
      EXPECT_EQ(paged[i].id, whole[i].id) << "page " << page;
    }
  }
}

// Every video once in the server's container of videos (the tracks'
// container holds none: the listing test counts it), named by its title,
// with the title and year the server reads from it (see k_kinds) and its
// file's size.
TEST_P(MediaServer, VideosCarryTheirTitlesAndYears) {
  if (!videos_) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_EQ(tarnu_open("upnp", config_.c_str()), 0) << tarnu_last_error();
  const std::string videos = GetParam().videos;
  std::map<std::string, std::pair<int, long long>> got, want; // title -> (year, size)
  for (const seen &s : list_all(videos.c_str(), 1000)) {
    EXPECT_EQ(s.name, s.title);
    EXPECT_EQ(s.path, videos + "/" + s.name);
    EXPECT_FALSE(s.id.empty()) << s.name;
    got[s.title] = std::make_pair(s.year, s.size);
  }
  for (size_t i = 0; i < k_clips.size(); ++i)
    want[GetParam().clips[i].title] = std::make_pair(GetParam().clips[i].year, file_size(k_clips[i].file));
  EXPECT_EQ(got, want);
}

TEST_P(MediaServer, Conformance) {
  EXPECT_EQ(bk_testing::conformance_failures("upnp", config_.c_str()), "");
  EXPECT_EQ(bk_testing::conformance_failures("upnp", config_.c_str(), all_.c_str()), "");
}

// A fresh open finds a deep path by walking from the root by names, and
// says of it what the listing says; the locator is the server's own URL of
// the file, and a read gets the file's bytes.
TEST_P(MediaServer, StatLocatorAndReadOfADeepPath) {
  ASSERT_EQ(tarnu_open("upnp", config_.c_str()), 0) << tarnu_last_error();
  const std::vector<seen> whole = list_all(all_.c_str(), 1000);
  ASSERT_EQ(whole.size(), k_tracks.size());
  tarnu_close();
  ASSERT_EQ(tarnu_open("upnp", config_.c_str()), 0) << tarnu_last_error();
  for (const seen &s : whole) {
    tarnu_item it;
    ASSERT_EQ(tarnu_get(s.path.c_str(), &it), 0) << s.path << ": " << tarnu_last_error();
    const tarnu_item *g = tarnu_got();
    EXPECT_STREQ(tarnu_item_name(g), s.name.c_str());
    EXPECT_EQ(tarnu_item_backend_id(g), s.id);
    EXPECT_EQ(tarnu_item_has(g, F_SIZE) ? tarnu_item_size(g) : -1, s.size);
    EXPECT_EQ(tarnu_item_has(g, F_YEAR) ? tarnu_item_year(g) : 0, s.year);
    const char *loc = tarnu_locator(s.path.c_str());
    ASSERT_NE(loc, nullptr) << tarnu_last_error();
    EXPECT_EQ(std::string(loc).rfind(server_->origin(), 0), 0u) << loc;
  }
  // The bytes of one file, whole and from the middle.
  std::string want = bk_testing::read_text(media_ + "/" + files_[0].file);
  ASSERT_FALSE(want.empty());
  std::string buf(want.size() + 100, '\0');
  uint64_t got = 0;
  ASSERT_EQ(tarnu_read((all_ + "/Alpha Song").c_str(), 0, &buf[0], buf.size(), &got), 0)
      << tarnu_last_error();
  EXPECT_TRUE(buf.substr(0, got) == want) << got << " bytes of " << want.size();
  ASSERT_EQ(tarnu_read((all_ + "/Alpha Song").c_str(), 100, &buf[0], 50, &got), 0);
  EXPECT_TRUE(buf.substr(0, got) == want.substr(100, 50)) << got;
  ASSERT_EQ(tarnu_read((all_ + "/Alpha Song").c_str(), want.size(), &buf[0], 10, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(tarnu_read(all_.c_str(), 0, &buf[0], 10, &got), TARNU_INVALID_ARG);
  // Names that are not there, also below a file.
  tarnu_item it;
  EXPECT_EQ(tarnu_get((all_ + "/Beta (3)").c_str(), &it), TARNU_NOT_FOUND);
  EXPECT_EQ(tarnu_get((all_ + "/Beta/x").c_str(), &it), TARNU_NOT_FOUND);
  EXPECT_EQ(tarnu_get("/Nothing/here", &it), TARNU_NOT_FOUND);
  EXPECT_EQ(tarnu_list((all_ + "/Beta").c_str()), TARNU_INVALID_ARG);
}

// Opening needs a device description: a missing one and a page that is
// none both fail the open with a message naming the URL.
TEST_P(MediaServer, OpenNeedsADeviceDescription) {
  const std::string base = server_->origin();
  EXPECT_EQ(tarnu_open("upnp", upnp_testing::device_config(base + "nothing.xml").c_str()), TARNU_NOT_FOUND);
  EXPECT_NE(std::string(tarnu_last_error()).find("nothing.xml"), std::string::npos) << tarnu_last_error();
  EXPECT_NE(tarnu_open("upnp", upnp_testing::device_config(base).c_str()), 0);
  EXPECT_EQ(tarnu_open("upnp", upnp_testing::device_config("http://u:p@127.0.0.1:1/d.xml").c_str()),
            TARNU_BAD_CONFIG);
  EXPECT_EQ(std::string(tarnu_last_error()).find("u:p"), std::string::npos) << tarnu_last_error();
  EXPECT_EQ(tarnu_open("upnp", "{\"url\":\"http://127.0.0.1:1/\",\"bogus\":1}"), TARNU_BAD_CONFIG);
}

// tarnu --backend upnp:URL shows the titles and years, and its conformance
// run holds.
TEST_P(MediaServer, TheCommandShowsTitlesAndYears) {
  const std::string backend = "upnp:" + server_->url();
  int status = 0;
  const std::string out = bk_testing::run_capture({TARNU_EXE, "--backend", backend, "ls", all_}, &status);
  EXPECT_EQ(status, 0) << out;
  for (const char *want : {"Alpha Song", "1999", "Beta (2)", "2010", "AC%2FDC Live", "1985"})
    EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
  const std::string report = bk_testing::run_capture({TARNU_EXE, "--backend", backend, "conform"}, &status);
  EXPECT_EQ(status, 0) << report;
}

INSTANTIATE_TEST_SUITE_P(Servers, MediaServer, ::testing::ValuesIn(k_kinds),
                         [](const ::testing::TestParamInfo<server_kind> &i) { return std::string(i.param.name); });

} // namespace
