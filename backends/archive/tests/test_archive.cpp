// SPDX-License-Identifier: MIT
// The archive backend over archives the tests build with the real tools
// and with Python's writers (for the names tools refuse to write): every
// conformance assertion held, every listing equal to an independent model
// of the same archive, hostile names, damaged archives, limits, character
// sets, and the command (cancelling the table read: test_archive_large.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend_testing.h"
#include "read_testing.h"
#include "server.h"
#include "tarnu.h"
#include "tarnu_backend_archive.h"

using bk_testing::temp_dir;

namespace {

std::string config_for(const std::string &file, const std::string &extra = "") {
  return "{\"file\":" + bk_testing::json_quote(file) + extra + "}";
}

// Runs a shell command line; its exit status.
int sh(const std::string &cmd) {
  int status = 0;
  bk_testing::run_capture({"bash", "-c", cmd}, &status);
  return status;
}

std::string quote(const std::string &s) { return "'" + s + "'"; }

// The model of an archive (archive_model.py reading it, or the folder it
// was built from where Python has no reader for the format).
std::vector<bk_testing::model_folder> model_of(const std::string &kind, const std::string &file) {
  if (kind == "folder") return bk_testing::local_tree_model(file);
  if (kind == "folder-links") return bk_testing::local_tree_model(file, {"--follow-links"});
  int status;
  const std::string json = bk_testing::run_capture({"python3", ARCHIVE_MODEL, kind, file}, &status);
  std::vector<bk_testing::model_folder> model;
  std::string error;
  if (status != 0 || !bk_testing::parse_model(json, &model, &error)) model.clear();
  return model;
}

// A Python program writing hostile archives, run with the output folder as
// its argument.
const char *const k_hostile_py = R"PY(
import io, sys, tarfile, zipfile, warnings
warnings.simplefilter("ignore")
out = sys.argv[1]

def zadd(z, name, data=b"", folder=False):
    info = zipfile.ZipInfo(name)
    if folder:
        info.external_attr = 0o40755 << 16 | 0x10
    else:
        info.external_attr = 0o100644 << 16
    z.writestr(info, data)

with zipfile.ZipFile(out + "/hostile.zip", "w") as z:
    zadd(z, "../evil", b"e")
    zadd(z, "/etc/passwd", b"pw")
    zadd(z, "./dot/x", b"x")
    zadd(z, "a//b///c", b"ccc")
    zadd(z, "dup.txt", b"1")
    zadd(z, "dup.txt", b"22")
    zadd(z, "k/", folder=True)
    zadd(z, "k", b"kkkk")
    zadd(z, "m", b"m")
    zadd(z, "m/", folder=True)
    zadd(z, "n", b"n")
    zadd(z, "n/o", b"oo")
    zadd(z, "x/../y", b"y")
    zadd(z, "%41.txt", b"p")
    zadd(z, "cp437-Q.txt", b"q")
    # Flagged UTF-8 (zipfile sets the flag for them), made invalid below.
    zadd(z, "\u00e9A/sub/x.txt", b"x")
    zadd(z, "\u00e9B.txt", b"bb")
    zadd(z, "nulXa", b"a")
    zadd(z, "nulXb", b"bb")
    zadd(z, "sized.txt", b"12345")
    sized_at = z.getinfo("sized.txt").header_offset
data = bytearray(open(out + "/hostile.zip", "rb").read())
# The local header claims another size than the central directory.
data[sized_at + 22:sized_at + 26] = (99).to_bytes(4, "little")
data = bytes(data)
# A name without the UTF-8 flag that is not UTF-8: 0x81 is u-umlaut in CP437.
data = data.replace(b"cp437-Q.txt", b"cp437-\x81.txt")
data = data.replace(b"\xc3\xa9", b"\xff\xfe").replace(b"nulX", b"nul\x00")
open(out + "/hostile.zip", "wb").write(data)

def tadd(t, name, data=b"", kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.mtime = 1700000000
    if kind == tarfile.REGTYPE:
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    else:
        t.addfile(info)

with tarfile.open(out + "/hostile.tar", "w", format=tarfile.GNU_FORMAT,
                  encoding="utf-8", errors="surrogateescape") as t:
    tadd(t, "../evil", b"e")
    tadd(t, "/etc/passwd", b"pw")
    tadd(t, "./dot/x", b"x")
    tadd(t, "dup.txt", b"1")
    tadd(t, "dup.txt", b"22")
    tadd(t, "k", kind=tarfile.DIRTYPE)
    tadd(t, "k", b"kkkk")
    tadd(t, "bad\udcffname", b"bad")
    tadd(t, "caf\udce9", b"latin1")
    tadd(t, "sym", kind=tarfile.SYMTYPE, link="dot/x")
    tadd(t, "hl", kind=tarfile.LNKTYPE, link="./dot/x")
    tadd(t, "hl-missing", kind=tarfile.LNKTYPE, link="nothing")
    tadd(t, "long/" + "n" * 300, b"long")
    tadd(t, "x/../y", b"y")
    tadd(t, "fifo", kind=tarfile.FIFOTYPE)

# Names at and just past the path limit (4096 bytes shown).
for name, extra in (("limit-ok.tar", 75), ("limit-over.tar", 76)):
    with tarfile.open(out + "/" + name, "w", format=tarfile.PAX_FORMAT) as t:
        tadd(t, "/".join(["d" * 200] * 20) + "/" + "f" * extra, b"z")

# Hard links each naming the next one, the last naming a file: 8 and 9 deep.
for depth in (8, 9):
    with tarfile.open(out + "/links-%d.tar" % depth, "w", format=tarfile.GNU_FORMAT) as t:
        for i in range(1, depth + 1):
            tadd(t, "l%d" % i, kind=tarfile.LNKTYPE, link="l%d" % (i + 1) if i < depth else "file")
        tadd(t, "file", b"data")

# A zip whose second member's record claims more stored bytes than the file
# holds, between two readable members (one stored, one deflated).
with zipfile.ZipFile(out + "/past-end.zip", "w") as z:
    z.writestr("a.txt", b"hello", zipfile.ZIP_STORED)
    z.writestr("b.txt", b"world", zipfile.ZIP_STORED)
    z.writestr("c.txt", b"deflated " * 20, zipfile.ZIP_DEFLATED)
data = bytearray(open(out + "/past-end.zip", "rb").read())
records = [i for i in range(len(data) - 3) if data[i:i + 4] == b"PK\x01\x02"]
data[records[1] + 20:records[1] + 24] = (0xFFFFFF).to_bytes(4, "little")
open(out + "/past-end.zip", "wb").write(bytes(data))

# The same limit in a zip, whose table is read from its central directory:
# a member within it, then one at it or past it.
for name, extra in (("limit-ok.zip", 75), ("limit-over.zip", 76)):
    with zipfile.ZipFile(out + "/" + name, "w") as z:
        zadd(z, "first", b"1")
        zadd(z, "/".join(["d" * 200] * 20) + "/" + "f" * extra, b"z")

# The same limit counted in shown bytes (a byte that is not UTF-8 shows as
# three), for a folder's first member and for a later one, which the tree
# adds by a path of its own: the folder's part 3718 bytes shown (3517 raw),
# then a last name of 377 bytes shown (4096 in all) or 378.
folder = "\udcfe" * 100 + "/" + "/".join(["d" * 200] * 17)
for name, first in (("first", []), ("later", ["first"])):
    for verdict, last in (("ok", "ab"), ("over", "abc")):
        with tarfile.open(out + "/limit-%s-%s.tar" % (name, verdict), "w", format=tarfile.GNU_FORMAT,
                          encoding="utf-8", errors="surrogateescape") as t:
            for member in first + ["\udcff" * 125 + last]:
                tadd(t, folder + "/" + member, b"z")

# A zip behind a program stub, which the archive library reads: one name
# flagged UTF-8 that is not.
with zipfile.ZipFile(out + "/plain.zip", "w") as z:
    zadd(z, "\u00e9A/x.txt", b"x")
    zadd(z, "ok.txt", b"ok")
data = open(out + "/plain.zip", "rb").read().replace(b"\xc3\xa9", b"\xff\xfe")
open(out + "/stub.zip", "wb").write(b"MZ" + bytes(200) + data)

# Names in CP1251 and Latin-1, which carry no encoding of their own.
with zipfile.ZipFile(out + "/cp1251.zip", "w") as z:
    zadd(z, "PRIVET.txt", b"hi")
data = open(out + "/cp1251.zip", "rb").read().replace(b"PRIVET", "Привет".encode("cp1251"))
open(out + "/cp1251.zip", "wb").write(data)
)PY";

// The archives of the suite, built once.
class Archives {
 public:
  static Archives &get() {
    static Archives a;
    return a;
  }
  std::string src() const { return tmp.path() + "/src"; }
  std::string path(const std::string &name) const { return tmp.path() + "/" + name; }
  bool python_ok = false;
  temp_dir tmp;

