// SPDX-License-Identifier: MIT
// The paging engine: lists a folder of the open backend page by page into the
// process-wide listing, holding every page against the backend contract.
#include "listing.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "call.h"
#include "errors.h"
#include "item.h"
#include "open.h"
#include "result.h"

namespace {

tarnu_item *s_items;
uint64_t s_count;
int s_rejected;
int s_more;
char *s_list_path;
const char *s_listing_backend = "";  // not owned

constexpr uint32_t k_page_default = 256;
constexpr uint32_t k_page_max = 65536;
constexpr uint64_t k_guard_records = 16;
constexpr size_t k_path_max = 4096;
constexpr uint64_t k_first_cap = 64;

// Guard records carry this text's address as their name; only the address is
// compared, so a backend cannot pass the check by copying the bytes.
constexpr char s_guard[] = "\001tarnu-guard";
static_assert(sizeof s_guard == 13, "the guard text is 13 bytes");

// The entries' texts live in chunks, newest first, so that an entry costs no
// allocation of its own and a listing is freed a chunk at a time. The first
// chunk has 4 KiB, each next one twice the last up to 64 KiB; a record whose
// texts are longer gets a chunk of its own.
struct text_chunk {
  text_chunk *older;
  size_t used, cap;
  char *bytes() { return reinterpret_cast<char *>(this + 1); }
};
constexpr size_t k_first_chunk = 4 * 1024;
constexpr size_t k_chunk = 64 * 1024;
text_chunk *s_texts;

// Where the texts end: the newest chunk and how much of it is used.
struct texts_mark {
  text_chunk *chunk;
  size_t used;
};

texts_mark texts_now(void) { return {s_texts, s_texts ? s_texts->used : 0}; }

void free_chunks(text_chunk *c, const text_chunk *until) {
  while (c != until) {
    text_chunk *older = c->older;
    free(c);
    c = older;
  }
}

// Drops the texts taken after mark.
void texts_back_to(texts_mark mark) {
  free_chunks(s_texts, mark.chunk);
  s_texts = mark.chunk;
  if (s_texts) s_texts->used = mark.used;
}

char *texts_room(size_t n) {
  if (s_texts && s_texts->cap - s_texts->used >= n) {
    char *at = s_texts->bytes() + s_texts->used;
    s_texts->used += n;
    return at;
  }
  size_t cap = !s_texts ? k_first_chunk : s_texts->cap < k_chunk / 2 ? s_texts->cap * 2 : k_chunk;
  if (cap < n) cap = n;
  if (cap > SIZE_MAX - sizeof(text_chunk)) return nullptr;
  auto *c = static_cast<text_chunk *>(malloc(sizeof(text_chunk) + cap));
  if (!c) return nullptr;
  c->older = s_texts;
  c->used = n;
  c->cap = cap;
  s_texts = c;
  return c->bytes();
}

uint32_t s_page_size = k_page_default;
uint64_t s_cap;
char *s_cursor;
bool s_listing;

const tarnu_backend *open_or_fail(void) {
  const tarnu_backend *b = tarnu__open_backend();
  if (!b) tarnu__fail(TARNU_NOT_OPEN, "no open backend");
  return b;
}

// Makes room for one more entry: capacity 64 first, then doubled.
bool grow(void) {
  uint64_t cap = s_cap ? s_cap : k_first_cap;
  while (cap < s_count + 1) cap *= 2;
  if (cap > SIZE_MAX / sizeof(tarnu_item)) return false;
  void *p = realloc(s_items, static_cast<size_t>(cap) * sizeof(tarnu_item));
  if (!p) return false;
  s_items = static_cast<tarnu_item *>(p);
  s_cap = cap;
  return true;
}

// Validates and copies one record. Each text is walked once, by the check,
// which hands its length to the copy.
int take(const tarnu_item *rec, const char *listed_folder) {
  const char *reason = nullptr;
  item_lens lens;
  if (!tarnu__validate_measure(rec, listed_folder, 0, &reason, &lens)) {
    ++s_rejected;
    tarnu__fail(TARNU_OK, "rejected entry: %s", reason ? reason : "?");
    return TARNU_OK;
  }
  if (s_count + 1 > s_cap && !grow()) return TARNU_OOM;
  char *texts = tarnu__item_copyable(rec) ? texts_room(tarnu__item_texts_size(rec, &lens)) : nullptr;
  if (!texts) return TARNU_OOM;
  tarnu__item_copy_into(&s_items[s_count], rec, &lens, texts);
  ++s_count;
  return TARNU_OK;
}

// Drops the entries appended after count and their texts, and restores the
// rejected count, so a failed page leaves nothing of itself behind.
void roll_back(uint64_t count, texts_mark texts, int rejected) {
  s_count = count;
  texts_back_to(texts);
  s_rejected = rejected;
}

void preset_page(tarnu_item *page, uint64_t n) {
  tarnu_item blank;
  tarnu__item_preset(&blank);
  for (uint64_t i = 0; i < n + k_guard_records; ++i) page[i] = blank;
  for (uint64_t g = n; g < n + k_guard_records; ++g) page[g].name = s_guard;
}

bool guard_intact(const tarnu_item *page, uint64_t n) {
  bool intact = true;
  for (uint64_t g = n; g < n + k_guard_records; ++g) intact &= page[g].name == s_guard;
  return intact;
}

// Calls the backend for one page and checks its answer. On 0, req holds the
// count and more flag and *cursor the copy of next_cursor (NULL without more).
int request_page(const tarnu_backend *b, tarnu_item *page, uint64_t n,
                 tarnu_list_request *req, char **cursor) {
  *req = tarnu_list_request{};
  req->struct_size = sizeof(tarnu_list_request);
  req->cursor = s_cursor;
  req->items = page;
  req->cap = n;
  req->cancel = tarnu__cancel_flag();

  const int r = tarnu__call({"list", s_list_path, req->cancel},
                            [&] { return b->list(b->ctx, s_list_path, req); });
  if (r == TARNU_CANCELLED) return tarnu__fail(TARNU_CANCELLED, "cancelled (backend)");
  if (r != TARNU_OK) return r;

  if (tarnu__cancelled()) return tarnu__fail(TARNU_CANCELLED, "cancelled during page");
  if (!guard_intact(page, n))
    return tarnu__fail(TARNU_TRANSPORT, "backend wrote past cap %lu", static_cast<unsigned long>(n));
  if (req->count > n)
    return tarnu__fail(TARNU_TRANSPORT, "backend returned %lu entries for cap %lu",
                       static_cast<unsigned long>(req->count), static_cast<unsigned long>(n));
  if (!req->more) return TARNU_OK;
  if (!req->next_cursor || !req->next_cursor[0])
    return tarnu__fail(TARNU_TRANSPORT, "backend set more without next_cursor");
  *cursor = tarnu__strdup(req->next_cursor);
  if (!*cursor) return tarnu__fail(TARNU_OOM, "out of memory");
  return TARNU_OK;
}

// Takes the page's records in order. A cancel seen before an entry, or memory
// running out, undoes the whole page: a retried page must not bring its
// entries twice.
int take_page(const tarnu_item *page, uint64_t count) {
  const uint64_t count_before = s_count;
  const texts_mark texts_before = texts_now();
  const int rejected_before = s_rejected;
  for (uint64_t i = 0; i < count; ++i) {
    if (tarnu__cancelled()) {
      roll_back(count_before, texts_before, rejected_before);
      return tarnu__fail(TARNU_CANCELLED, "cancelled during copy");
    }
    if (take(&page[i], s_list_path) != 0) {
      roll_back(count_before, texts_before, rejected_before);
      return tarnu__fail(TARNU_OOM, "out of memory copying entries");
    }
  }
  return TARNU_OK;
}

// Fetches and takes one page. The caller has made sure that a backend is open
// and a path is set. On failure the cursor and more flag keep their values,
// so the same page can be asked for again.
int fetch_page(const tarnu_backend *b) {
  if (tarnu__cancelled()) return tarnu__fail(TARNU_CANCELLED, "cancelled");
  const uint64_t n = s_page_size;
  auto *page = static_cast<tarnu_item *>(malloc((n + k_guard_records) * sizeof(tarnu_item)));
  if (!page) return tarnu__fail(TARNU_OOM, "out of memory (page of %lu)", static_cast<unsigned long>(n));
  preset_page(page, n);

  tarnu_list_request req;
  char *cursor = nullptr;
  int rc = request_page(b, page, n, &req, &cursor);
  if (rc == TARNU_OK) rc = take_page(page, req.count);
  free(page);
  if (rc != TARNU_OK) {
    free(cursor);
    return rc;
  }
  free(s_cursor);
  s_cursor = cursor;
  s_more = req.more ? 1 : 0;
  return TARNU_OK;
}

void free_entries(tarnu_item *items, text_chunk *texts) {
  free_chunks(texts, nullptr);
  free(items);
}

// Steps of tarnu_list up to the copy of its path into s_list_path.
int start_listing(const char *path, const tarnu_backend **backend) {
  const tarnu_backend *b = open_or_fail();
  if (!b) return TARNU_NOT_OPEN;
  if (!path) return tarnu__fail(TARNU_INVALID_ARG, "path is NULL");
  const size_t len = strnlen(path, k_path_max + 1);
  if (len > k_path_max) return tarnu__fail(TARNU_INVALID_ARG, "path too long");
  s_list_path = static_cast<char *>(malloc(len + 1));
  if (!s_list_path) return tarnu__fail(TARNU_OOM, "out of memory");
  memcpy(s_list_path, path, len + 1);
  *backend = b;
  return TARNU_OK;
}

}  // namespace

