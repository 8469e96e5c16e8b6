// SPDX-License-Identifier: MIT
// Reading members of archives the tests build with the real tools: every
// file's bytes equal the file it was made from (whole, in calls of several
// sizes, and in random ranges), every listed file reads to its listed size,
// reads in order keep the member's decoder while a read backwards starts
// the member again, and the refusals (folders, missing members, encrypted
// data, a raised cancel flag).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "backend_testing.h"
#include "read_testing.h"
#include "server.h"
#include "tarnu.h"
#include "tarnu_backend_archive.h"

using bk_testing::temp_dir;

namespace {

std::string config_for(const std::string &file) { return "{\"file\":" + bk_testing::json_quote(file) + "}"; }

int sh(const std::string &cmd) {
  int status = 0;
  bk_testing::run_capture({"bash", "-c", cmd}, &status);
  return status;
}

std::string quote(const std::string &s) { return "'" + s + "'"; }

// The files of the source folder by the paths the archives show them at.
const std::map<std::string, std::string> &expected() {
  static const std::map<std::string, std::string> files = {
      {"/empty.bin", ""},
      {"/odd size.bin", bk_testing::random_bytes((1u << 20) + 17, 1)}, // not a multiple of any read size
      {"/sub/deep/x.bin", bk_testing::random_bytes(70000, 2)},
      {"/a%2541.txt", "q"}, // "a%41.txt", shown escaped
      {"/c.txt", "hello\n"},
      {"/hard.txt", "hello\n"}, // a hard link to c.txt
  };
  return files;
}

// The source folder, written once.
const std::string &source_folder() {
  static temp_dir tmp;
  static bool made = false;
  if (!made) {
    for (const auto &f : expected()) {
      if (f.first == "/hard.txt") continue;
      const std::string name = f.first == "/a%2541.txt" ? "/a%41.txt" : f.first;
      tmp.file("src" + name, f.second);
    }
    link((tmp.path() + "/src/c.txt").c_str(), (tmp.path() + "/src/hard.txt").c_str());
    made = true;
  }
  static const std::string path = tmp.path() + "/src";
  return path;
}

struct format_case {
  const char *name;
  const char *tool;
  const char *command; // run in the source folder; ARCHIVE is the output
};

const format_case k_formats[] = {
    {"zip_deflated", "zip", "zip -qry ARCHIVE ."},
    {"zip_stored", "zip", "zip -qry0 ARCHIVE ."},
    {"zip64", "zip", "zip -qry -fz ARCHIVE ."},
    {"zip_streamed", "zip", "zip -qr - . | cat > ARCHIVE"}, // sizes after the data
    {"tar", "tar", "tar cf ARCHIVE ."},
    {"tar_gz", "tar", "tar czf ARCHIVE ."},
    {"tar_xz", "xz", "tar cJf ARCHIVE ."},
    {"tar_zstd", "zstd", "tar --zstd -cf ARCHIVE ."},
    {"seven_zip", "7z", "7z a -bd -y ARCHIVE . >/dev/null"},
    {"iso", "xorriso", "xorriso -as mkisofs -quiet -R -J -o ARCHIVE . 2>/dev/null"},
    {"cpio_newc", "cpio", "find . | cpio --quiet -o -H newc > ARCHIVE"},
};

class ArchiveRead : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_archive()), 0) << tarnu_last_error();
  }
  void TearDown() override { tarnu_reset(); }

  // Builds the archive of the source folder; "" when it could not be.
  std::string build(const format_case &f) {
    const std::string file = tmp.path() + "/" + f.name + ".archive";
    std::string cmd = f.command;
    cmd.replace(cmd.find("ARCHIVE"), 7, quote(file));
    if (sh("cd " + quote(source_folder()) + " && " + cmd) != 0) return "";
    return file;
  }

  temp_dir tmp;
};

class ArchiveReadFormats : public ArchiveRead, public ::testing::WithParamInterface<format_case> {};

// Every file under folder with its listed size.
void files_under(const std::string &folder, std::vector<std::pair<std::string, long long>> *out) {
  ASSERT_EQ(tarnu_list_all(folder.c_str()), 0) << tarnu_last_error();
  std::vector<std::string> folders;
  for (int i = 0; i < tarnu_count(); ++i) {
    const tarnu_item *it = tarnu_item_at(i);
    if (tarnu_item_is_folder(it)) {
      folders.push_back(tarnu_item_path(it));
    } else {
      out->push_back({tarnu_item_path(it), tarnu_item_size(it)});
    }
  }
  for (const std::string &f : folders) files_under(f, out);
}

TEST_P(ArchiveReadFormats, MembersEqualTheFilesTheyWereMadeFrom) {
  const format_case &f = GetParam();
  BK_REQUIRE(!bk_testing::find_program(f.tool).empty(), std::string("no ") + f.tool);
  const std::string file = build(f);
  ASSERT_FALSE(file.empty()) << f.command;
  ASSERT_EQ(tarnu_open("archive", config_for(file).c_str()), 0) << tarnu_last_error();
  for (const auto &e : expected()) {
    for (size_t chunk : {size_t(4096), size_t(1) << 20, size_t(3) << 20})
      EXPECT_TRUE(bk_testing::read_whole(e.first, chunk) == e.second) << e.first << " in calls of " << chunk;
    EXPECT_EQ(bk_testing::check_random_ranges(e.first, e.second, 11, 40), "");
  }
  std::vector<std::pair<std::string, long long>> files;
  files_under("/", &files);
  EXPECT_EQ(files.size(), expected().size());
  for (const auto &p : files)
    EXPECT_EQ(static_cast<long long>(bk_testing::read_whole(p.first, 1u << 16).size()), p.second) << p.first;
}

