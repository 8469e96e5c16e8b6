// SPDX-License-Identifier: MIT
#include "broken_backends.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "registry.h"

namespace {

// Serves a constant tree through the tarnu_backend callbacks, bending single answers according to
// the bits in faults and the value of locator_mode. install registers a descriptor whose ctx is
// the object, and op_list, op_stat and op_locator cast it back to reach the members. Paths pass
// through normal before the lookup, and fill turns a node into a record for both list and stat.
// Listing keeps state between calls: cursor_ backs the next_cursor text, and rotation_, set by a
// first page of the root, is reused by the pages after it.
struct node {
  const char *name;
  const char *path;
  int folder;
  int64_t size;
  int64_t mtime;
  const char *title;
  int year;
  const char *id;
};

constexpr node k_root = {"", "/", 1, -1, -1, nullptr, 0, nullptr};
constexpr node k_root_kids[] = {
    {"d", "/d", 1, -1, -1, nullptr, 0, nullptr},
    {"e", "/e", 1, -1, -1, nullptr, 0, nullptr},
    {"f1", "/f1", 0, 1, 1000, "One", 0, nullptr},
    {"f2", "/f2", 0, 2, 2000, nullptr, 2001, nullptr},
    {"f3", "/f3", 0, 3, 3000, "Three", 0, "id-3"},
    {"f4", "/f4", 0, 4, 4000, nullptr, 0, nullptr},
    {"f5", "/f5", 0, 5, 5000, nullptr, 0, nullptr},
    {"f6", "/f6", 0, 6, 6000, nullptr, 0, nullptr},
    {"f7", "/f7", 0, 7, 7000, nullptr, 0, nullptr},
    {"f8", "/f8", 0, 8, 8000, nullptr, 0, nullptr},
};
constexpr node k_d_kids[] = {{"x", "/d/x", 0, 3, -1, nullptr, 0, nullptr}};
constexpr node k_self_loop = {"d", "/d", 1, -1, -1, nullptr, 0, nullptr};

// Strips trailing slashes only, so "/d//" becomes "/d", while "" and "///" both become "/".
// Slashes inside the path stay and make the lookup miss.
std::string normal(const char *path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p.empty() ? "/" : p;
}

// The children of folder p, or false when p is no folder of the tree.
bool folder_kids(const std::string &p, bool self_loop, std::vector<const node *> *out) {
  if (p == "/") {
    for (const node &n : k_root_kids) out->push_back(&n);
    return true;
  }
  if (p == "/d") {
    // The entry carries the path of the folder being listed, so a walk that follows it comes back
    // to "/d".
    if (self_loop) out->push_back(&k_self_loop);
    for (const node &n : k_d_kids) out->push_back(&n);
    return true;
  }
  // "/e" is a folder with nothing to add; files and unknown paths both give false.
  return p == "/e";
}

const node *find(const std::string &p) {
  if (p == "/") return &k_root;
  for (const node &n : k_root_kids)
    if (p == n.path) return &n;
  for (const node &n : k_d_kids)
    if (p == n.path) return &n;
  return nullptr;
}

void fill(tarnu_item *it, const node &n, uint32_t caps, bool keep_meta) {
  it->name = n.name;
  it->path = n.path;
  it->is_folder = n.folder;
  it->size = n.size;
  it->mtime_ms = n.mtime;
  it->title = n.title;
  it->year = n.year;
  it->id = n.id;
  // The bits follow from the node's values: -1 means no size or time, 0 no year, null no title or
  // id. f1 (size 1, title "One", year 0) gets F_SIZE, F_MTIME and F_TITLE.
  it->fields = (n.size >= 0 ? F_SIZE : 0) | (n.mtime >= 0 ? F_MTIME : 0) |
               (n.title ? F_TITLE : 0) | (n.year ? F_YEAR : 0) | (n.id ? F_ID : 0);
  if (keep_meta) return;
  // Only the bits are cleared; the title, year and id values stay in the record.
  if (!(caps & CAP_KNOWN_META)) it->fields &= ~(F_TITLE | F_YEAR);
  if (!(caps & CAP_STABLE_ID)) it->fields &= ~F_ID;
}

}  // namespace