void tarnu__listing_clear(void) {
  free_entries(s_items, s_texts);
  s_items = nullptr;
  s_texts = nullptr;
  s_cap = 0;
  s_count = 0;
  s_rejected = 0;
  s_more = 0;
  free(s_list_path);
  s_list_path = nullptr;
  free(s_cursor);
  s_cursor = nullptr;
  s_listing = false;
  s_listing_backend = "";
}

void tarnu__listing_start_without_backend(const char *path, const char *backend) {
  s_list_path = tarnu__strdup(path);
  s_listing_backend = backend;
}

int tarnu__listing_take(const tarnu_item *rec, const char *listed_folder) {
  return take(rec, listed_folder);
}

void tarnu__listing_count_rejected(void) { ++s_rejected; }

const char *tarnu__listing_path(void) { return s_list_path; }

const char *tarnu__listing_backend(void) { return s_listing_backend; }

void tarnu__page_size_reset(void) { s_page_size = k_page_default; }

extern "C" {

int tarnu_set_page_size(int n) {
  if (tarnu__refused_in_op()) return TARNU_INVALID_ARG;
  if (n < 1 || static_cast<uint32_t>(n) > k_page_max)
    return tarnu__fail(TARNU_INVALID_ARG, "page size must be 1..%d", static_cast<int>(k_page_max));
  s_page_size = static_cast<uint32_t>(n);
  return TARNU_OK;
}

int tarnu_list(const char *path) {
  if (tarnu__refused_in_op()) return TARNU_INVALID_ARG;
  // The path may be an entry's own text (a host listing a folder it found in
  // the listing): the old entries are freed only once it has been copied.
  tarnu_item *old_items = s_items;
  text_chunk *old_texts = s_texts;
  s_items = nullptr;
  s_texts = nullptr;
  s_count = 0;
  tarnu__listing_clear();
  s_res_kind = RES_LISTING;
  tarnu__cancel_clear();
  const tarnu_backend *b = nullptr;
  const int started = start_listing(path, &b);
  free_entries(old_items, old_texts);
  if (started != TARNU_OK) return started;

  s_listing = true;
  s_listing_backend = b->id;
  tarnu__clear_error();
  const int rc = fetch_page(b);
  if (rc != TARNU_OK) s_more = 0;
  return rc;
}

int tarnu_list_next(void) {
  if (tarnu__refused_in_op()) return -TARNU_INVALID_ARG;
  const tarnu_backend *b = open_or_fail();
  if (!b) return -TARNU_NOT_OPEN;
  if (!s_listing || !s_more) return 0;
  const int rc = fetch_page(b);
  return rc != TARNU_OK ? -rc : s_more;
}

int tarnu_list_all(const char *path) {
  if (tarnu__refused_in_op()) return TARNU_INVALID_ARG;
  int rc = tarnu_list(path);
  while (rc == TARNU_OK && s_listing && s_more) {
    const tarnu_backend *b = open_or_fail();
    rc = b ? fetch_page(b) : TARNU_NOT_OPEN;
  }
  return rc;
}

int tarnu_more(void) { return s_more; }

int tarnu_count(void) { return static_cast<int>(s_count); }

const tarnu_item *tarnu_item_at(int i) {
  if (i < 0 || static_cast<uint64_t>(i) >= s_count) return nullptr;
  return &s_items[i];
}

int tarnu_rejected(void) { return s_rejected; }

}  // extern "C"
