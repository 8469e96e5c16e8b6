// SPDX-License-Identifier: MIT
// Item validation rules in their order, strict UTF-8, deep copy, accessors.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "errors.h"
#include "item.h"
#include "items.h"
#include "tarnu.h"

namespace {

// Checks one record at a time: text encoding, validation, deep copy and the reading accessors. The
// validation tables go through this helper, which seeds the reason with "(valid)" and ignores the
// return code, so an accepted record is recognised by the validator leaving the pointer alone.
// Tests build records with preset_item and then alter single members, so a result can be traced to
// the member that was changed. The exported validator is tested apart, because it also writes the
// shared error slot, which has to be cleared first.
const char *reason_of(const tarnu_item *it, const char *folder, int relaxed) {
  const char *why = "(valid)";
  tarnu__validate(it, folder, relaxed, &why);
  return why;
}

TEST(Utf8, WellFormedSequencesOnly) {
  // Accepted rows sit on the edges of the encoding and rejected ones just beyond. For example ed
  // 9f bf is U+D7FF and ee 80 80 is U+E000, with the surrogates between them refused; e0 9f bf
  // would give U+07FF, which already fits in two bytes.
  const struct {
    const char *bytes;
    int valid;
  } cases[] = {
      {"", 1},
      {"plain ascii", 1},
      {"\x7f", 1},
      {"\xc2\x80", 1},
      {"\xdf\xbf", 1},
      {"\xe0\xa0\x80", 1},
      {"\xed\x9f\xbf", 1},
      {"\xee\x80\x80", 1},
      {"\xf0\x9f\x98\x80", 1},
      {"\xf4\x8f\xbf\xbf", 1},
      {"\xc0\x80", 0},              // overlong
      {"\xc1\xbf", 0},              // overlong
      {"\xe0\x9f\xbf", 0},          // overlong three-byte
      {"\xed\xa0\x80", 0},          // surrogate
      {"\xf0\x8f\xbf\xbf", 0},      // overlong four-byte
      {"\xf4\x90\x80\x80", 0},      // above U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\xff", 0},
      {"\x80", 0},                  // lone continuation
      {"\xe2\x82", 0},              // cut short by the NUL
      {"a\xc3", 0},
      {"\xc3(", 0},
  };
  // The comparison is with exactly 0 or 1, so another nonzero value for a valid text would fail
  // too.
  for (const auto &c : cases) EXPECT_EQ(tarnu__utf8_valid(c.bytes), c.valid) << c.bytes;
  // NULL is refused, while the empty string in the table is valid.
  EXPECT_EQ(tarnu__utf8_valid(nullptr), 0);
}

TEST(Utf8, NothingIsReadPastTheNul) {
  // The lead byte promises three more; the NUL ends the check before the
  // byte that would lie outside the buffer.
  char buf[3] = {'\xf0', '\x90', '\0'};
  // 0x90 is a legal second byte after 0xf0, so the checker cannot refuse the text there and has to
  // reach the NUL at index 2. A checker that fetched all three continuation bytes first would read
  // index 3.
  EXPECT_EQ(tarnu__utf8_valid(buf), 0);
}

TEST(Validate, RulesInOrder) {
  const char *bad = "\xff";
  struct row {
    const char *reason;
    tarnu_item it;
    const char *folder;
    int relaxed;
  };
  // Takes the record by value and returns the altered copy, which lets a row be written as one
  // expression. The edits capture nothing, so they convert to plain function pointers.
  auto with = [](tarnu_item it, void (*f)(tarnu_item &)) {
    f(it);
    return it;
  };
  // Rows follow the order of the rules, and a record that breaks two of them must report the
  // earlier one. The self-loop rows show that trailing slashes do not count: "/m/" matches "/m",
  // and "/" matches "". The F_MTIME, F_TITLE, F_ID and F_LOCATOR rows that set just the bit rely
  // on preset_item leaving a negative mtime and NULL texts.
  const row rows[] = {
      {"name is NULL", preset_item(nullptr, "/a"), nullptr, 0},
      {"empty name", preset_item("", "/a"), nullptr, 0},
      {"name is '.' or '..' (cycle)", preset_item(".", "/a"), nullptr, 1},
      {"name is '.' or '..' (cycle)", preset_item("..", "/a"), nullptr, 0},
      {"name contains '/'", preset_item("a/b", "/a"), nullptr, 0},
      {"name contains '/'", preset_item("\xff/", "/a"), nullptr, 0},  // rule 5 before rule 6
      {"name contains '/'", preset_item("\xc3\xa9/", "/a"), nullptr, 0},
      {"name is not valid UTF-8", preset_item(bad, "/a"), nullptr, 0},
      {"path is empty", preset_item("a", nullptr), nullptr, 0},
      {"path is empty", preset_item("a", ""), nullptr, 0},
      {"path is not valid UTF-8", preset_item("a", bad), nullptr, 0},
      {"path equals the listed folder (self-loop)", preset_item("a", "/"), "/", 0},
      {"path equals the listed folder (self-loop)", preset_item("a", "/"), "", 0},
      {"path equals the listed folder (self-loop)", preset_item("a", "/m/"), "/m", 0},
      {"path equals the listed folder (self-loop)", preset_item("a", "/m"), "/m//", 0},
      {"is_folder not 0/1", with(preset_item("a", "/a"), [](tarnu_item &i) { i.is_folder = 2; }),
       nullptr, 0},
      {"is_folder not 0/1", with(preset_item("a", "/a"), [](tarnu_item &i) { i.is_folder = -1; }),
       nullptr, 0},
      {"F_SIZE with negative size",
       with(preset_item("a", "/a"), [](tarnu_item &i) { i.fields = F_SIZE; i.size = -1; }), nullptr, 0},
      {"F_MTIME with negative mtime",
       with(preset_item("a", "/a"), [](tarnu_item &i) { i.fields = F_MTIME; }), nullptr, 0},
      {"F_YEAR outside 1800..9999",
       with(preset_item("a", "/a"), [](tarnu_item &i) { i.fields = F_YEAR; i.year = 1799; }), nullptr, 0},
      {"F_YEAR outside 1800..9999",
       with(preset_item("a", "/a"), [](tarnu_item &i) { i.fields = F_YEAR; i.year = 10000; }), nullptr,
       0},
      {"F_TITLE with NULL title", with(preset_item("a", "/a"), [](tarnu_item &i) { i.fields = F_TITLE; }),
       nullptr, 0},
      {"title is not valid UTF-8",
       with(preset_item("a", "/a"), [](tarnu_item &i) { i.fields = F_TITLE; i.title = "\xc0\x80"; }),
       nullptr, 0},
      {"F_ID with NULL id", with(preset_item("a", "/a"), [](tarnu_item &i) { i.fields = F_ID; }), nullptr,
       0},
      {"id is not valid UTF-8",
       with(preset_item("a", "/a"), [](tarnu_item &i) { i.fields = F_ID; i.id = "\xed\xa0\x80"; }),
       nullptr, 0},
      {"F_LOCATOR with NULL locator",
       with(preset_item("a", "/a"), [](tarnu_item &i) { i.fields = F_LOCATOR; }), nullptr, 0},
      {"locator is not valid UTF-8",
       with(preset_item("a", "/a"), [](tarnu_item &i) { i.fields = F_LOCATOR; i.locator = "\x80"; }),
       nullptr, 0},
  };
  for (const auto &r : rows)
    EXPECT_STREQ(reason_of(&r.it, r.folder, r.relaxed), r.reason)
        << "name=" << (r.it.name ? r.it.name : "(null)") << " folder=" << (r.folder ? r.folder : "(null)");
  // The rows hold records by value, so a NULL record needs its own check.
  EXPECT_STREQ(reason_of(nullptr, nullptr, 0), "null item");
}

TEST(Validate, AcceptedRecords) {
  // The by-value parameter gives each call its own copy, so a record can be changed and passed
  // again.
  auto ok = [](tarnu_item it, const char *folder, int relaxed) {
    return reason_of(&it, folder, relaxed);
  };
  EXPECT_STREQ(ok(preset_item("", "/"), nullptr, 1), "(valid)");  // the root, in a lookup
  EXPECT_STREQ(ok(preset_item("...", "/..."), "/", 0), "(valid)");
  EXPECT_STREQ(ok(preset_item(".a", "/.a"), "/", 0), "(valid)");
  EXPECT_STREQ(ok(preset_item("a", "/"), "/", 1), "(valid)");   // no self-loop rule when relaxed
  EXPECT_STREQ(ok(preset_item("a", "m"), "/m", 0), "(valid)");  // no leading slash: another path
  // Only trailing slashes are ignored in the self-loop comparison; a doubled leading one makes a
  // different path.
  EXPECT_STREQ(ok(preset_item("a", "//m"), "/m", 0), "(valid)");
  EXPECT_STREQ(ok(preset_item("m", "/m"), "/m/n", 0), "(valid)");  // the folder's parent
  EXPECT_STREQ(ok(preset_item("\xe6\x97\xa5\xf0\x9f\x93\x81", "/\xe6\x97\xa5\xf0\x9f\x93\x81"), "/", 0),
               "(valid)");
  tarnu_item it = preset_item("a", "/a");
  // Bit 0x40 belongs to no field tested here and must not cause a rejection.
  it.fields = F_SIZE | F_YEAR | 0x40;
  it.size = 0;
  it.year = 1800;
  EXPECT_STREQ(ok(it, "/", 0), "(valid)");
  // Both ends of the year range are inclusive: 1800 and 9999 pass here, 1799 and 10000 fail in the
  // table above.
  it.year = 9999;
  EXPECT_STREQ(ok(it, "/", 0), "(valid)");
  // Optional fields whose bit is absent are ignored whatever they hold.
  it = preset_item("a", "/a");
  it.size = -7;
  it.year = 0;
  it.title = "\xff";
  EXPECT_STREQ(ok(it, "/", 0), "(valid)");
}

TEST(Validate, ExportedFormReportsInvalidArg) {
  // Empties the error slot so that the code and message read below come from this test's own
  // calls.
  tarnu__clear_error();
  tarnu_item it = preset_item("a", "/a");
  tarnu_validate_item(nullptr, nullptr);
  EXPECT_EQ(tarnu_last_code(), TARNU_INVALID_ARG);
  EXPECT_STREQ(tarnu_last_error(), "item rejected: null item");
  // A valid record leaves the earlier message where it was.
  EXPECT_EQ(tarnu_validate_item(&it, "/"), 0);
  EXPECT_STREQ(tarnu_last_error(), "item rejected: null item");
  // The path stays "/a", so the name alone is at fault, and the new message must replace the
  // earlier one.
  it.name = "..";
  EXPECT_EQ(tarnu_validate_item(&it, "/"), TARNU_INVALID_ARG);
  EXPECT_STREQ(tarnu_last_error(), "item rejected: name is '.' or '..' (cycle)");
}

TEST(ItemCopy, NormalisesAbsentFieldsAndDropsUnknownBits) {
  tarnu_item src = preset_item("a", "/a");
  // A size unlike the real one shows whether the copy takes this member from the source or sets
  // its own; 72 is expected below.
  src.struct_size = 999;
  src.fields = F_SIZE | F_TITLE | 0x40 | 0x80;
  src.size = 5;
  src.mtime_ms = 77;  // no F_MTIME
  src.year = 1999;    // no F_YEAR
  src.title = "T";
  src.id = "not copied";
  src.is_folder = 1;
  tarnu_item dst;
  // Fills the target with a nonzero pattern, so a member the copy forgets to write shows up as
  // garbage instead of passing as zero.
  memset(&dst, 0xab, sizeof dst);
  ASSERT_EQ(tarnu__item_copy(&dst, &src), 0);
  EXPECT_EQ(dst.struct_size, 72u);
  EXPECT_EQ(dst.fields, F_SIZE | F_TITLE);
  EXPECT_EQ(dst.size, 5);
  // Without their bits, 77 and 1999 are replaced by the defaults -1 and 0, the same values the
  // accessors give for absent fields.
  EXPECT_EQ(dst.mtime_ms, -1);
  EXPECT_EQ(dst.year, 0);
  EXPECT_EQ(dst.is_folder, 1);
  // A different pointer with equal text proves that the copy holds its own string.
  EXPECT_NE(dst.name, src.name);
  EXPECT_STREQ(dst.name, "a");
  EXPECT_STREQ(dst.path, "/a");
  EXPECT_STREQ(dst.title, "T");
  EXPECT_EQ(dst.id, nullptr);
  EXPECT_EQ(dst.locator, nullptr);
  tarnu__item_free(&dst);
  // Freeing also resets the record, so no stale pointer to the released name stays behind.
  EXPECT_EQ(dst.name, nullptr);
  EXPECT_EQ(dst.struct_size, 0u);
}

TEST(ItemCopy, MissingTextFailsWholeAndZeroes) {
  tarnu_item src = preset_item("a", "/a");
  src.fields = F_ID;  // id NULL: the copy cannot be made
  tarnu_item dst;
  memset(&dst, 0xab, sizeof dst);
  // A set bit with a NULL text is reported with the out-of-memory code, not as an invalid
  // argument.
  EXPECT_EQ(tarnu__item_copy(&dst, &src), TARNU_OOM);
  tarnu_item zero;
  memset(&zero, 0, sizeof zero);
  // Name and path were copyable, yet nothing of them may remain. Comparing whole records covers
  // every byte, padding included, against the 0xab fill.
  EXPECT_EQ(memcmp(&dst, &zero, sizeof dst), 0);
}

TEST(Accessors, DefaultsForNullRecordAbsentBitsAndNullTexts) {
  EXPECT_STREQ(tarnu_item_name(nullptr), "");
  EXPECT_STREQ(tarnu_item_path(nullptr), "");
  EXPECT_EQ(tarnu_item_is_folder(nullptr), 0);
  EXPECT_EQ(tarnu_item_size(nullptr), -1);
  EXPECT_EQ(tarnu_item_mtime_ms(nullptr), -1);
  EXPECT_EQ(tarnu_item_has(nullptr, F_SIZE), 0);
  EXPECT_EQ(tarnu_item_fields(nullptr), 0u);
  EXPECT_STREQ(tarnu_item_title(nullptr), "");
  EXPECT_EQ(tarnu_item_year(nullptr), 0);
  EXPECT_STREQ(tarnu_item_backend_id(nullptr), "");
  EXPECT_STREQ(tarnu_item_locator(nullptr), "");

  tarnu_item it = preset_item(nullptr, nullptr);
  // The accessor hands back 7 unchanged, although validation refuses anything but 0 and 1.
  it.is_folder = 7;  // "as stored"
  it.size = 10;
  it.mtime_ms = 11;
  it.year = 2000;
  it.title = "t";
  it.id = "i";
  it.locator = "l";
  EXPECT_STREQ(tarnu_item_name(&it), "");
  EXPECT_STREQ(tarnu_item_path(&it), "");
  EXPECT_EQ(tarnu_item_is_folder(&it), 7);
  // The record holds 10, but its bit is not set, so the reader sees the default; the same goes for
  // the other optional fields.
  EXPECT_EQ(tarnu_item_size(&it), -1);
  EXPECT_EQ(tarnu_item_mtime_ms(&it), -1);
  EXPECT_EQ(tarnu_item_year(&it), 0);
  EXPECT_STREQ(tarnu_item_title(&it), "");
  EXPECT_STREQ(tarnu_item_backend_id(&it), "");
  EXPECT_STREQ(tarnu_item_locator(&it), "");

  // Setting the bits is the only change, and the values stored earlier now become visible.
  it.fields = F_SIZE | F_MTIME | F_YEAR | F_TITLE | F_ID | F_LOCATOR;
  EXPECT_EQ(tarnu_item_size(&it), 10);
  EXPECT_EQ(tarnu_item_mtime_ms(&it), 11);
  EXPECT_EQ(tarnu_item_year(&it), 2000);
  EXPECT_STREQ(tarnu_item_title(&it), "t");
  EXPECT_STREQ(tarnu_item_backend_id(&it), "i");
  EXPECT_STREQ(tarnu_item_locator(&it), "l");
  // The bit is still set here, so the empty string comes from the NULL check and not from a
  // missing bit.
  it.title = nullptr;
  EXPECT_STREQ(tarnu_item_title(&it), "");
}

TEST(Accessors, HasNeedsEveryBitOfANonEmptyMask) {
  tarnu_item it = preset_item("a", "/a");
  it.fields = F_SIZE;
  // A plain (fields & mask) == mask test would give 1 for mask 0, since 0 == 0; the empty mask has
  // to be refused separately.
  EXPECT_EQ(tarnu_item_has(&it, 0), 0);
  EXPECT_EQ(tarnu_item_has(&it, F_SIZE), 1);
  // One of the two bits is present, which is not enough.
  EXPECT_EQ(tarnu_item_has(&it, F_SIZE | F_MTIME), 0);
}

}  // namespace
