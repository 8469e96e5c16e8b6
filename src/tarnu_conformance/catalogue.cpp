// SPDX-License-Identifier: MIT
// The assertion catalogue: the backend contract and the library behaviour a
// host relies on, as named assertions run in one fixed order. Most go through
// the exported operations; direct calls of the backend's own list, locator
// and read slots show what the library would otherwise hide.
#include "catalogue.h"
#include "read_checks.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tarnu.h"
#include "tarnu/errors.h"
#include "tarnu/item.h"
#include "tarnu/call.h"
#include "tarnu/registry.h"

namespace {

constexpr const char k_malformed_config[] = "{not json";
constexpr int k_page_reference = 1000;
constexpr int k_page_child = 256;
constexpr int k_page_small = 7;
constexpr int k_page_one = 1;
constexpr int k_max_samples = 16;
constexpr size_t k_direct_records = 64;
constexpr uint64_t k_raw_cap = 2;
constexpr uint64_t k_poll_cap = 4;
// Root entries from which a cap of 2 must leave more to come; also the count
// that breaks the cap of 2.
constexpr size_t k_truncating_entries = 3;
constexpr const char k_guard_name[] = "GUARD";
constexpr uint64_t k_locator_len = 4;
constexpr size_t k_canary_len = 256;
constexpr char k_canary = 'Z';
// The canary window sits at the front of a buffer as large as the longest
// locator the library accepts, so a slot that ignores the length spoils the
// canary instead of the stack.
constexpr size_t k_locator_room = 8192;
constexpr const char k_missing_file[] = "/__tarnu_conformance_missing__/x";
constexpr const char k_missing_folder[] = "/__tarnu_conformance_missing__";

struct run {
  run_report *rep;
  const char *id;
  const char *config;
  const char *root;
  tarnu_backend entry;  // copy of the registry entry under test

  snapshot root_snap;   // the reference of every comparison
  snapshot cap1_snap;
  snapshot cap7_snap;
  snapshot again_snap;

  // Copies of root entry paths. A copy that cannot be allocated counts as
  // absent: the first folder or file stays unset, and sampling stops.
  char *first_folder;
  char *first_file;
  bool folder_taken;
  bool file_taken;
  char *samples[k_max_samples];
  int sample_count;
  bool sampling_stopped;
  int meta_count;
  int id_count;