void PrintTo(const format_case &f, std::ostream *os) { *os << f.name; }

INSTANTIATE_TEST_SUITE_P(Formats, ArchiveReadFormats, ::testing::ValuesIn(k_formats),
                         [](const ::testing::TestParamInfo<format_case> &i) { return std::string(i.param.name); });

// Overwrites the first n bytes of the file (the archive's start, which a
// member's decoder kept open no longer needs).
void damage_start(const std::string &file, size_t n) {
  const int fd = open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string junk(n, '\x5a');
  ASSERT_EQ(pwrite(fd, junk.data(), n, 0), static_cast<ssize_t>(n));
  close(fd);
}

TEST_F(ArchiveRead, ReadsInOrderKeepTheDecoderAndABackwardReadStartsAgain) {
  BK_REQUIRE(!bk_testing::find_program("zip").empty(), "no zip");
  const std::string &data = expected().at("/odd size.bin");
  // The member first in the file, so that damaging the file's start hits
  // its own header (zip) or the compressed stream's (tar.gz).
  for (const char *cmd : {"zip -q ARCHIVE 'odd size.bin'", "tar czf ARCHIVE 'odd size.bin'"}) {
    const std::string file = build({"ordered", "zip", cmd});
    ASSERT_FALSE(file.empty()) << cmd;
    ASSERT_EQ(tarnu_open("archive", config_for(file).c_str()), 0) << tarnu_last_error();
    std::string fault;
    EXPECT_TRUE(bk_testing::read_range("/odd size.bin", 0, 1000, &fault) == data.substr(0, 1000)) << fault;
    damage_start(file, 64);
    // Going on, and skipping ahead, needs nothing before the decoder's place.
    EXPECT_TRUE(bk_testing::read_range("/odd size.bin", 1000, 5000, &fault) == data.substr(1000, 5000)) << fault;
    EXPECT_TRUE(bk_testing::read_range("/odd size.bin", 500000, 100, &fault) == data.substr(500000, 100)) << fault;
    EXPECT_EQ(fault, "") << cmd;
    // A step back starts the member again, from the damaged start.
    uint64_t got = 0;
    char buf[16];
    EXPECT_EQ(tarnu_read("/odd size.bin", 10, buf, sizeof buf, &got), TARNU_TRANSPORT) << cmd;
    tarnu_close();
  }
}

TEST_F(ArchiveRead, RefusalsAndCancel) {
  BK_REQUIRE(!bk_testing::find_program("7z").empty(), "no 7z");
  const std::string src = quote(source_folder());
  ASSERT_EQ(sh("cd " + src + " && 7z a -tzip -mem=AES256 -pX -bd -y " + quote(tmp.path() + "/aes.zip") +
               " c.txt >/dev/null && 7z a -tzip -mm=Copy -pX -bd -y " + quote(tmp.path() + "/zipcrypto.zip") +
               " c.txt >/dev/null && 7z a -pX -bd -y " + quote(tmp.path() + "/enc.7z") + " c.txt >/dev/null && " +
               "tar cJf " + quote(tmp.path() + "/t.txz") + " ."),
            0);
  char buf[64];
  for (const char *name : {"aes.zip", "zipcrypto.zip", "enc.7z"}) {
    ASSERT_EQ(tarnu_open("archive", config_for(tmp.path() + "/" + name).c_str()), 0) << tarnu_last_error();
    uint64_t got = 0;
    EXPECT_EQ(tarnu_read("/c.txt", 0, buf, sizeof buf, &got), TARNU_ACCESS) << name << ": " << tarnu_last_error();
    EXPECT_STREQ(tarnu_last_error(), "archive: read '/c.txt': the member is encrypted") << name;
  }
  ASSERT_EQ(tarnu_open("archive", config_for(tmp.path() + "/t.txz").c_str()), 0) << tarnu_last_error();
  const struct {
    const char *path;
    int code;
  } cases[] = {
      {"/", TARNU_INVALID_ARG},
      {"/sub", TARNU_INVALID_ARG},
      {"/nothing", TARNU_NOT_FOUND},
      {"/c.txt/", TARNU_NOT_FOUND},
      {"/c.txt/x", TARNU_NOT_FOUND},
      {"/sub/../c.txt", TARNU_INVALID_ARG},
  };
  for (const auto &c : cases) {
    uint64_t got = 0;
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(tarnu_read(c.path, 0, buf, sizeof buf, &got), c.code) << c.path << ": " << tarnu_last_error();
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'Z')) << c.path;
  }
  // A raised flag stops the read, also of a member whose decoder is kept.
  const tarnu_backend *b = tarnu_backend_archive();
  volatile int cancel = 0;
  tarnu_read_request req = {sizeof req, "/odd size.bin", 0, buf, sizeof buf, 0, &cancel};
  ASSERT_EQ(b->read(b->ctx, &req), 0);
  cancel = 1;
  req.offset = 600000;
  req.got = 0;
  EXPECT_EQ(b->read(b->ctx, &req), TARNU_CANCELLED);
  cancel = 0;
  EXPECT_EQ(b->read(b->ctx, &req), 0);
  EXPECT_EQ(std::string(buf, sizeof buf), expected().at("/odd size.bin").substr(600000, sizeof buf));
}

} // namespace
