// SPDX-License-Identifier: MIT
// The backend boundary itself as the fuzzed surface. A backend whose every
// answer comes from the input (result codes of any value, counts above the
// capacity, the more flag, cursors of any bytes, records whose texts and
// numbers are anything, writes into the guard records, locators that fill
// the buffer, reads that report any count, its own error texts, the cancel
// flag and calls back into the library) meets a host whose sequence of calls
// the input picks as well. After every call the host checks what it relies
// on: the entries are valid items of the listed folder, no more of them than
// the pages could hold, return values in their documented ranges, a read's
// count within its length (0 after a failure) and nothing written around
// its buffer, the last error valid UTF-8 of under 1024 bytes with a code
// 0..10, and the listing's document decoding back to the same entries.
#include <fuzzer/FuzzedDataProvider.h>
#include <yyjson.h>

#include <stdint.h>

#include <deque>
#include <optional>

#include "errors.h"
#include "fuzz_common.h"
#include "item.h"

namespace {

constexpr size_t k_guards = 16;
constexpr int k_max_steps = 48;
constexpr const char k_refused[] = "called from inside a backend operation";

FuzzedDataProvider *g_in;
// Texts the backend handed out live until its next call.
std::deque<std::string> g_texts;
// Sum of the capacities of the list requests since the host's listing began.
uint64_t g_cap_sum;
// Operations of the backend under way, as the backend itself counts them.
int g_depth;
// The host's read under way: every request must lie inside its buffer.
struct {
  const unsigned char *buf;
  uint64_t len;
} g_host_read;

const char *keep(std::string s) {
  g_texts.push_back(std::move(s));
  return g_texts.back().c_str();
}

// A text of the kinds a careless or hostile backend produces; NULL too.
const char *any_text(const char *folder) {
  switch (g_in->ConsumeIntegralInRange<int>(0, 15)) {
    case 0: return nullptr;
    case 1: return "";
    case 2: return ".";
    case 3: return "..";
    case 4: return "a/b";
    case 5: return "\xC0\xAF";          // overlong "/"
    case 6: return "\xED\xA0\x80";      // encoded surrogate
    case 7: return "\xF4\x90\x80\x80";  // above U+10FFFF
    case 8: return keep(std::string(4096, 'p'));
    case 9: return keep("/" + std::string(4096, 'q'));
    case 10: return folder;
    case 11: return keep(std::string(folder ? folder : "") + "/");
    default: return keep(g_in->ConsumeRandomLengthString(24));
  }
}

// A name and path that the library would usually accept under folder.
void plausible_entry(tarnu_item *it, const char *folder) {
  std::string name = g_in->ConsumeRandomLengthString(12);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) name = "n";
  std::string base = folder ? folder : "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  it->name = keep(name);
  it->path = keep(base + "/" + name);
}

void fill_record(tarnu_item *it, const char *folder) {
  if (g_in->ConsumeBool()) {
    plausible_entry(it, folder);
  } else {
    it->name = any_text(folder);
    it->path = any_text(folder);
  }
  if (g_in->ConsumeBool()) it->is_folder = g_in->ConsumeBool() ? 1 : g_in->ConsumeIntegral<int32_t>();
  if (!g_in->ConsumeBool()) return;
  it->fields = g_in->ConsumeIntegral<uint32_t>();
  if (it->fields & F_SIZE) it->size = g_in->ConsumeIntegral<int64_t>();
  if (it->fields & F_MTIME) it->mtime_ms = g_in->ConsumeIntegral<int64_t>();
  if (it->fields & F_YEAR) it->year = g_in->ConsumeBool() ? 1800 + g_in->ConsumeIntegralInRange<int32_t>(0, 8199)
                                                            : g_in->ConsumeIntegral<int32_t>();
  if (it->fields & F_TITLE) it->title = any_text(folder);
  if (it->fields & F_ID) it->id = any_text(folder);
  if (it->fields & F_LOCATOR) it->locator = any_text(folder);
  if (g_in->ConsumeBool()) it->struct_size = g_in->ConsumeIntegral<uint32_t>();
}

// A result code: mostly 0, else anything.
int any_result() {
  switch (g_in->ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return g_in->ConsumeIntegralInRange<int>(1, 10);
    case 1: return g_in->ConsumeIntegral<int>();
    default: return 0;
  }
}

