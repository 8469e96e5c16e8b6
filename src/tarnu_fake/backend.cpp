// SPDX-License-Identifier: MIT
// The fake backend: the five operations served from the fake tree, and the
// controls a test steers it with (caps, faults, counters).
#include "backend.h"

#include <stdint.h>
#include <string.h>

#include <yyjson.h>

#include "decimal.h"
#include "errors.h"
#include "registry.h"
#include "tree.h"

namespace {

constexpr const char k_id[] = "fake";
constexpr const char k_default_tree[] = "{\"name\":\"\",\"children\":[]}";
constexpr const char k_locator_prefix[] = "fake://";
constexpr size_t k_prefix_len = sizeof k_locator_prefix - 1;
// The caps it may be given: every known bit (CAP_READ switches reading on).
constexpr unsigned k_caps_allowed = k_tarnu_known_caps;
constexpr int k_op_first = FAKE_OP_OPEN;
constexpr int k_op_last = FAKE_OP_READ_OVER;
// Above this a cursor's next digit could wrap the 64-bit position.
constexpr uint64_t k_cursor_before_digit = 1844674407370955151u;

uint32_t s_caps = CAP_RESERVED_01 | CAP_STAT | CAP_KNOWN_META | CAP_STABLE_ID;
int32_t s_fault[k_op_last + 1];
int32_t s_calls[k_op_last + 1];
size_t s_page_limit;  // 0: none
uint8_t s_is_open;
char s_cursor_buf[32];

void count_call(int op) { s_calls[op] = static_cast<int32_t>(static_cast<uint32_t>(s_calls[op]) + 1); }

bool op_known(int op) { return op >= k_op_first && op <= k_op_last; }

// Points the record at the node's texts; the caps decide which optional
// bits survive, while the values are written all the same.
void item_fill(tarnu_item *it, const fake_node &n) {
  uint32_t fields = n.fields;
  if (!(s_caps & CAP_KNOWN_META)) fields &= ~(F_TITLE | F_YEAR);
  if (!(s_caps & CAP_STABLE_ID)) fields &= ~F_ID;
  it->fields = fields;
  it->name = n.name;
  it->path = n.path;
  it->is_folder = n.is_folder;
  it->year = n.year;
  it->size = n.size;
  it->mtime_ms = n.mtime_ms;
  it->title = n.title;
  it->id = n.id;
  it->locator = nullptr;
}

// A cursor is the decimal position of the next child; NULL or "" is 0.
bool parse_cursor(const char *cursor, uint64_t *pos) {
  uint64_t v = 0;
  for (const char *c = cursor ? cursor : ""; *c; ++c) {
    if (*c < '0' || *c > '9' || v > k_cursor_before_digit) return false;
    v = v * 10 + static_cast<uint64_t>(*c - '0');
  }
  *pos = v;
  return true;
}

// The cancel flag may be raised from another thread while a page is filled:
// it is read with an atomic load.
bool flag_raised(volatile int *flag) { return flag && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0; }

int register_fake() {
  if (tarnu__find(k_id)) tarnu__unregister(k_id);
  tarnu_backend d;
  memset(&d, 0, sizeof d);
  d.struct_size = sizeof d;
  d.id = k_id;
  d.caps = s_caps;
  d.open = fake_open;
  d.list = fake_list;
  d.stat = fake_stat;
  d.locator = fake_locator;
  d.close = fake_close;
  d.read = fake_read;
  return tarnu_register(&d);
}

// Reads the configuration's "page_size" into s_page_limit. A reader that ran
// out of memory says so in the slot, so that the library's "open" message
// does not replace it: the configuration itself is sound.
int read_config(const char *config) {
  yyjson_read_err err;
  yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(config), strlen(config), 0, nullptr, &err);
  if (!doc)
    return err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION ? tarnu__fail(TARNU_OOM, "out of memory")
                                                           : TARNU_BAD_CONFIG;
  s_page_limit = 0;
  int rc = TARNU_OK;
  yyjson_val *page_size = yyjson_obj_get(yyjson_doc_get_root(doc), "page_size");
  if (page_size) {
    if (yyjson_is_int(page_size) && yyjson_get_sint(page_size) >= 1)
      s_page_limit = static_cast<size_t>(yyjson_get_sint(page_size));
    else
      rc = TARNU_BAD_CONFIG;
  }
  yyjson_doc_free(doc);
  return rc;
}

}  // namespace

int fake_open(void *, const char *config) {
  count_call(FAKE_OP_OPEN);
  if (s_fault[FAKE_OP_OPEN]) return s_fault[FAKE_OP_OPEN];
  int rc = read_config(config);
  if (rc != TARNU_OK) return rc;
  if (s_nn == 0 && fake_load_tree(k_default_tree) != TARNU_OK) return TARNU_OOM;
  s_is_open = 1;
  return TARNU_OK;
}