BrokenBackend::BrokenBackend(unsigned f, uint32_t c, BrokenLocator l)
    : faults(f), caps(c), locator_mode(l) {}

BrokenBackend::~BrokenBackend() {
  if (!id_.empty()) tarnu__unregister(id_.c_str());
}

int BrokenBackend::install(const char *id) {
  tarnu_backend d;
  memset(&d, 0, sizeof d);
  d.struct_size = sizeof d;
  d.id = id;
  d.caps = caps;
  d.ctx = this;
  d.open = op_open;
  d.list = op_list;
  d.stat = op_stat;
  d.locator = op_locator;
  d.close = op_close;
  const int rc = tarnu_register(&d);
  // Set only after a successful registration, so the destructor never unregisters an id that this
  // object failed to obtain.
  if (rc == TARNU_OK) id_ = id;
  return rc;
}

int BrokenBackend::op_open(void *, const char *) { return TARNU_OK; }
void BrokenBackend::op_close(void *) {}
int BrokenBackend::op_list(void *ctx, const char *path, tarnu_list_request *req) {
  return static_cast<BrokenBackend *>(ctx)->list(path, req);
}
int BrokenBackend::op_stat(void *ctx, const char *path, tarnu_item *out) {
  return static_cast<const BrokenBackend *>(ctx)->stat(path, out);
}
int BrokenBackend::op_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  return static_cast<const BrokenBackend *>(ctx)->locator(path, out, out_len);
}

int BrokenBackend::list(const char *path, tarnu_list_request *req) {
  if (!path || !req || !req->items || req->cap == 0) return TARNU_INVALID_ARG;
  const std::string p = normal(path);
  std::vector<const node *> kids;
  if (!folder_kids(p, faults & BROKEN_CHILD_SELF_LOOP, &kids)) {
    if (!(faults & BROKEN_MISSING_ANSWERS)) return TARNU_NOT_FOUND;
    req->count = 0;
    req->more = 0;
    return TARNU_OK;
  }
  // Tested after the folder lookup, so a path that is no folder still gets its own answer at cap
  // 2.
  if ((faults & BROKEN_FAILS_CAP_2) && req->cap == 2) return TARNU_TRANSPORT;
  if ((faults & BROKEN_CHILD_FAILS) && p == "/d") return TARNU_TRANSPORT;
  if ((faults & BROKEN_EMPTY_WHEN_CANCELLED) && req->cancel && *req->cancel) {
    req->count = 0;
    return TARNU_OK;
  }
  const size_t n = kids.size();
  size_t pos = 0;
  // A null or empty cursor means the first page; otherwise it is the decimal offset that an
  // earlier page put into cursor_.
  if (req->cursor && req->cursor[0]) pos = strtoul(req->cursor, nullptr, 10);
  // An offset equal to n passes and yields an empty last page. Larger ones must stop here, or n -
  // pos below would wrap around.
  if (pos > n) return TARNU_INVALID_ARG;
  const bool is_root = p == "/";
  if (pos == 0 && is_root) {
    // Fixed once per root listing, so that its pages agree on the order. With 10 root entries the
    // third listing gets 2 % 10 = 2 and starts at f1; the eleventh starts at d again.
    rotation_ = (faults & BROKEN_ROTATES) ? root_listings_ % static_cast<int>(n) : 0;
    ++root_listings_;
  }
  const size_t rot = is_root ? static_cast<size_t>(rotation_) : 0;
  const size_t take = req->cap < n - pos ? static_cast<size_t>(req->cap) : n - pos;
  size_t writes = take;
  if ((faults & BROKEN_WRITES_RECORD_2) && req->cap == 2 && pos + 3 <= n) writes = 3;
  const bool reverse = (faults & BROKEN_REVERSES_LATER_PAGES) && pos > 0;

  // Zeroed before the loop, so a cancelled call reports no records even if some were already
  // filled.
  req->count = 0;
  for (size_t i = 0; i < writes; ++i) {
    if (!(faults & BROKEN_IGNORES_CANCEL) && req->cancel && *req->cancel) return TARNU_CANCELLED;
    // Reversal stays within the page: at offset 3 with cap 3 the offsets run 5, 4, 3. A record
    // written beyond take keeps its plain position.
    const size_t at = reverse && i < take ? take - 1 - i : i;
    fill(&req->items[i], *kids[(pos + at + rot) % n], caps, faults & BROKEN_META_BITS);
  }
  // A pointer into no mapped memory: reading through it faults at once.
  if ((faults & BROKEN_GUARD_NAME_WILD) && req->cap == 2)
    req->items[2].name = reinterpret_cast<const char *>(uintptr_t{8});
  // The guard's bytes, at an address of the backend's own.
  static char guard_copy[] = "GUARD";
  if ((faults & BROKEN_GUARD_NAME_COPY) && req->cap == 2) req->items[2].name = guard_copy;
  req->count = (faults & BROKEN_COUNT_3_FOR_CAP_2) && req->cap == 2 ? 3 : take;
  req->more = pos + take < n && !(faults & BROKEN_NO_MORE);
  if (req->more) {
    // Kept in a member because the caller reads the text after this call returns. With 10 entries
    // and cap 4 the cursors are "4" and "8", and the third page holds the last 2.
    cursor_ = std::to_string(pos + take);
    req->next_cursor = (faults & BROKEN_EMPTY_CURSOR)  ? ""
                       : (faults & BROKEN_NULL_CURSOR) ? nullptr
                                                       : cursor_.c_str();
  }
  return TARNU_OK;
}