// One call back into the library, which must be refused and change nothing
// but the slot.
void call_back_in() {
  bool refused = false;
  switch (g_in->ConsumeIntegralInRange<int>(0, 10)) {
    case 9: {
      unsigned char b[4];
      uint64_t got = 7;
      refused = tarnu_read("/", 0, b, sizeof b, &got) == TARNU_INVALID_ARG && got == 7;
      break;
    }
    case 0: refused = tarnu_list("/") == TARNU_INVALID_ARG; break;
    case 1: tarnu_close(); refused = true; break;
    case 2: refused = tarnu_open("hostile", "{}") == TARNU_INVALID_ARG; break;
    case 3: refused = tarnu_list_next() == -TARNU_INVALID_ARG; break;
    case 4: refused = tarnu_set_page_size(1) == TARNU_INVALID_ARG; break;
    case 5: refused = tarnu_get("/", nullptr) == TARNU_INVALID_ARG; break;
    case 6: refused = tarnu_locator("/") == nullptr; break;
    case 7: refused = strcmp(tarnu_result_json(), "{}") == 0; break;
    case 8: refused = tarnu_decode("[]") == TARNU_INVALID_ARG; break;
    default: tarnu_reset(); refused = true; break;
  }
  FUZZ_CHECK(refused && tarnu_last_code() == TARNU_INVALID_ARG && strcmp(tarnu_last_error(), k_refused) == 0,
             "a call from inside an operation was not refused: %s", tarnu_last_error());
}

// What every operation may do first: its own error text, the cancel flag,
// a call back into the library, the reading functions.
void side_effects() {
  const int what = g_in->ConsumeIntegralInRange<int>(0, 15);
  if (what == 0) {
    const int code = g_in->ConsumeBool() ? g_in->ConsumeIntegralInRange<int>(1, 10) : g_in->ConsumeIntegral<int>();
    const char *msg = g_in->ConsumeBool() ? nullptr : keep(g_in->ConsumeRandomLengthString(1200));
    const int r = tarnu_backend_error(code, msg);
    const bool takes = code >= 1 && code <= 10 && msg;
    FUZZ_CHECK(r == (takes ? code : TARNU_INVALID_ARG), "backend_error(%d) returned %d", code, r);
    if (takes) FUZZ_CHECK(tarnu_last_code() == code, "backend_error left code %d", tarnu_last_code());
  } else if (what == 1) {
    tarnu_cancel();
  } else if (what == 2) {
    call_back_in();
  } else if (what == 3) {
    // Reading works: the listing as it stands is whole.
    for (int i = 0; i < tarnu_count(); ++i) FUZZ_CHECK(tarnu_item_at(i) != nullptr, "entry %d missing", i);
  }
}

struct Enter {
  Enter() {
    ++g_depth;
    g_texts.clear();
  }
  ~Enter() { --g_depth; }
};

int op_open(void *, const char *config) {
  Enter e;
  FUZZ_CHECK(config != nullptr, "open without a configuration");
  side_effects();
  return any_result();
}

int op_list(void *, const char *path, tarnu_list_request *req) {
  Enter e;
  FUZZ_CHECK(req && req->items && req->cap >= 1 && req->cap <= 65536 && req->cancel, "bad request");
  g_cap_sum += req->cap;
  side_effects();
  const uint64_t cap = req->cap;
  const uint64_t n = g_in->ConsumeIntegralInRange<uint64_t>(0, cap < 40 ? cap : 40);
  for (uint64_t i = 0; i < n; ++i) fill_record(&req->items[i], path);
  // Writes into the guard records behind the page.
  if (g_in->ConsumeIntegralInRange<int>(0, 15) == 0) {
    const size_t g = g_in->ConsumeIntegralInRange<size_t>(0, k_guards - 1);
    switch (g_in->ConsumeIntegralInRange<int>(0, 3)) {
      case 0: req->items[cap + g].name = nullptr; break;
      case 1: req->items[cap + g].name = reinterpret_cast<const char *>(uintptr_t{8}); break;
      case 2: req->items[cap + g].name = "GUARD"; break;
      default: fill_record(&req->items[cap + g], path); break;
    }
  }
  req->count = g_in->ConsumeIntegralInRange<int>(0, 7) == 0 ? g_in->ConsumeIntegral<uint64_t>() : n;
  req->more = g_in->ConsumeBool() ? g_in->ConsumeIntegral<int32_t>() : 0;
  if (req->more || g_in->ConsumeBool()) req->next_cursor = g_in->ConsumeBool() ? any_text(path) : keep("c");
  return any_result();
}