 private:
  Archives() {
    // What a user's folder holds: nested folders, an empty one, spaces,
    // letters beyond ASCII, "%" and escapes, a hard link, symbolic links
    // (one to a folder inside, one out of the archive) and a larger file whose data a listing must not need.
    tmp.file("src/a/b/c.txt", "hello\n");
    tmp.file("src/a/one two.txt", "12\n");
    tmp.folder("src/empty");
    tmp.file("src/\xc3\x9c" "berraschung.md", "u\n");
    tmp.file("src/100%.txt", "p");
    tmp.file("src/a%41.txt", "q");
    tmp.file("src/deep/x/y/z/leaf.bin", std::string(5000, 'L'));
    tmp.file("src/big.txt", std::string(300000, 'B'));
    link((src() + "/a/b/c.txt").c_str(), (src() + "/hard.txt").c_str());
    symlink("a", (src() + "/link-to-a").c_str());
    // A link out of the archive, absolute, whose target the model of the
    // folder cannot follow either.
    symlink("/nonexistent-tarnu-target/passwd", (src() + "/a/outside").c_str());
    const std::string hostile = tmp.path() + "/hostile.py";
    tmp.file("hostile.py", k_hostile_py);
    python_ok = sh("python3 " + quote(hostile) + " " + quote(tmp.path())) == 0;
  }
};

struct format_case {
  const char *name;
  const char *tool;    // the program the archive is built with
  const char *command; // run in the source folder; ARCHIVE is the output
  const char *model;   // archive_model.py kind, or "folder"
};

const format_case k_formats[] = {
    {"zip_deflated", "zip", "zip -qry ARCHIVE .", "zip"},
    {"zip_stored", "zip", "zip -qry0 ARCHIVE .", "zip"},
    {"zip64", "zip", "zip -qry -fz ARCHIVE .", "zip"},
    {"tar", "tar", "tar cf ARCHIVE .", "tar"},
    {"tar_gz", "tar", "tar czf ARCHIVE .", "tar"},
    {"tar_bz2", "bzip2", "tar cjf ARCHIVE .", "tar"},
    {"tar_xz", "xz", "tar cJf ARCHIVE .", "tar"},
    {"tar_zstd", "zstd", "tar --zstd -cf ARCHIVE .", "tar-zstd"},
    {"seven_zip", "7z", "7z a -snl -bd -y ARCHIVE . >/dev/null", "folder-links"},
    {"iso_rock_ridge_joliet", "xorriso", "xorriso -as mkisofs -quiet -R -J -o ARCHIVE . 2>/dev/null",
     "folder-links"},
    {"iso_joliet", "xorriso", "xorriso -as mkisofs -quiet -J -o ARCHIVE . 2>/dev/null", "folder-links"},
    {"cpio_newc", "cpio", "find . | cpio --quiet -o -H newc > ARCHIVE", "cpio"},
    {"hostile_zip", "python3", nullptr, "zip"},
    {"hostile_tar", "python3", nullptr, "tar"},
};

class ArchiveBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_archive()), 0) << tarnu_last_error();
  }
  void TearDown() override { tarnu_reset(); }
};

class ArchiveFormats : public ArchiveBackend, public ::testing::WithParamInterface<format_case> {};