int fake_list(void *, const char *path, tarnu_list_request *req) {
  count_call(FAKE_OP_LIST);
  if (!s_is_open) return TARNU_NOT_OPEN;
  if (!req || !req->items || !path || req->cap == 0) return TARNU_INVALID_ARG;
  uint64_t pos;
  if (!parse_cursor(req->cursor, &pos)) return TARNU_INVALID_ARG;
  int op = FAKE_OP_LIST;
  if (pos > 0) {
    op = FAKE_OP_LIST_NEXT;
    count_call(op);
  }
  if (s_fault[op]) return s_fault[op];

  int index = find_node(path);
  if (index < 0) return TARNU_NOT_FOUND;
  const fake_node &folder = s_nodes[index];
  if (folder.is_folder == 0 || pos > folder.kid_count) return TARNU_INVALID_ARG;

  uint64_t limit = req->cap;
  if (s_page_limit != 0 && s_page_limit < limit) limit = s_page_limit;
  int32_t cancel_after = s_fault[FAKE_OP_CANCEL_AFTER];
  req->count = 0;
  int more = 0;
  for (; pos < folder.kid_count; ++pos) {
    if (req->count == limit) {
      more = 1;
      break;
    }
    if (cancel_after > 0 && static_cast<uint64_t>(cancel_after) == req->count) {
      s_fault[FAKE_OP_CANCEL_AFTER] = 0;
      tarnu_cancel();
    }
    if (flag_raised(req->cancel)) return TARNU_CANCELLED;
    item_fill(&req->items[req->count++], s_nodes[folder.kids[pos]]);
  }
  if (flag_raised(req->cancel)) return TARNU_CANCELLED;

  req->more = more;
  req->next_cursor = nullptr;
  if (more) {
    *tarnu__put_unsigned(s_cursor_buf, pos) = '\0';
    req->next_cursor = s_cursor_buf;
  }
  return TARNU_OK;
}

int fake_stat(void *, const char *path, tarnu_item *out) {
  count_call(FAKE_OP_STAT);
  if (!s_is_open) return TARNU_NOT_OPEN;
  if (s_fault[FAKE_OP_STAT]) return s_fault[FAKE_OP_STAT];
  if (!(s_caps & CAP_STAT)) return TARNU_UNSUPPORTED;
  if (!path || !out) return TARNU_INVALID_ARG;
  int index = find_node(path);
  if (index < 0) return TARNU_NOT_FOUND;
  item_fill(out, s_nodes[index]);
  return TARNU_OK;
}

int fake_locator(void *, const char *path, char *out, uint64_t out_len) {
  count_call(FAKE_OP_LOCATOR);
  if (!s_is_open) return TARNU_NOT_OPEN;
  if (s_fault[FAKE_OP_LOCATOR]) return s_fault[FAKE_OP_LOCATOR];
  if (!path || !out) return TARNU_INVALID_ARG;
  int index = find_node(path);
  if (index < 0) return TARNU_NOT_FOUND;
  const fake_node &n = s_nodes[index];
  if (n.is_folder != 0) return TARNU_INVALID_ARG;
  size_t len = strlen(n.path);
  if (len + k_prefix_len + 1 > out_len) return TARNU_INVALID_ARG;
  memcpy(out, k_locator_prefix, k_prefix_len);
  memcpy(out + k_prefix_len, n.path, len + 1);
  return TARNU_OK;
}

void fake_close(void *) { s_is_open = 0; }

int fake_read(void *, tarnu_read_request *req) {
  count_call(FAKE_OP_READ);
  if (!s_is_open) return TARNU_NOT_OPEN;
  if (s_fault[FAKE_OP_READ]) return s_fault[FAKE_OP_READ];
  if (!(s_caps & CAP_READ)) return TARNU_UNSUPPORTED;
  if (!req || !req->path || (req->len > 0 && !req->buf)) return TARNU_INVALID_ARG;
  const int index = find_node(req->path);
  if (index < 0) return TARNU_NOT_FOUND;
  const fake_node &n = s_nodes[index];
  if (n.is_folder != 0) return TARNU_INVALID_ARG;
  if (flag_raised(req->cancel)) return TARNU_CANCELLED;

  const uint64_t size = fake_content_len(n);
  uint64_t count = req->offset >= size ? 0 : size - req->offset;
  if (count > req->len) count = req->len;
  // A short count inside the file: the backend stops early while more follows.
  const int32_t short_at = s_fault[FAKE_OP_READ_SHORT];
  if (short_at > 0 && count > static_cast<uint64_t>(short_at)) count = static_cast<uint64_t>(short_at);
  auto *out = static_cast<unsigned char *>(req->buf);
  if (count > 0 && n.content)
    memcpy(out, n.content + req->offset, count);
  else if (count > 0)
    fake_generate(n.path, req->offset, out, count);
  req->got = s_fault[FAKE_OP_READ_OVER] ? req->len + 1 : count;
  return TARNU_OK;
}

extern "C" {

int tarnu_fake_register(void) {
  if (tarnu__refused_in_op()) return TARNU_INVALID_ARG;
  return register_fake();
}

int tarnu_fake_set_caps(unsigned caps) {
  if (tarnu__refused_in_op()) return TARNU_INVALID_ARG;
  if (caps & ~k_caps_allowed) return tarnu__fail(TARNU_INVALID_ARG, "unknown capability bits");
  s_caps = caps;
  return tarnu__find(k_id) ? register_fake() : TARNU_OK;
}

int tarnu_fake_set_fault(int op, int value) {
  if (tarnu__refused_in_op()) return TARNU_INVALID_ARG;
  if (op == 0) {
    memset(s_fault, 0, sizeof s_fault);
    memset(s_calls, 0, sizeof s_calls);
    return TARNU_OK;
  }
  if (!op_known(op)) return tarnu__fail(TARNU_INVALID_ARG, "unknown fault op %d", op);
  s_fault[op] = value;
  return TARNU_OK;
}

int tarnu_fake_calls(int op) { return op_known(op) ? s_calls[op] : -1; }

}  // extern "C"
