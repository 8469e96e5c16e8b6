// SPDX-License-Identifier: MIT
// Item validation on random records against a model of its rules, in their
// order; a valid record must also survive the library's deep copy.
#include "fuzz_common.h"
#include "item.h"

namespace {

constexpr size_t k_head = 22;  // fields, flags, size, mtime, year

// Compares two paths with trailing slashes left out, so "/a/" equals "/a". A path made of slashes
// alone shrinks to length 0, so "/", "//" and "" are all equal.
bool path_eq(const char *a, const char *b) {
  size_t la = strlen(a), lb = strlen(b);
  while (la && a[la - 1] == '/') --la;
  while (lb && b[lb - 1] == '/') --lb;
  return la == lb && memcmp(a, b, la) == 0;
}

bool utf8(const char *s) { return utf8_by_iconv(s); }

// The reason of the first rule broken, or NULL for a valid record.
const char *model(const tarnu_item &it, const char *folder) {
  const unsigned f = it.fields;
  if (!it.name) return "name is NULL";
  if (!it.name[0]) return "empty name";
  if (!strcmp(it.name, ".") || !strcmp(it.name, "..")) return "name is '.' or '..' (cycle)";
  if (strchr(it.name, '/')) return "name contains '/'";
  if (!utf8(it.name)) return "name is not valid UTF-8";
  if (!it.path || !it.path[0]) return "path is empty";
  if (!utf8(it.path)) return "path is not valid UTF-8";
  if (folder && path_eq(it.path, folder)) return "path equals the listed folder (self-loop)";
  if (it.is_folder != 0 && it.is_folder != 1) return "is_folder not 0/1";
  // A value or text counts only when its bit is set, so a negative size without F_SIZE is still
  // valid.
  if ((f & F_SIZE) && it.size < 0) return "F_SIZE with negative size";
  if ((f & F_MTIME) && it.mtime_ms < 0) return "F_MTIME with negative mtime";
  if ((f & F_YEAR) && (it.year < 1800 || it.year > 9999)) return "F_YEAR outside 1800..9999";
  if ((f & F_TITLE) && !it.title) return "F_TITLE with NULL title";
  if ((f & F_TITLE) && !utf8(it.title)) return "title is not valid UTF-8";
  if ((f & F_ID) && !it.id) return "F_ID with NULL id";
  if ((f & F_ID) && !utf8(it.id)) return "id is not valid UTF-8";
  if ((f & F_LOCATOR) && !it.locator) return "F_LOCATOR with NULL locator";
  if ((f & F_LOCATOR) && !utf8(it.locator)) return "locator is not valid UTF-8";
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t head[k_head] = {0};
  // An input shorter than the head leaves the remaining bytes zero.
  memcpy(head, data, size < k_head ? size : k_head);
  std::vector<std::string> texts;
  for (size_t at = k_head; at < size && texts.size() < 6;) {
    texts.push_back(text_of(data + at, size - at));
    // Steps over the text and its NUL. A last text without a NUL puts at one past size, which ends
    // the loop.
    at += texts.back().size() + 1;
  }
  // Missing texts become empty ones, so indexes 0 to 5 all exist. The record points into these
  // strings, so the vector must not change from here on.
  texts.resize(6);
  const uint8_t flags = head[1];
  // Bits 3 to 7 of flags turn texts 0 to 4 into NULL, bit 2 does so for the folder, and bits 0 and
  // 1 pick is_folder. With flags 0x0a, is_folder is 2 and the name is NULL.
  auto text = [&](int i) { return flags & (8u << i) ? nullptr : texts[i].c_str(); };

  tarnu_item it;
  memset(&it, 0, sizeof it);
  it.struct_size = sizeof it;
  // All eight bits are kept, though only the low six are F_ bits; the model accepts the other two.
  it.fields = head[0];
  static const int32_t k_folder_values[] = {0, 1, 2, -1};
  it.is_folder = k_folder_values[flags & 3];
  memcpy(&it.size, head + 2, 8);
  memcpy(&it.mtime_ms, head + 10, 8);
  memcpy(&it.year, head + 18, 4);
  it.name = text(0);
  it.path = text(1);
  it.title = text(2);
  it.id = text(3);
  it.locator = text(4);
  const char *folder = flags & 4 ? nullptr : texts[5].c_str();

  const char *reason = model(it, folder);
  const int rc = tarnu_validate_item(&it, folder);
  if (reason) {
    const std::string message = std::string("item rejected: ") + reason;
    FUZZ_CHECK(rc == TARNU_INVALID_ARG && tarnu_last_code() == TARNU_INVALID_ARG && message == tarnu_last_error(),
               "rc %d, slot '%s', expected '%s'", rc, tarnu_last_error(), message.c_str());
    return 0;
  }
  FUZZ_CHECK(rc == TARNU_OK, "valid record refused: %s", tarnu_last_error());

  tarnu_item copy;
  FUZZ_CHECK(tarnu__item_copy(&copy, &it) == 0, "copy of a valid record failed");
  FUZZ_CHECK(tarnu__validate(&copy, folder, 0, nullptr) == 1, "the copy of a valid record is invalid");
  // The copy must drop unknown bits: fields 0xc1 becomes 0x01.
  FUZZ_CHECK(copy.struct_size == sizeof copy && copy.fields == (it.fields & 0x3fu), "copy header");
  FUZZ_CHECK(tarnu_item_size(&copy) == ((it.fields & F_SIZE) ? it.size : -1), "copy size");
  FUZZ_CHECK(tarnu_item_mtime_ms(&copy) == ((it.fields & F_MTIME) ? it.mtime_ms : -1), "copy mtime");
  FUZZ_CHECK(tarnu_item_year(&copy) == ((it.fields & F_YEAR) ? it.year : 0), "copy year");
  // The last test compares pointers: the copy needs a name buffer of its own.
  FUZZ_CHECK(!strcmp(copy.name, it.name) && !strcmp(copy.path, it.path) && copy.name != it.name, "copy texts");
  // Without its bit a text may be NULL in the source record, so the expected value is then "" and
  // the pointer is not read.
  FUZZ_CHECK(!strcmp(tarnu_item_title(&copy), (it.fields & F_TITLE) ? it.title : ""), "copy title");
  FUZZ_CHECK(!strcmp(tarnu_item_backend_id(&copy), (it.fields & F_ID) ? it.id : ""), "copy id");
  FUZZ_CHECK(!strcmp(tarnu_item_locator(&copy), (it.fields & F_LOCATOR) ? it.locator : ""), "copy locator");
  tarnu__item_free(&copy);
  return 0;
}
