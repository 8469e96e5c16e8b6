// SPDX-License-Identifier: MIT
#include "lookup.h"

#include <stdlib.h>
#include <string.h>

#include "fail.h"

namespace {

bool ends_with_slash(const char *path) {
  const size_t n = strlen(path);
  return n > 0 && path[n - 1] == '/';
}

// p made and described; a file named with a trailing slash is not found.
int find(const bk_lookup *lk, void *ctx, const char *word, const char *path, bk_path *p, bk_found *f) {
  // On success the caller owns p and must free it; on failure nothing is left to free.
  if (int rc = bk_path_make(lk, word, path, p)) return rc;
  *f = bk_found{0, 0, -1, -1};
  int rc = lk->describe(ctx, p, f);
  // Tests the path as the caller gave it, and only after describe has told whether it is a folder.
  if (rc == 0 && !f->is_folder && ends_with_slash(path))
    rc = bk_fail(TARNU_NOT_FOUND, "%s: %s '%s': not a folder", lk->backend, word, path);
  if (rc) bk_path_free(p);
  return rc;
}

} // namespace

// Fills p in steps: the canonical text, its raw segments, then the segments joined as one text.
// raw_text may stay null on success, so a backend that uses it must check.
int bk_path_make(const bk_lookup *lk, const char *word, const char *path, bk_path *p) {
  *p = bk_path{word, path, nullptr, {}, nullptr};
  if (!path) return bk_fail(TARNU_INVALID_ARG, "%s: %s: no path", lk->backend, word);
  if (int rc = bk_canonical(lk->backend, word, path, &p->canon)) return rc;
  int rc = bk_raw_segments(lk->backend, word, p->canon, lk->names_hold_slash, &p->raw, lk->names_hold_nul);
  if (rc == 0) {
    bool slash = false;
    // at is the offset of segment i, as the segments lie back to back. A name holding "/" or NUL
    // would be ambiguous in a joined C text, so for such a path no raw_text is made.
    for (size_t i = 0, at = 0; i < p->raw.n; at += p->raw.lens[i++])
      if (memchr(p->raw.bytes + at, '/', p->raw.lens[i]) || memchr(p->raw.bytes + at, '\0', p->raw.lens[i]))
        slash = true;
    if (!slash && !(p->raw_text = bk_segments_join(&p->raw)))
      rc = bk_fail(TARNU_OOM, "%s: %s '%s': out of memory", lk->backend, word, p->canon);
  }
  if (rc) bk_path_free(p);
  return rc;
}

void bk_path_free(bk_path *p) {
  free(p->canon);
  bk_segments_free(&p->raw);
  free(p->raw_text);
  p->canon = p->raw_text = nullptr;
}

// Fills the record only once nothing can fail any more. path and name point into texts, so they
// last no longer than what it holds.
int bk_stat(const bk_lookup *lk, void *ctx, bool open, const char *path, tarnu_item *out, bk_texts *texts) {
  if (!out) return bk_fail(TARNU_INVALID_ARG, "%s: stat: no record", lk->backend);
  if (!open) return bk_fail(TARNU_NOT_OPEN, "%s: stat: not open", lk->backend);
  bk_path p;
  bk_found f;
  if (int rc = find(lk, ctx, "stat", path, &p, &f)) return rc;
  // Done only after the lookup succeeded, so a failed lookup leaves the earlier texts alone.
  bk_texts_reset(texts);
  char *shown = bk_segments_show(texts, &p.raw);
  if (!shown) {
    // The message reads p.canon, so it comes before bk_path_free.
    const int rc = bk_fail(TARNU_OOM, "%s: stat '%s': out of memory", lk->backend, p.canon);
    bk_path_free(&p);
    return rc;
  }
  bk_path_free(&p);
  out->path = shown;
  out->name = bk_last_segment(shown);
  out->is_folder = f.is_folder ? 1 : 0;
  // A size is given only for a file and only when it is not negative. Bits are added to
  // out->fields and not cleared here, so what the caller had set stays.
  if ((f.fields & F_SIZE) && !f.is_folder && f.size >= 0) {
    out->fields |= F_SIZE;
    out->size = f.size;
  }
  if ((f.fields & F_MTIME) && f.mtime_ms >= 0) {
    out->fields |= F_MTIME;
    out->mtime_ms = f.mtime_ms;
  }
  return 0;
}

// Once find has succeeded, both branches meet at the one bk_path_free, as the messages still need
// p.canon.
int bk_locator(const bk_lookup *lk, void *ctx, bool open, const char *path, char *out, uint64_t out_len) {
  if (!out) return bk_fail(TARNU_INVALID_ARG, "%s: locator: no buffer", lk->backend);
  if (!open) return bk_fail(TARNU_NOT_OPEN, "%s: locator: not open", lk->backend);
  bk_path p;
  bk_found f;
  if (int rc = find(lk, ctx, "locator", path, &p, &f)) return rc;
  int rc;
  if (f.is_folder) {
    rc = bk_fail(TARNU_INVALID_ARG, "%s: locator '%s': a folder has no locator", lk->backend, p.canon);
  } else {
    bk_out o = bk_out_on(out, out_len);
    // locate writes through the bounded writer, which remembers an overflow; bk_out_finish then
    // reports it or adds the NUL. When locate itself fails, its own status is returned and the
    // text is not finished.
    rc = lk->locate(ctx, &p, &f, &o);
    if (rc == 0) rc = bk_out_finish(&o, lk->backend, p.canon);
  }
  bk_path_free(&p);
  return rc;
}