TEST_P(ArchiveFormats, ConformanceHoldsAndListingsEqualTheModel) {
  const format_case &f = GetParam();
  Archives &a = Archives::get();
  BK_REQUIRE(!bk_testing::find_program(f.tool).empty(), std::string("no ") + f.tool);
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  std::string file;
  if (f.command) {
    file = a.path(std::string(f.name) + ".archive");
    std::string cmd = f.command;
    cmd.replace(cmd.find("ARCHIVE"), 7, quote(file));
    ASSERT_EQ(sh("cd " + quote(a.src()) + " && rm -f " + quote(file) + " && " + cmd), 0) << cmd;
  } else {
    ASSERT_TRUE(a.python_ok) << "the hostile archives could not be written";
    file = a.path(std::string(f.name).substr(strlen("hostile_")) == "zip" ? "hostile.zip" : "hostile.tar");
  }
  const std::string config = config_for(file);
  EXPECT_EQ(bk_testing::conformance_failures("archive", config.c_str()), "");
  const auto model = model_of(f.model, std::string(f.model).rfind("folder", 0) == 0 ? a.src() : file);
  ASSERT_FALSE(model.empty());
  ASSERT_EQ(tarnu_open("archive", config.c_str()), 0) << tarnu_last_error();
  for (int page : {1, 3, 256}) EXPECT_EQ(bk_testing::compare_with_model(model, page), "") << "page size " << page;
}

void PrintTo(const format_case &f, std::ostream *os) { *os << f.name; }

INSTANTIATE_TEST_SUITE_P(Formats, ArchiveFormats, ::testing::ValuesIn(k_formats),
                         [](const ::testing::TestParamInfo<format_case> &i) { return std::string(i.param.name); });

struct lookup {
  const char *path;
  int code;        // of stat
  long long size;  // of a file, or -1 for a folder
};

void check_lookups(const std::vector<lookup> &cases) {
  for (const lookup &c : cases) {
    tarnu_item out = {};
    EXPECT_EQ(tarnu_get(c.path, &out), c.code) << "stat " << c.path << ": " << tarnu_last_error();
    if (c.code != 0) continue;
    std::string canon = c.path;
    while (canon.size() > 1 && canon.back() == '/') canon.pop_back();
    EXPECT_EQ(out.path, canon);
    if (c.size < 0) {
      EXPECT_EQ(out.is_folder, 1) << c.path;
    } else {
      EXPECT_EQ(out.is_folder, 0) << c.path;
      EXPECT_EQ(out.size, c.size) << c.path;
    }
  }
}

TEST_F(ArchiveBackend, HostileZipNamesAreNormalised) {
  Archives &a = Archives::get();
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  ASSERT_TRUE(a.python_ok);
  ASSERT_EQ(tarnu_open("archive", config_for(a.path("hostile.zip")).c_str()), 0) << tarnu_last_error();
  check_lookups({
      {"/evil", TARNU_NOT_FOUND, 0},   // "../evil" is left out
      {"/etc/passwd", 0, 2},           // the leading "/" is dropped
      {"/dot/x", 0, 1},                // so is "./"
      {"/a/b/c", 0, 3},                // empty segments collapse
      {"/a", 0, -1},                   // implied folders
      {"/dup.txt", 0, 2},              // the last duplicate wins
      {"/k", 0, 4},                    // folder "k/", then file "k": the file
      {"/m", 0, -1},                   // file "m", then folder "m/": the folder
      {"/n", 0, -1},                   // a file with members under it is a folder
      {"/n/o", 0, 2},
      {"/y", TARNU_NOT_FOUND, 0},      // "x/../y" is left out
      {"/x", TARNU_NOT_FOUND, 0},
      {"/%2541.txt", 0, 1},            // a valid name that looks escaped
      {"/%41.txt", TARNU_NOT_FOUND, 0},
      {"/cp437-\xc3\xbc.txt", 0, 1},   // not UTF-8, no UTF-8 flag: CP437
      {"/%FF%FEA", 0, -1},            // flagged UTF-8 but not: escaped bytes,
      {"/%FF%FEA/sub/x.txt", 0, 1},   // its subtree kept
      {"/%FF%FEB.txt", 0, 2},
      {"/nul%00a", 0, 1},             // a NUL inside: distinct names
      {"/nul%00b", 0, 2},
      {"/nul", TARNU_NOT_FOUND, 0},
      {"/sized.txt", 0, 5},           // the central directory's size
  });
  // The locator carries the NUL as the bytes it stands for.
  const char *loc = tarnu_locator("/nul%00a");
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  EXPECT_NE(strstr(loc, "/hostile.zip!/nul%00a"), nullptr) << loc;
}

// Names of the root folder's listing, in order.
std::vector<std::string> root_names() {
  std::vector<std::string> names;
  if (tarnu_list_all("/") != 0) return {"list failed: " + std::string(tarnu_last_error())};
  for (int i = 0; i < tarnu_count(); ++i) names.push_back(tarnu_item_name(tarnu_item_at(i)));
  return names;
}