int op_stat(void *, const char *path, tarnu_item *out) {
  Enter e;
  side_effects();
  fill_record(out, path);
  return any_result();
}

int op_locator(void *, const char *, char *out, uint64_t out_len) {
  Enter e;
  side_effects();
  const std::string text = g_in->ConsumeRandomLengthString(64);
  if (out_len == 0) return any_result();
  switch (g_in->ConsumeIntegralInRange<int>(0, 3)) {
    case 0:  // the buffer filled to its length without a NUL
      memset(out, 'x', out_len);
      break;
    case 1:  // nothing written
      break;
    default: {  // a text of any bytes, cut to fit
      const size_t n = text.size() < out_len ? text.size() : out_len - 1;
      memcpy(out, text.data(), n);
      out[n] = '\0';
    }
  }
  return any_result();
}

int op_read(void *, tarnu_read_request *req) {
  Enter e;
  FUZZ_CHECK(req && req->struct_size == sizeof(tarnu_read_request) && req->path && req->got == 0 &&
                 req->cancel && req->len <= TARNU_READ_MAX && (req->len == 0 || req->buf),
             "bad read request");
  const auto *at = static_cast<const unsigned char *>(req->buf);
  if (g_host_read.buf)
    FUZZ_CHECK(req->len == 0 || (at >= g_host_read.buf && at + req->len <= g_host_read.buf + g_host_read.len),
               "read request outside the host's buffer");
  side_effects();
  // Bytes within len only (the backend's side of the contract); the count
  // reported is anything now and then.
  const uint64_t n = g_in->ConsumeIntegralInRange<uint64_t>(0, req->len);
  if (n) memset(req->buf, 'r', n);
  req->got = g_in->ConsumeIntegralInRange<int>(0, 7) == 0 ? g_in->ConsumeIntegral<uint64_t>() : n;
  return any_result();
}

void op_close(void *) {
  FUZZ_CHECK(tarnu_backend_error(TARNU_TRANSPORT, "closing") == TARNU_INVALID_ARG,
             "backend_error accepted from close");
}

// ---------------------------------------------------------------------------
// The host

struct Host {
  std::optional<std::string> folder;  // the folder the listing's entries came from
  bool folder_known = true;           // false after a run that listed folders of its own
  uint64_t bound = 0;                 // the most entries the listing may hold
};

void check_slot() {
  const char *e = tarnu_last_error();
  const size_t n = strnlen(e, 1024);
  FUZZ_CHECK(n < 1024, "last error longer than 1023 bytes");
  FUZZ_CHECK(utf8_by_iconv(e), "last error is not UTF-8: %s", hex_of(e).c_str());
  FUZZ_CHECK(tarnu_last_code() >= 0 && tarnu_last_code() <= 10, "last code %d", tarnu_last_code());
}

void check_listing(const Host &h) {
  const int count = tarnu_count();
  FUZZ_CHECK(count >= 0 && static_cast<uint64_t>(count) <= h.bound, "%d entries, pages allowed %llu", count,
             static_cast<unsigned long long>(h.bound));
  FUZZ_CHECK(tarnu_more() == 0 || tarnu_more() == 1, "more %d", tarnu_more());
  FUZZ_CHECK(tarnu_rejected() >= 0, "rejected %d", tarnu_rejected());
  FUZZ_CHECK(tarnu_item_at(count) == nullptr && tarnu_item_at(-1) == nullptr, "entry past the listing");
  const char *folder = h.folder_known && h.folder ? h.folder->c_str() : nullptr;
  for (int i = 0; i < count; ++i) {
    const tarnu_item *it = tarnu_item_at(i);
    FUZZ_CHECK(tarnu__validate(it, folder, 0, nullptr), "entry %d invalid: %s", i, line_of(it).c_str());
    FUZZ_CHECK(it->struct_size == sizeof(tarnu_item), "entry %d struct_size %u", i, it->struct_size);
  }
}

