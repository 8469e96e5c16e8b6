// SPDX-License-Identifier: MIT
#include "texts.h"

#include <stdlib.h>
#include <string.h>

struct bk_text_block {
  bk_text_block *next;
  size_t used, size;
  char bytes[];
};

namespace {

constexpr size_t k_block = 64 * 1024;

} // namespace

char *bk_texts_room(bk_texts *t, size_t n) {
  bk_text_block *b = t->head;
  // Only the newest block is tried, so space left in older ones stays unused; used never exceeds
  // size, so the subtraction cannot wrap.
  if (!b || b->size - b->used < n + 1) {
    // A text of 70000 bytes gets its own block of 70001, NUL included; one of 100 opens a block of
    // 65536.
    const size_t size = n + 1 > k_block ? n + 1 : k_block;
    b = static_cast<bk_text_block *>(malloc(sizeof *b + size));
    if (!b) return nullptr;
    b->next = t->head;
    b->used = 0;
    b->size = size;
    t->head = b;
  }
  char *w = b->bytes + b->used;
  b->used += n + 1;
  w[n] = '\0';
  return w;
}

char *bk_texts_put(bk_texts *t, const char *s, size_t n) {
  char *w = bk_texts_room(t, n);
  if (w) memcpy(w, s, n);
  return w;
}

void bk_texts_reset(bk_texts *t) {
  if (!t->head) return;
  bk_text_block *keep = t->head;
  bk_text_block *b = keep->next;
  while (b) {
    bk_text_block *next = b->next;
    free(b);
    b = next;
  }
  keep->next = nullptr;
  // Later texts overwrite this block from its start, so pointers handed out before the reset must
  // not be used.
  keep->used = 0;
}

void bk_texts_free(bk_texts *t) {
  for (bk_text_block *b = t->head; b;) {
    bk_text_block *next = b->next;
    free(b);
    b = next;
  }
  // With head null a second free does nothing, and the next put starts a new block.
  t->head = nullptr;
}