int BrokenBackend::stat(const char *path, tarnu_item *out) const {
  const node *n = find(normal(path));
  if (!n) return (faults & BROKEN_MISSING_ANSWERS) ? TARNU_ACCESS : TARNU_NOT_FOUND;
  fill(out, *n, caps, faults & BROKEN_META_BITS);
  // The stat faults alter the filled record, not the constant node, so list keeps reporting the
  // true values. f1 has size 1 in a listing and 2 here.
  if ((faults & BROKEN_STAT_SIZE) && !n->folder) out->size += 1;
  if ((faults & BROKEN_STAT_NAME) && !n->folder) out->name = "other";
  if ((faults & BROKEN_STAT_KIND) && !n->folder) out->is_folder = 1;
  return TARNU_OK;
}

int BrokenBackend::locator(const char *path, char *out, uint64_t out_len) const {
  const node *n = find(normal(path));
  if (!n) return TARNU_NOT_FOUND;
  if (n->folder) return TARNU_INVALID_ARG;
  const std::string text = std::string("broken://") + n->path;
  switch (locator_mode) {
    case LOCATOR_CORRECT:
      if (text.size() + 1 > out_len) return TARNU_INVALID_ARG;
      memcpy(out, text.c_str(), text.size() + 1);
      return TARNU_OK;
    case LOCATOR_OVERRUN:
      memcpy(out, text.c_str(), text.size() + 1);
      return TARNU_OK;
    case LOCATOR_SHORT:
      memcpy(out, "abc", 4);
      return TARNU_OK;
    case LOCATOR_FILL_NO_NUL:
      memset(out, 'x', out_len);
      return TARNU_OK;
    case LOCATOR_SILENT_OK:
      return TARNU_OK;
    case LOCATOR_NUL_ONE_PAST: {
      const size_t n = text.size() < out_len ? text.size() : static_cast<size_t>(out_len);
      memcpy(out, text.c_str(), n);
      out[n] = '\0';
      return TARNU_OK;
    }
  }
  // Reached only when locator_mode holds none of the enumerators.
  return TARNU_TRANSPORT;
}