// The listing's document decodes back to the same entries.
void check_round_trip() {
  const std::string doc = tarnu_result_json();
  yyjson_doc *d = yyjson_read(doc.c_str(), doc.size(), 0);
  FUZZ_CHECK(d != nullptr, "result document is not JSON: %s", doc.c_str());
  const bool listing = yyjson_obj_get(yyjson_doc_get_root(d), "items") != nullptr;
  yyjson_doc_free(d);
  if (!listing) return;
  const std::vector<std::string> lines = listing_lines();
  FUZZ_CHECK(tarnu_decode(doc.c_str()) == TARNU_OK, "own document refused: %s", tarnu_last_error());
  FUZZ_CHECK(listing_lines() == lines && tarnu_rejected() == 0, "document does not decode to the listing: %s",
             doc.c_str());
  g_cap_sum = lines.size();
}

const char *host_path(std::string *keep_here) {
  switch (g_in->ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return "";
    case 1: return "/d";
    case 2: *keep_here = std::string(4096, 'l'); return keep_here->c_str();
    case 3: *keep_here = std::string(4097, 'l'); return keep_here->c_str();
    case 4: *keep_here = g_in->ConsumeRandomLengthString(16); return keep_here->c_str();
    case 5:
      if (tarnu_count() > 0) {
        *keep_here = tarnu_item_path(tarnu_item_at(g_in->ConsumeIntegralInRange<int>(0, tarnu_count() - 1)));
        return keep_here->c_str();
      }
      return "/";
    default: return "/";
  }
}

void start_listing(Host &h, const char *path) {
  g_cap_sum = 0;
  h.folder = path;
  h.folder_known = true;
}