TEST_F(ArchiveBackend, OneUnreadableMemberDoesNotHideTheArchive) {
  BK_REQUIRE(!bk_testing::find_program("7z").empty(), "no 7z");
  temp_dir tmp;
  tmp.file("src/a.txt", "a\n");
  tmp.file("src/c.txt", "c\n");
  ASSERT_EQ(symlink("a.txt", (tmp.path() + "/src/b-link").c_str()), 0);
  const std::string src = quote(tmp.path() + "/src");
  ASSERT_EQ(sh("cd " + src + " && 7z a -tzip -snl -mem=AES256 -pX -bd -y ../aes.zip . >/dev/null && "
               "7z a -pX -bd -y ../content.7z a.txt c.txt >/dev/null && "
               "7z a -snl -pX -bd -y ../link.7z . >/dev/null && "
               "7z a -pX -mhe=on -bd -y ../headers.7z a.txt >/dev/null && "
               "7z a -snl -pX -bd -y ../link-first.7z b-link c.txt >/dev/null"),
            0);
  const std::string stopped = "': the table could not be read past member 2 ('b-link'): ";
  struct {
    const char *file;
    std::vector<std::string> names;
    bool notice;
  } const cases[] = {
      {"aes.zip", {"a.txt", "c.txt"}, false},     // the encrypted link is left out like any link
      {"content.7z", {"a.txt", "c.txt"}, false},  // encrypted content, plain headers
      // The library reads a 7z link's target from its data and stops there
      // for good when that is encrypted: what came before is listed, and
      // the listing says where it stopped.
      {"link.7z", {"a.txt"}, true},
  };
  for (const auto &c : cases) {
    const std::string file = tmp.path() + "/" + c.file;
    ASSERT_EQ(tarnu_open("archive", config_for(file).c_str()), 0) << tarnu_last_error();
    EXPECT_EQ(root_names(), c.names) << c.file;
    EXPECT_EQ(tarnu_last_code(), 0);
    const std::string notice = tarnu_last_error();
    if (c.notice) {
      EXPECT_EQ(notice.rfind("archive: list '/': '" + file + stopped, 0), 0u) << notice;
      EXPECT_NE(notice.find("; only the members before it are shown"), std::string::npos) << notice;
    } else {
      EXPECT_EQ(notice, "") << c.file;
    }
  }
  // The notice goes with whichever call read the table, and with no later
  // one; a call that fails after reading it says its own failure.
  const std::string link7z = tmp.path() + "/link.7z";
  ASSERT_EQ(tarnu_open("archive", config_for(link7z).c_str()), 0);
  ASSERT_EQ(tarnu_get("/a.txt", nullptr), 0);
  EXPECT_EQ(std::string(tarnu_last_error()).rfind("archive: stat '/a.txt': '" + link7z + stopped, 0), 0u)
      << tarnu_last_error();
  EXPECT_EQ(root_names(), (std::vector<std::string>{"a.txt"}));
  EXPECT_STREQ(tarnu_last_error(), "");
  ASSERT_EQ(tarnu_get("/a.txt", nullptr), 0);
  EXPECT_STREQ(tarnu_last_error(), "");
  ASSERT_EQ(tarnu_open("archive", config_for(link7z).c_str()), 0);
  EXPECT_EQ(tarnu_get("/c.txt", nullptr), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "archive: stat '/c.txt': no such member");
  // The command prints it under the listing.
  int status;
  const std::string out = bk_testing::run_capture({TARNU_EXE, "--backend", "archive:" + link7z, "ls", "/"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("1 entry (archive: list '/': '" + link7z + stopped), std::string::npos) << out;
  // Encrypted headers: no table to read. A link first: the library stops
  // before any member, so there is no table to show either, and the
  // library's reason is the failure.
  ASSERT_EQ(tarnu_open("archive", config_for(tmp.path() + "/headers.7z").c_str()), 0);
  EXPECT_EQ(tarnu_list_all("/"), TARNU_TRANSPORT);
  const std::string first = tmp.path() + "/link-first.7z";
  ASSERT_EQ(tarnu_open("archive", config_for(first).c_str()), 0);
  EXPECT_EQ(tarnu_list_all("/"), TARNU_TRANSPORT);
  EXPECT_EQ(std::string(tarnu_last_error()).rfind("archive: list '/': reading '" + first + "': ", 0), 0u)
      << tarnu_last_error();
}

TEST_F(ArchiveBackend, HostileMembersReadByTheirShownNames) {
  Archives &a = Archives::get();
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  ASSERT_TRUE(a.python_ok);
  struct {
    const char *archive, *path, *data;
  } const cases[] = {
      {"hostile.zip", "/%FF%FEB.txt", "bb"},  // flagged UTF-8 but not
      {"hostile.zip", "/nul%00a", "a"},       // a NUL inside the name
      {"hostile.zip", "/nul%00b", "bb"},
      {"hostile.zip", "/sized.txt", "12345"}, // the directory's size, not the local header's
      {"hostile.zip", "/dup.txt", "22"},      // the last of two members wins
      {"hostile.zip", "/k", "kkkk"},
      {"hostile.tar", "/bad%FFname", "bad"},
      {"hostile.tar", "/caf%E9", "latin1"},
      {"hostile.tar", "/dup.txt", "22"},
      {"hostile.tar", "/hl", "x"},            // a hard link reads its file's data
      {"hostile.tar", "/k", "kkkk"},
      {"hostile.tar", "/etc/passwd", "pw"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(tarnu_open("archive", config_for(a.path(c.archive)).c_str()), 0) << tarnu_last_error();
    EXPECT_EQ(bk_testing::read_whole(c.path, 3), c.data) << c.archive << " " << c.path;
  }
}

// A member whose place cannot be found (its data would run past the end of
// the file) fails alone: the members read before and after it still read
// their own bytes, by pread (stored) and through a decoder (deflated).
TEST_F(ArchiveBackend, AMemberThatCannotBePlacedFailsAlone) {
  Archives &a = Archives::get();
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  ASSERT_TRUE(a.python_ok);
  ASSERT_EQ(tarnu_open("archive", config_for(a.path("past-end.zip")).c_str()), 0) << tarnu_last_error();
  std::string deflated;
  for (int i = 0; i < 20; ++i) deflated += "deflated ";
  for (const char *good : {"/a.txt", "/c.txt"}) {
    const std::string data = good[1] == 'a' ? "hello" : deflated;
    EXPECT_EQ(bk_testing::read_whole(good, 256), data) << good;
    char buf[16];
    uint64_t got = 0;
    EXPECT_EQ(tarnu_read("/b.txt", 0, buf, sizeof buf, &got), TARNU_TRANSPORT);
    EXPECT_NE(strstr(tarnu_last_error(), "a member's data runs past the end of the file"), nullptr)
        << tarnu_last_error();
    EXPECT_EQ(bk_testing::read_whole(good, 256), data) << good << " after the failed read";
  }
}

// A hard link may name a link that comes after it; such chains resolve up
// to 8 links deep, and a longer one loses its first link (left out, as a
// link to nothing is) while the rest read the file's data.
TEST_F(ArchiveBackend, HardLinkChainsResolveEightDeep) {
  Archives &a = Archives::get();
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  ASSERT_TRUE(a.python_ok);
  for (int depth : {8, 9}) {
    const std::string file = a.path("links-" + std::to_string(depth) + ".tar");
    ASSERT_EQ(tarnu_open("archive", config_for(file).c_str()), 0) << tarnu_last_error();
    ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
    EXPECT_EQ(tarnu_count(), 8 + 1) << depth; // the file and eight links
    EXPECT_EQ(tarnu_get("/l1", nullptr), depth == 8 ? 0 : TARNU_NOT_FOUND) << depth;
    for (int i = depth - 7; i <= depth; ++i) {
      const std::string link = "/l" + std::to_string(i);
      EXPECT_EQ(bk_testing::read_whole(link, 16), "data") << depth << " " << link;
    }
  }
}

TEST_F(ArchiveBackend, HostileTarNamesAreNormalised) {
  Archives &a = Archives::get();
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  ASSERT_TRUE(a.python_ok);
  const std::string file = a.path("hostile.tar");
  ASSERT_EQ(tarnu_open("archive", config_for(file).c_str()), 0) << tarnu_last_error();
  check_lookups({
      {"/evil", TARNU_NOT_FOUND, 0},
      {"/etc/passwd", 0, 2},
      {"/dup.txt", 0, 2},
      {"/k", 0, 4},
      {"/bad%FFname", 0, 3},           // invalid UTF-8 shown escaped
      {"/bad\xffname", TARNU_NOT_FOUND, 0},
      {"/caf%E9", 0, 6},
      {"/sym", 0, 1},                  // a symbolic link is the member it names
      {"/fifo", TARNU_NOT_FOUND, 0},   // so are FIFOs
      {"/hl", 0, 1},                   // a hard link is the file it names
      {"/hl-missing", TARNU_NOT_FOUND, 0},
      {(std::string("/long/") + std::string(300, 'n')).c_str(), 0, 4},
      {"/dot/x/", TARNU_NOT_FOUND, 0}, // a trailing slash after a file
      {"/dot/", 0, -1},
  });
  // The locator leads to the member by its decoded bytes.
  char *abs = realpath(file.c_str(), nullptr);
  ASSERT_NE(abs, nullptr);
  const char *loc = tarnu_locator("/bad%FFname");
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  EXPECT_EQ(std::string(loc), "jar:file://" + std::string(abs) + "!/bad%FFname");
  loc = tarnu_locator("/dot/x");
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  EXPECT_EQ(std::string(loc), "jar:file://" + std::string(abs) + "!/dot/x");
  free(abs);
  for (const char *folder : {"/", "/dot", "/long"}) {
    EXPECT_EQ(tarnu_locator(folder), nullptr) << folder;
    EXPECT_EQ(tarnu_last_code(), TARNU_INVALID_ARG) << folder;
  }
  EXPECT_EQ(tarnu_list("/dot/x"), TARNU_INVALID_ARG);
  EXPECT_EQ(tarnu_list("/nothing"), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "archive: list '/nothing': no such member");
  EXPECT_EQ(tarnu_list("/a/../b"), TARNU_INVALID_ARG);
}

TEST_F(ArchiveBackend, LocatorsEncodeBothParts) {
  Archives &a = Archives::get();
  BK_REQUIRE(!bk_testing::find_program("zip").empty(), "no zip");
  // An archive whose own path needs encoding: a space, "!" and a letter
  // beyond ASCII.
  const std::string file = a.path("with space! \xc3\xa9.zip");
  ASSERT_EQ(sh("cd " + quote(a.src()) + " && rm -f " + quote(file) + " && zip -qry " + quote(file) + " ."), 0);
  ASSERT_EQ(tarnu_open("archive", config_for(file).c_str()), 0) << tarnu_last_error();
  char *abs = realpath(a.tmp.path().c_str(), nullptr);
  ASSERT_NE(abs, nullptr);
  const char *loc = tarnu_locator("/a/one two.txt");
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  EXPECT_EQ(std::string(loc), "jar:file://" + std::string(abs) + "/with%20space%21%20%C3%A9.zip!/a/one%20two.txt");
  loc = tarnu_locator("/100%.txt");
  ASSERT_NE(loc, nullptr);
  EXPECT_NE(strstr(loc, "!/100%25.txt"), nullptr) << loc;
  free(abs);
}

TEST_F(ArchiveBackend, DamagedArchivesFailWithTheLibrarysReason) {
  Archives &a = Archives::get();
  BK_REQUIRE(!bk_testing::find_program("zip").empty(), "no zip");
  BK_REQUIRE(!bk_testing::find_program("7z").empty(), "no 7z");
  const std::string src = quote(a.src());
  ASSERT_EQ(sh("cd " + src + " && rm -f ../d.zip ../d.tgz ../d.7z && zip -qry ../d.zip . && tar czf ../d.tgz . && "
               "7z a -snl -bd -y ../d.7z . >/dev/null"),
            0);
  std::vector<std::string> damaged;
  for (const char *name : {"d.zip", "d.tgz", "d.7z"}) {
    struct stat st;
    ASSERT_EQ(stat(a.path(name).c_str(), &st), 0);
    for (off_t cut : {off_t(20), st.st_size / 2, st.st_size - 30}) {
      const std::string out = a.path(std::string("cut-") + std::to_string(cut) + "-" + name);
      ASSERT_EQ(sh("head -c " + std::to_string(cut) + " " + quote(a.path(name)) + " > " + quote(out)), 0);
      damaged.push_back(out);
    }
  }
  damaged.push_back(a.tmp.file("garbage.bin", std::string(4096, '\x5a') + "PK\x03\x04 not really"));
  damaged.push_back(a.tmp.file("empty.bin", ""));
  for (const std::string &file : damaged) {
    ASSERT_EQ(tarnu_open("archive", config_for(file).c_str()), 0) << file << ": " << tarnu_last_error();
    // All or nothing, every time it is asked.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(tarnu_list_all("/"), TARNU_TRANSPORT) << file;
      EXPECT_EQ(tarnu_count(), 0) << file;
      EXPECT_EQ(std::string(tarnu_last_error()).rfind("archive: list '/': reading '" + file + "': ", 0), 0u)
          << tarnu_last_error();
    }
    EXPECT_EQ(tarnu_get("/a", nullptr), TARNU_TRANSPORT) << file;
    EXPECT_EQ(tarnu_locator("/a/b/c.txt"), nullptr);
    EXPECT_EQ(tarnu_last_code(), TARNU_TRANSPORT) << file;
  }
  // Files that are no archive files at all fail the open.
  struct {
    std::string file;
    int code;
    std::string message;
  } const opens[] = {
      {a.src(), TARNU_INVALID_ARG, "archive: open: file '" + a.src() + "' is a folder, not an archive"},
      {a.path("missing.zip"), TARNU_NOT_FOUND, "archive: open: file '" + a.path("missing.zip") + "': no such file"},
      {"/dev/null", TARNU_INVALID_ARG, "archive: open: file '/dev/null' is not a regular file"},
      {a.path("fifo"), TARNU_INVALID_ARG, "archive: open: file '" + a.path("fifo") + "' is not a regular file"},
  };
  ASSERT_EQ(mkfifo(a.path("fifo").c_str(), 0644), 0);
  for (const auto &o : opens) {
    EXPECT_EQ(tarnu_open("archive", config_for(o.file).c_str()), o.code) << o.file;
    EXPECT_EQ(tarnu_last_error(), o.message);
  }
  // An archive the user may not read is refused at the open; root reads
  // anything, so the open is made as nobody in a child when root.
  const std::string locked = a.tmp.file("locked.zip", "x");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  ASSERT_EQ(chmod(a.tmp.path().c_str(), 0755), 0);
  const passwd *nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  BK_REQUIRE(geteuid() != 0 || nobody, "no unprivileged user 'nobody' to run as");
  const pid_t pid = fork();
  if (pid == 0) {
    if (nobody && (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)) _exit(10);
    _exit(tarnu_open("archive", config_for(locked).c_str()) == TARNU_ACCESS ? 0 : 11);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child step " << WEXITSTATUS(st);
}

// A shown path of 4096 bytes is taken and one of 4097 refuses the archive,
// whether the member is its folder's first or a later one, counted in
// shown bytes where names are escaped, and for a zip read from its central
// directory as for the archive library's formats.
TEST_F(ArchiveBackend, PathsBeyondTheLimitAreRefused) {
  Archives &a = Archives::get();
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  ASSERT_TRUE(a.python_ok);
  std::string plain;
  for (int i = 0; i < 20; ++i) plain += "/" + std::string(200, 'd');
  plain += "/" + std::string(75, 'f');
  std::string folder = "/";
  for (int i = 0; i < 100; ++i) folder += "%FE";
  for (int i = 0; i < 17; ++i) folder += "/" + std::string(200, 'd');
  std::string escaped = folder + "/";
  for (int i = 0; i < 125; ++i) escaped += "%FF";
  escaped += "ab";
  ASSERT_EQ(plain.size(), 4096u);
  ASSERT_EQ(escaped.size(), 4096u);
  const struct {
    const char *file;
    int count; // in the root
    std::vector<std::string> paths; // of the members; none: refused
  } cases[] = {
      {"limit-ok.tar", 1, {plain}},
      {"limit-over.tar", 0, {}},
      {"limit-first-ok.tar", 1, {escaped}},
      {"limit-first-over.tar", 0, {}},
      {"limit-later-ok.tar", 1, {folder + "/first", escaped}},
      {"limit-later-over.tar", 0, {}},
      {"limit-ok.zip", 2, {"/first", plain}},
      {"limit-over.zip", 0, {}},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(tarnu_open("archive", config_for(a.path(c.file)).c_str()), 0) << tarnu_last_error();
    if (c.paths.empty()) {
      EXPECT_EQ(tarnu_list_all("/"), TARNU_TRANSPORT) << c.file;
      EXPECT_NE(strstr(tarnu_last_error(), "is refused: a member path longer than 4096 bytes"), nullptr)
          << c.file << ": " << tarnu_last_error();
      continue;
    }
    EXPECT_EQ(tarnu_list_all("/"), 0) << c.file << ": " << tarnu_last_error();
    EXPECT_EQ(tarnu_count(), c.count) << c.file;
    for (const std::string &p : c.paths) {
      tarnu_item out = {};
      EXPECT_EQ(tarnu_get(p.c_str(), &out), 0) << c.file << ": " << tarnu_last_error();
      EXPECT_EQ(out.path, p) << c.file;
    }
  }
}

TEST_F(ArchiveBackend, CharsetNamesTheEncodingOfUnmarkedNames) {
  Archives &a = Archives::get();
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  ASSERT_TRUE(a.python_ok);
  struct {
    std::string file, extra, path;
  } const cases[] = {
      {"cp1251.zip", ",\"charset\":\"CP1251\"", "/\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.txt"},
      {"hostile.tar", ",\"charset\":\"ISO-8859-1\"", "/caf\xc3\xa9"},
      {"hostile.tar", "", "/caf%E9"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(tarnu_open("archive", config_for(a.path(c.file), c.extra).c_str()), 0) << tarnu_last_error();
    EXPECT_EQ(tarnu_get(c.path.c_str(), nullptr), 0) << c.file << c.extra << ": " << tarnu_last_error();
  }
  struct {
    std::string extra;
    const char *message;
  } const bad[] = {
      {",\"charset\":\"NO-SUCH-SET\"", "archive: open: configuration key 'charset': 'NO-SUCH-SET' is refused: "},
      {",\"charset\":\"UTF-8,zip:compat-2x\"", "archive: open: configuration key 'charset' must be a character set name"},
      {",\"charset\":7", "archive: open: configuration key 'charset' must be a string"},
      {",\"files\":1", "archive: open: unknown configuration key 'files'"},
  };
  for (const auto &b : bad) {
    EXPECT_EQ(tarnu_open("archive", config_for(a.path("cp1251.zip"), b.extra).c_str()), TARNU_BAD_CONFIG) << b.extra;
    EXPECT_EQ(std::string(tarnu_last_error()).rfind(b.message, 0), 0u) << tarnu_last_error();
  }
  EXPECT_EQ(tarnu_open("archive", "{}"), TARNU_BAD_CONFIG);
  EXPECT_STREQ(tarnu_last_error(), "archive: open: configuration key 'file' is required");
}

TEST_F(ArchiveBackend, NamesTheLibraryCannotConvertAreStillShown) {
  Archives &a = Archives::get();
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  ASSERT_TRUE(a.python_ok);
  // A character set the tar's names are not in: each such name is shown
  // from its bytes, so nothing is hidden and there is no notice.
  ASSERT_EQ(tarnu_open("archive", config_for(a.path("hostile.tar"), ",\"charset\":\"UTF-8\"").c_str()), 0);
  check_lookups({{"/bad%FFname", 0, 3}, {"/caf%E9", 0, 6}, {"/dup.txt", 0, 2}});
  ASSERT_EQ(tarnu_open("archive", config_for(a.path("hostile.tar"), ",\"charset\":\"UTF-8\"").c_str()), 0);
  ASSERT_EQ(tarnu_get("/caf%E9", nullptr), 0);
  EXPECT_STREQ(tarnu_last_error(), "");
  // The library hides a zip name's bytes when it cannot convert them: the
  // member is shown under a name no member can have, numbered by its place,
  // and the call that read the table says how many names were lost.
  ASSERT_EQ(tarnu_open("archive", config_for(a.path("stub.zip")).c_str()), 0);
  EXPECT_EQ(root_names(), (std::vector<std::string>{"%00unreadable name 1", "ok.txt"}));
  EXPECT_EQ(tarnu_last_code(), 0);
  EXPECT_EQ(std::string(tarnu_last_error()),
            "archive: list '/': '" + a.path("stub.zip") +
                "': 1 member name could not be read; it is shown as '%00unreadable name N', N the member's place");
  EXPECT_EQ(bk_testing::read_whole("/%00unreadable name 1", 16), "x");
  EXPECT_STREQ(tarnu_last_error(), "");
}

TEST_F(ArchiveBackend, TimesAndSizesOnlyWhereTheArchiveHasThem) {
  BK_REQUIRE(!bk_testing::find_program("7z").empty(), "no 7z");
  temp_dir tmp;
  tmp.file("src/a/f.txt", "x\n");
  // Members named alone: "a" is only implied. One archive without times.
  ASSERT_EQ(sh("cd " + quote(tmp.path() + "/src") + " && 7z a -mtm=off -bd -y ../none.7z a/f.txt >/dev/null && "
               "7z a -bd -y ../times.7z a/f.txt >/dev/null"),
            0);
  for (const char *name : {"none.7z", "times.7z"}) {
    ASSERT_EQ(tarnu_open("archive", config_for(tmp.path() + "/" + name).c_str()), 0) << tarnu_last_error();
    tarnu_item out = {};
    ASSERT_EQ(tarnu_get("/a/f.txt", &out), 0) << tarnu_last_error();
    EXPECT_TRUE((out.fields & F_SIZE) && out.size == 2) << name;
    EXPECT_EQ((out.fields & F_MTIME) != 0, strcmp(name, "times.7z") == 0) << name;
    ASSERT_EQ(tarnu_get("/a", &out), 0);
    EXPECT_EQ(out.fields & (F_SIZE | F_MTIME), 0u) << name << ": an implied folder has neither";
  }
}

TEST_F(ArchiveBackend, ZipTimesWithoutExtraFieldsAreTheWritersLocalTime) {
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  BK_REQUIRE(access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0, "no time zone data (tzdata)");
  temp_dir tmp;
  const std::string file = tmp.path() + "/times.zip";
  // Python's zipfile writes the MS-DOS time alone: around the change to
  // summer time and in summer, so that one offset kept for all would fail.
  ASSERT_EQ(sh("python3 -c 'import zipfile, sys\nwith zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
               "  for i, t in enumerate([(2021,3,28,1,30,0), (2021,3,28,1,59,58), (2021,3,28,3,30,0), (2021,7,1,12,0,0)]):\n"
               "    z.writestr(zipfile.ZipInfo(str(i), t), b\"\")' " +
               quote(file)),
            0);
  const char *old = getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  ASSERT_EQ(tarnu_open("archive", config_for(file).c_str()), 0) << tarnu_last_error();
  const long long expected[] = {1616891400, 1616893198, 1616895000, 1625133600};
  for (int i = 0; i < 4; ++i) {
    tarnu_item out = {};
    ASSERT_EQ(tarnu_get(("/" + std::to_string(i)).c_str(), &out), 0) << tarnu_last_error();
    EXPECT_TRUE(out.fields & F_MTIME) << i;
    EXPECT_EQ(out.mtime_ms, expected[i] * 1000) << i;
  }
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(ArchiveBackend, CursorsOfAnotherListingAreRefused) {
  Archives &a = Archives::get();
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  ASSERT_TRUE(a.python_ok);
  ASSERT_EQ(tarnu_open("archive", config_for(a.path("hostile.tar")).c_str()), 0);
  tarnu_item items[2] = {};
  for (tarnu_item &it : items) it.struct_size = sizeof it;
  volatile int cancel = 0;
  tarnu_list_request req = {};
  req.struct_size = sizeof req;
  req.items = items;
  req.cap = 2;
  req.cancel = &cancel;
  const tarnu_backend *b = tarnu_backend_archive();
  ASSERT_EQ(b->list(b->ctx, "/", &req), 0);
  ASSERT_TRUE(req.more);
  const std::string next = req.next_cursor;
  for (const char *cursor : {"x", "1:0", "99:0:1", "", "1:0:999999"}) {
    tarnu_list_request r = req;
    r.count = 0;
    r.more = 0;
    r.cursor = cursor;
    const int rc = b->list(b->ctx, "/", &r);
    if (cursor[0] == '\0') {
      EXPECT_EQ(rc, 0); // an empty cursor is the first page
    } else {
      EXPECT_EQ(rc, TARNU_INVALID_ARG) << cursor;
    }
  }
  tarnu_list_request r = req;
  r.count = 0;
  r.cursor = next.c_str();
  EXPECT_EQ(b->list(b->ctx, "/etc", &r), TARNU_INVALID_ARG); // another folder
  r.cursor = next.c_str();
  EXPECT_EQ(b->list(b->ctx, "/", &r), 0);
}

TEST_F(ArchiveBackend, TheCommandListsAnArchive) {
  Archives &a = Archives::get();
  BK_REQUIRE(!bk_testing::find_program("zip").empty(), "no zip");
  const std::string file = a.path("cmd.zip");
  ASSERT_EQ(sh("cd " + quote(a.src()) + " && rm -f " + quote(file) + " && zip -qry " + quote(file) + " ."), 0);
  int status;
  // The command finds the backend in the build's plugin folder by its name.
  const std::string out = bk_testing::run_capture({TARNU_EXE, "--backend", "archive:" + file, "ls", "/a"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("one two.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("2 entries"), std::string::npos) << out;
}

// Symbolic link members, in a tar and a tar.gz made by tar from a folder of
// links: a link to a file member reads its bytes, a link to a folder member
// lists it under the link's path, chains resolve up to 40 links, and links
// out of the archive, dangling ones, loops and links to a folder that holds
// them are left out with one notice, the rest listed.
TEST_F(ArchiveBackend, SymbolicLinkMembersResolveToTheirTargets) {
  BK_REQUIRE(!bk_testing::find_program("tar").empty(), "no tar");
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  temp_dir tmp;
  tmp.file("src/a/b/c.txt", "hello");
  tmp.file("src/a/d.txt", "dee");
  tmp.file("src/bad/keep.txt", "k");
  const std::string src = tmp.path() + "/src";
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (src + "/a/b/c.txt").c_str(), times, 0), 0);
  const std::pair<const char *, const char *> links[] = {
      {"../a/b/c.txt", "lib/file-link"}, {"../a", "lib/folder-link"}, {"chain2", "lib/chain1"},
      {"chain3", "lib/chain2"},          {"folder-link/d.txt", "lib/chain3"}, {"lib", "top-link"},
      {"/etc/passwd", "bad/abs"},        {"../../outside", "bad/up-out"},     {"nothing", "bad/dangling"},
      {"loop2", "bad/loop1"},            {"loop1", "bad/loop2"},              {".", "bad/here"},
      {"..", "bad/up"},                  {"keep.txt/x", "bad/through-a-file"},
      {"../../a/d.txt", "bad/above-top"}, // names a member only if ".." of the top were the top
  };
  tmp.folder("src/lib");
  for (const auto &l : links) ASSERT_EQ(symlink(l.first, (src + "/" + l.second).c_str()), 0) << l.second;
  for (int length : {40, 41}) {
    const std::string folder = "chain" + std::to_string(length);
    tmp.file("src/" + folder + "/f", "end");
    for (int i = 1; i <= length; ++i) {
      const std::string target = i == length ? "f" : "l" + std::to_string(i + 1);
      ASSERT_EQ(symlink(target.c_str(), (src + "/" + folder + "/l" + std::to_string(i)).c_str()), 0);
    }
  }
  for (const char *name : {"links.tar", "links.tar.gz"}) {
    SCOPED_TRACE(name);
    const std::string file = tmp.path() + "/" + name;
    ASSERT_EQ(sh("cd " + quote(src) + " && tar " + (strstr(name, ".gz") ? "czf " : "cf ") + quote(file) + " ."), 0);
    ASSERT_EQ(tarnu_open("archive", config_for(file).c_str()), 0) << tarnu_last_error();
    // The call that reads the table tells of every link left out: 9 in
    // /bad and the chain of 41.
    ASSERT_EQ(tarnu_list_all("/bad"), 0) << tarnu_last_error();
    EXPECT_EQ(tarnu_count(), 1);
    EXPECT_STREQ(tarnu_item_name(tarnu_item_at(0)), "keep.txt");
    EXPECT_EQ(tarnu_last_code(), 0);
    const std::string notice = "archive: list '/bad': '" + file + "': 10 links not shown; the first, '/";
    EXPECT_EQ(std::string(tarnu_last_error()).rfind(notice, 0), 0u) << tarnu_last_error();
    ASSERT_EQ(tarnu_list_all("/bad"), 0);
    EXPECT_STREQ(tarnu_last_error(), "") << "told once";
    check_lookups({
        {"/lib/file-link", 0, 5},
        {"/lib/chain1", 0, 3},
        {"/lib/folder-link", 0, -1},
        {"/lib/folder-link/b/c.txt", 0, 5},
        {"/top-link/folder-link/d.txt", 0, 3},
        {"/top-link/file-link", 0, 5},
        {"/chain40/l1", 0, 3},
        {"/chain41/l1", TARNU_NOT_FOUND, 0},
        {"/chain41/l2", 0, 3},
        {"/bad/abs", TARNU_NOT_FOUND, 0},
        {"/bad/up-out", TARNU_NOT_FOUND, 0},
        {"/bad/dangling", TARNU_NOT_FOUND, 0},
        {"/bad/loop1", TARNU_NOT_FOUND, 0},
        {"/bad/here", TARNU_NOT_FOUND, 0},
        {"/bad/up", TARNU_NOT_FOUND, 0},
        {"/bad/through-a-file", TARNU_NOT_FOUND, 0},
        {"/bad/above-top", TARNU_NOT_FOUND, 0},
    });
    tarnu_item out = {};
    ASSERT_EQ(tarnu_get("/lib/file-link", &out), 0);
    EXPECT_EQ(out.mtime_ms, 1000000000000LL) << "the target's time";
    // A folder reached through links lists its entries under the link's path.
    ASSERT_EQ(tarnu_list_all("/top-link/folder-link"), 0) << tarnu_last_error();
    ASSERT_EQ(tarnu_count(), 2);
    EXPECT_STREQ(tarnu_item_path(tarnu_item_at(0)), "/top-link/folder-link/b");
    EXPECT_STREQ(tarnu_item_path(tarnu_item_at(1)), "/top-link/folder-link/d.txt");
    ASSERT_EQ(tarnu_list_all("/chain40"), 0);
    EXPECT_EQ(tarnu_count(), 41);
    ASSERT_EQ(tarnu_list_all("/chain41"), 0);
    EXPECT_EQ(tarnu_count(), 41); // f and l2 .. l41
    // Reads give the target member's bytes, also after another member.
    EXPECT_EQ(bk_testing::read_whole("/lib/file-link", 2), "hello");
    EXPECT_EQ(bk_testing::read_whole("/lib/chain1", 64), "dee");
    EXPECT_EQ(bk_testing::read_whole("/top-link/folder-link/b/c.txt", 64), "hello");
    EXPECT_EQ(bk_testing::read_whole("/chain40/l1", 64), "end");
    char buf[8];
    uint64_t got = 0;
    EXPECT_EQ(tarnu_read("/lib/folder-link", 0, buf, sizeof buf, &got), TARNU_INVALID_ARG);
    EXPECT_EQ(tarnu_read("/bad/loop1", 0, buf, sizeof buf, &got), TARNU_NOT_FOUND);
    // Locators name the link's own path.
    char *abs = realpath(file.c_str(), nullptr);
    ASSERT_NE(abs, nullptr);
    const char *loc = tarnu_locator("/lib/file-link");
    EXPECT_EQ(std::string(loc ? loc : ""), "jar:file://" + std::string(abs) + "!/lib/file-link");
    free(abs);
    // Every conformance assertion, and listings equal to the model that
    // follows links in the tar.
    EXPECT_EQ(bk_testing::conformance_failures("archive", config_for(file).c_str()), "");
    const auto model = model_of("tar", file);
    ASSERT_FALSE(model.empty());
    ASSERT_EQ(tarnu_open("archive", config_for(file).c_str()), 0) << tarnu_last_error();
    for (int page : {1, 3, 256}) EXPECT_EQ(bk_testing::compare_with_model(model, page), "") << "page size " << page;
  }
}

} // namespace
