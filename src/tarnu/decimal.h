// SPDX-License-Identifier: MIT
// Decimal text of an unsigned number without the formatting machinery, for
// the few places that write one per page or per entry.
#pragma once

// Writes u as "%llu" would (no NUL) and returns the end of what it wrote;
// w needs room for 20 bytes.
inline char *tarnu__put_unsigned(char *w, unsigned long long u) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  while (n) *w++ = digits[--n];
  return w;
}