void step(Host &h, bool *ran_suite) {
  std::string path_store;
  switch (g_in->ConsumeIntegralInRange<int>(0, 12)) {
    case 12: {
      // A read into a buffer with room on both sides: nothing may be written
      // there, and the count is within len (0 after a failure).
      constexpr size_t k_margin = 16;
      unsigned char room[k_margin + 64 + k_margin];
      memset(room, 0xC5, sizeof room);
      const uint64_t len = g_in->ConsumeIntegralInRange<uint64_t>(0, 64);
      const uint64_t offset = g_in->ConsumeBool() ? g_in->ConsumeIntegral<uint64_t>() : 0;
      uint64_t got = 0xA5A5;
      g_host_read.buf = room + k_margin;
      g_host_read.len = len;
      const int rc = tarnu_read(host_path(&path_store), offset, room + k_margin, len, &got);
      g_host_read.buf = nullptr;
      FUZZ_CHECK(rc >= 0 && rc <= 10, "read returned %d", rc);
      FUZZ_CHECK(rc == TARNU_OK ? got <= len : got == 0, "read rc %d got %llu of %llu", rc,
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(len));
      for (size_t i = 0; i < sizeof room; ++i)
        if (i < k_margin || i >= k_margin + len) FUZZ_CHECK(room[i] == 0xC5, "byte %zu around the buffer written", i);
      break;
    }
    case 0: {
      const std::string config = g_in->ConsumeBool() ? "{}" : g_in->ConsumeRandomLengthString(16);
      const int rc = tarnu_open("hostile", config.c_str());
      FUZZ_CHECK(rc >= 0 && rc <= 10, "open returned %d", rc);
      start_listing(h, "");
      break;
    }
    case 1: {
      // Mostly small pages; the limits and past them now and then (a page
      // costs a buffer of its size).
      static const int edges[] = {0, -1, 65536, 65537, INT32_MIN, 300};
      const int n = g_in->ConsumeIntegralInRange<int>(0, 15) == 0
                        ? edges[g_in->ConsumeIntegralInRange<int>(0, 5)]
                        : g_in->ConsumeIntegralInRange<int>(1, 9);
      const int rc = tarnu_set_page_size(n);
      FUZZ_CHECK(rc == ((n >= 1 && n <= 65536) ? TARNU_OK : TARNU_INVALID_ARG), "page size %d: %d", n, rc);
      break;
    }
    case 2:
    case 3: {
      const char *path = host_path(&path_store);
      const std::string copy = path;
      start_listing(h, copy.c_str());
      const int rc = tarnu_list(path);
      FUZZ_CHECK(rc >= 0 && rc <= 10, "list returned %d", rc);
      break;
    }
    case 4: {
      const int rc = tarnu_list_next();
      FUZZ_CHECK(rc >= -10 && rc <= 1, "list_next returned %d", rc);
      break;
    }
    case 5: {
      const char *path = host_path(&path_store);
      const std::string copy = path;
      start_listing(h, copy.c_str());
      const int rc = tarnu_list_all(path);
      FUZZ_CHECK(rc >= 0 && rc <= 10, "list_all returned %d", rc);
      break;
    }
    case 6: {
      const char *path = host_path(&path_store);
      tarnu_item out;
      memset(&out, 0xA5, sizeof out);
      out.struct_size = g_in->ConsumeIntegralInRange<uint32_t>(0, 80);
      const uint32_t asked = out.struct_size;
      const bool give_out = g_in->ConsumeBool();
      const int rc = tarnu_get(path, give_out ? &out : nullptr);
      FUZZ_CHECK(rc >= 0 && rc <= 10, "get returned %d", rc);
      if (rc == TARNU_OK) {
        FUZZ_CHECK(tarnu_got() && tarnu__validate(tarnu_got(), nullptr, 1, nullptr), "looked-up item invalid");
        if (give_out) FUZZ_CHECK(out.struct_size == (asked == 0 || asked > 72 ? 72 : asked), "out size %u", out.struct_size);
      } else {
        FUZZ_CHECK(tarnu_got() == nullptr, "failed lookup holds an item");
        if (give_out) FUZZ_CHECK(out.struct_size == asked, "failed lookup wrote out");
      }
      break;
    }
    case 7: {
      const char *loc = tarnu_locator(host_path(&path_store));
      if (loc) FUZZ_CHECK(loc[0] && strnlen(loc, 8192) < 8192 && utf8_by_iconv(loc), "locator text %s", hex_of(loc).c_str());
      else FUZZ_CHECK(tarnu_last_code() != 0, "locator failed without a code");
      break;
    }
    case 8: check_round_trip(); break;
    case 9:
      tarnu_close();
      start_listing(h, "");
      FUZZ_CHECK(tarnu_count() == 0, "close left entries");
      break;
    case 10:
      if (*ran_suite) break;
      *ran_suite = true;
      {
        const int rc = tarnu_conformance("hostile", nullptr, g_in->ConsumeBool() ? nullptr : "/d");
        FUZZ_CHECK((rc >= 0 && rc <= 38) || rc == TARNU_OOM, "conformance returned %d", rc);
        const char *report = tarnu_result_json();
        FUZZ_CHECK(strcmp(report, "{}") != 0, "no report");
      }
      // The suite's last listing is of a folder of its own choosing.
      h.folder_known = false;
      break;
    default: tarnu_cancel(); break;
  }
  h.bound = h.folder_known ? g_cap_sum : UINT64_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tarnu_backend b;
  memset(&b, 0, sizeof b);
  b.struct_size = sizeof b;
  b.id = "hostile";
  b.caps = CAP_STAT | CAP_KNOWN_META | CAP_STABLE_ID | CAP_READ;
  b.open = op_open;
  b.list = op_list;
  b.stat = op_stat;
  b.locator = op_locator;
  b.close = op_close;
  b.read = op_read;
  if (tarnu_register(&b) != TARNU_OK) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  g_in = &in;
  // A backend refused at registration, or one the host reset away, is put
  // back: every input starts from the same registry.
  if (tarnu_backend_count() != 1) LLVMFuzzerInitialize(nullptr, nullptr);
  Host h;
  bool ran_suite = false;
  tarnu_set_page_size(1 + in.ConsumeIntegralInRange<int>(0, 7));
  const int rc = tarnu_open("hostile", "{}");
  FUZZ_CHECK(rc >= 0 && rc <= 10, "open returned %d", rc);
  check_slot();
  for (int s = 0; s < k_max_steps && in.remaining_bytes() > 0; ++s) {
    step(h, &ran_suite);
    check_slot();
    check_listing(h);
    FUZZ_CHECK(g_depth == 0, "an operation did not end");
  }
  tarnu_close();
  g_texts.clear();
  g_in = nullptr;
  return 0;
}