  // The suite's own records, request and cancel flag for the direct calls.
  tarnu_item records[k_direct_records];
  tarnu_list_request req;
  int flag;
  char locator_buf[k_locator_room];
};

const char *name_of(int code) { return tarnu_strerror(code); }

// Counts are printed with %lu.
unsigned long to_ul(uint64_t v) { return static_cast<unsigned long>(v); }

// True when s holds the listing and equals the root snapshot; *first_diff is
// 0 when no comparison could be made.
bool same_as_root(const run &r, const snapshot &s, size_t *first_diff) {
  *first_diff = 0;
  return s.rc == TARNU_OK && snap_eq(&s, &r.root_snap, first_diff);
}

// First listing index whose path equals path, or -1; the count is read anew
// at every step.
int index_of_path(const char *path) {
  for (int k = 0; k < tarnu_count(); ++k)
    if (strcmp(tarnu_item_path(tarnu_item_at(k)), path) == 0) return k;
  return -1;
}

int count_path(const char *path) {
  int n = 0;
  for (int k = 0; k < tarnu_count(); ++k)
    if (strcmp(tarnu_item_path(tarnu_item_at(k)), path) == 0) ++n;
  return n;
}

// "/" and "" both name the root; any other root has no second spelling.
const char *other_root_text(const char *root) {
  if (strcmp(root, "/") == 0) return "";
  if (strcmp(root, "") == 0) return "/";
  return nullptr;
}

void keep_once(char **slot, bool *taken, const char *path) {
  if (*taken) return;
  *taken = true;
  *slot = tarnu__strdup(path);
}

void keep_sample(run &r, const char *path) {
  if (r.sampling_stopped || r.sample_count >= k_max_samples) return;
  char *copy = tarnu__strdup(path);
  if (!copy) {
    r.sampling_stopped = true;
    return;
  }
  r.samples[r.sample_count++] = copy;
}

// Presets the suite's records as the library presets a page; the records
// behind cap get the guard name when guards is set.
void prepare_direct_list(run &r, uint64_t cap, bool guards, int flag) {
  memset(r.records, 0, sizeof r.records);
  for (tarnu_item &rec : r.records) {
    rec.struct_size = sizeof(tarnu_item);
    rec.size = -1;
    rec.mtime_ms = -1;
  }
  if (guards)
    for (size_t i = cap; i < k_direct_records; ++i) r.records[i].name = k_guard_name;
  r.flag = flag;
  r.req = tarnu_list_request{};
  r.req.struct_size = sizeof(tarnu_list_request);
  r.req.cursor = nullptr;
  r.req.items = r.records;
  r.req.cap = cap;
  r.req.cancel = &r.flag;
}

// A guard record is intact while its name still holds the address of the
// suite's own text. Only the address is compared: a pointer the backend wrote
// there may lead anywhere, and is never read through.
bool guard_intact(const run &r, uint64_t cap) {
  for (size_t i = cap; i < k_direct_records; ++i)
    if (r.records[i].name != k_guard_name) return false;
  return true;
}

// Returns whether the registry has an entry for the id.
bool check_registration(run &r) {
  const tarnu_backend *found = tarnu__find(r.id);
  check(r.rep, found != nullptr, "registration.present", "id '%s'", r.id ? r.id : "(null)");
  if (!found) return false;
  r.entry = *found;
  const tarnu_backend &e = r.entry;
  check(r.rep, e.open && e.list && e.locator && e.close, "registration.required_slots", nullptr);
  const bool has_cap = (e.caps & CAP_STAT) != 0;
  check(r.rep, has_cap == (e.stat != nullptr), "registration.stat_iff_cap", "caps=0x%x stat=%s",
        e.caps, e.stat ? "set" : "NULL");
  check(r.rep, (e.caps & ~k_tarnu_known_caps) == 0, "registration.known_caps", "caps=0x%x", e.caps);
  return true;
}

// Returns whether the real open succeeded.
bool check_open(run &r) {
  int rc = tarnu_open(r.id, k_malformed_config);
  check(r.rep, rc == TARNU_BAD_CONFIG, "open.malformed_config_rejected", "rc=%s", name_of(rc));
  rc = tarnu_open(r.id, r.config);
  check(r.rep, rc == TARNU_OK, "open.ok", "rc=%s %s", name_of(rc), tarnu_last_error());
  return rc == TARNU_OK;
}

// Reads the root listing the root snapshot left behind.
void walk_root(run &r) {
  const int count = tarnu_count();
  for (int i = 0; i < count; ++i) {
    const tarnu_item *it = tarnu_item_at(i);
    const char *path = tarnu_item_path(it);
    if (tarnu_item_is_folder(it) != 0)
      keep_once(&r.first_folder, &r.folder_taken, path);
    else
      keep_once(&r.first_file, &r.file_taken, path);
    keep_sample(r, path);
    const unsigned fields = tarnu_item_fields(it);
    if ((fields & (F_TITLE | F_YEAR)) && !(r.entry.caps & CAP_KNOWN_META)) ++r.meta_count;
    if ((fields & F_ID) && !(r.entry.caps & CAP_STABLE_ID)) ++r.id_count;
  }
}

// Returns whether the root was listed.
bool check_root(run &r) {
  take_snapshot(r.root, k_page_reference, &r.root_snap);
  const snapshot &s = r.root_snap;
  check(r.rep, s.rc == TARNU_OK, "root.list_ok", "rc=%s %s", name_of(s.rc), tarnu_last_error());
  if (s.rc != TARNU_OK) return false;
  check(r.rep, s.rejected == 0, "root.no_rejected_entries", "rejected=%d last='%s'", s.rejected,
        tarnu_last_error());
  walk_root(r);
  check(r.rep, r.meta_count == 0, "root.meta_bits_need_CAP_KNOWN_META", "%d entries", r.meta_count);
  check(r.rep, r.id_count == 0, "root.id_bit_needs_CAP_STABLE_ID", "%d entries", r.id_count);

  if (const char *other = other_root_text(r.root)) {
    snapshot o;
    take_snapshot(other, k_page_reference, &o);
    size_t diff;
    const bool same = same_as_root(r, o, &diff);
    check(r.rep, same, "root.empty_equals_slash", "rc=%s n=%lu vs %lu", name_of(o.rc), to_ul(o.n),
          to_ul(s.n));
    snapshot_free(&o);
  }
  return true;
}

void check_paging(run &r) {
  prepare_direct_list(r, k_raw_cap, true, 0);
  const int rc = tarnu__call({nullptr, r.root, r.req.cancel},
                             [&] { return r.entry.list(r.entry.ctx, r.root, &r.req); });
  const bool guard = guard_intact(r, k_raw_cap);
  check(r.rep, rc == TARNU_OK && r.req.count < k_truncating_entries && guard,
        "paging.raw_cap_honoured", "rc=%s count=%lu guard=%d", name_of(rc), to_ul(r.req.count),
        guard ? 1 : 0);
  check(r.rep, !r.req.more || (r.req.next_cursor && r.req.next_cursor[0]),
        "paging.more_implies_cursor", nullptr);
  check(r.rep, r.req.more || r.root_snap.n < k_truncating_entries, "paging.more_when_truncated",
        "n=%lu more=%d", to_ul(r.root_snap.n), r.req.more);

  take_snapshot(r.root, k_page_one, &r.cap1_snap);
  take_snapshot(r.root, k_page_small, &r.cap7_snap);
  size_t diff;
  bool same = same_as_root(r, r.cap1_snap, &diff);
  check(r.rep, same, "paging.cap1_equals_cap1000", "rc=%s n=%lu vs %lu first_diff=%lu",
        name_of(r.cap1_snap.rc), to_ul(r.cap1_snap.n), to_ul(r.root_snap.n), to_ul(diff));
  same = same_as_root(r, r.cap7_snap, &diff);
  check(r.rep, same, "paging.cap7_equals_cap1000", "rc=%s n=%lu vs %lu first_diff=%lu",
        name_of(r.cap7_snap.rc), to_ul(r.cap7_snap.n), to_ul(r.root_snap.n), to_ul(diff));
}

void check_determinism(run &r) {
  take_snapshot(r.root, k_page_reference, &r.again_snap);
  size_t diff;
  const bool same = same_as_root(r, r.again_snap, &diff);
  check(r.rep, same, "determinism.list_twice_equal", "first_diff=%lu", to_ul(diff));
}

void check_child(run &r) {
  if (!r.first_folder) return;
  tarnu_set_page_size(k_page_child);
  const int rc = tarnu_list_all(r.first_folder);
  check(r.rep, rc == TARNU_OK, "child.list_ok", "'%s' rc=%s", r.first_folder, name_of(rc));
  // Listing already drops an entry that is the folder itself and counts it
  // as rejected; both counts are looked at.
  const int self = rc == TARNU_OK ? count_path(r.first_folder) : 0;
  const int rejected = tarnu_rejected();
  check(r.rep, self == 0 && rejected == 0, "child.no_self_loop_no_rejects", "self=%d rejected=%d",
        self, rejected);
}

bool sample_agrees(const run &r, const char *sample) {
  tarnu_set_page_size(k_page_reference);
  tarnu_list_all(r.root);
  const int k = index_of_path(sample);
  tarnu_item got;
  memset(&got, 0, sizeof got);
  got.struct_size = sizeof(tarnu_item);
  if (tarnu_get(sample, &got) != TARNU_OK || k < 0) return false;
  const tarnu_item *listed = tarnu_item_at(k);
  return strcmp(tarnu_item_name(&got), tarnu_item_name(listed)) == 0 &&
         tarnu_item_is_folder(&got) == tarnu_item_is_folder(listed) &&
         tarnu_item_size(&got) == tarnu_item_size(listed);
}

void check_stat(run &r) {
  if (!(r.entry.caps & CAP_STAT)) {
    const int rc = tarnu_get(r.sample_count ? r.samples[0] : r.root, nullptr);
    check(r.rep, rc == TARNU_UNSUPPORTED, "stat.unsupported_without_cap", "rc=%s", name_of(rc));
    return;
  }
  int agreeing = 0;
  for (int i = 0; i < r.sample_count; ++i)
    if (sample_agrees(r, r.samples[i])) ++agreeing;
  check(r.rep, agreeing == r.sample_count, "stat.agrees_with_listing", "%d/%d", agreeing,
        r.sample_count);
  const int rc = tarnu_get(k_missing_file, nullptr);
  check(r.rep, rc == TARNU_NOT_FOUND, "stat.missing_is_not_found", "rc=%s", name_of(rc));
}

void check_missing_folder(run &r) {
  const int rc = tarnu_list(k_missing_folder);
  check(r.rep, rc == TARNU_NOT_FOUND, "list.missing_is_not_found", "rc=%s", name_of(rc));
}

void check_locator(run &r) {
  if (!r.first_file) return;
  const char *loc = tarnu_locator(r.first_file);
  check(r.rep, loc && loc[0], "locator.file_ok", "'%s' -> %s", r.first_file,
        loc ? "ok" : tarnu_last_error());

  memset(r.locator_buf, k_canary, k_canary_len);
  const int rc = tarnu__call({nullptr, r.first_file, nullptr}, [&] {
    return r.entry.locator(r.entry.ctx, r.first_file, r.locator_buf, k_locator_len);
  });
  bool canary = true;
  for (size_t i = k_locator_len; i < k_canary_len; ++i) canary &= r.locator_buf[i] == k_canary;
  check(r.rep, canary, "locator.no_write_past_n", "n=4, canary in out[4..255]");
  const bool terminated = memchr(r.locator_buf, '\0', k_locator_len) != nullptr;
  check(r.rep, rc == TARNU_INVALID_ARG || (rc == TARNU_OK && terminated),
        "locator.small_buffer_invalid_arg", "rc=%s", name_of(rc));
}

void check_library_cancel(run &r) {
  tarnu_set_page_size(k_page_one);
  if (tarnu_list(r.root) != TARNU_OK || !tarnu_more()) return;
  const int before = tarnu_count();
  tarnu_cancel();
  int rn = tarnu_list_next();
  check(r.rep, rn == -TARNU_CANCELLED, "cancel.list_next_cancelled", "r=%d", rn);
  const int now = tarnu_count();
  check(r.rep, now == before, "cancel.no_items_after_cancel", "%d -> %d", before, now);
  rn = tarnu_list_next();
  check(r.rep, rn == -TARNU_CANCELLED, "cancel.stays_cancelled", "r=%d", rn);
}

void check_backend_polls(run &r) {
  prepare_direct_list(r, k_poll_cap, false, 1);
  const int rc = tarnu__call({nullptr, r.root, r.req.cancel},
                             [&] { return r.entry.list(r.entry.ctx, r.root, &r.req); });
  const bool ok = rc == TARNU_CANCELLED ||
                  (rc == TARNU_OK && (r.req.count == 0 || r.root_snap.n == 0));
  check(r.rep, ok, "cancel.backend_polls_flag", "rc=%s count=%lu", name_of(rc), to_ul(r.req.count));
}

void check_close(run &r) {
  tarnu_close();
  const int rc = tarnu_list(r.root);
  check(r.rep, rc == TARNU_NOT_OPEN, "close.list_after_close_not_open", "rc=%s", name_of(rc));
}

// The gates: no entry ends the catalogue after its first assertion, a failed
// open after "open.ok" with nothing closed, a failed root listing skips to
// the close.
void run_phases(run &r) {
  if (!check_registration(r)) return;
  if (!check_open(r)) return;
  if (check_root(r)) {
    check_paging(r);
    check_determinism(r);
    check_child(r);
    check_stat(r);
    check_missing_folder(r);
    check_locator(r);
    if (r.entry.caps & CAP_READ) check_read(r.rep, r.entry, r.root, k_missing_file);
    check_library_cancel(r);
    check_backend_polls(r);
  }
  check_close(r);
}

void release(run &r) {
  snapshot_free(&r.root_snap);
  snapshot_free(&r.cap1_snap);
  snapshot_free(&r.cap7_snap);
  snapshot_free(&r.again_snap);
  free(r.first_folder);
  free(r.first_file);
  for (int i = 0; i < r.sample_count; ++i) free(r.samples[i]);
}

}  // namespace

void run_catalogue(run_report *rep, const char *id, const char *config, const char *root) {
  static_assert(sizeof(tarnu_item) == 72 && sizeof(tarnu_list_request) == 64,
                "version-1 records");
  run r;
  memset(&r, 0, sizeof r);
  r.rep = rep;
  r.id = id;
  r.config = config;
  r.root = root;
  run_phases(r);
  release(r);
}
