// SPDX-License-Identifier: MIT
// Text storage that grows in blocks: copies live until the store is reset
// or freed, and never move. A backend keeps the texts of one answer (a
// page's paths, a stat item's path) here until its next call.
#pragma once

#include <stddef.h>

struct bk_text_block;

struct bk_texts {
  bk_text_block *head; // newest block first
};

// Copies n bytes of s and a NUL; NULL when memory ran out.
char *bk_texts_put(bk_texts *t, const char *s, size_t n);
// Room for n bytes and a NUL, for a text the caller writes; NULL when
// memory ran out.
char *bk_texts_room(bk_texts *t, size_t n);
// Forgets every text; keeps the newest block for reuse.
void bk_texts_reset(bk_texts *t);
void bk_texts_free(bk_texts *t);
