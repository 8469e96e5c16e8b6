// SPDX-License-Identifier: MIT
// How the shipped backends show names that the library could not take as
// they are.
//
// A name is shown unchanged when it is valid UTF-8, holds no "/" and no "%"
// followed by two hex digits. Any other name is shown escaped: every byte
// that is not part of a valid UTF-8 character, every "/" and every "%" is
// written as "%XX" (upper-case hex); all else stays. So an escaped name
// always holds a "%XX", an unchanged one never does, and reading a shown
// name back is plain: a name with no "%XX" is itself, any other one is
// percent-decoded. Two different names are never shown alike, and every
// shown name is a valid single path segment.
#pragma once

#include <stddef.h>

// True when the n bytes at s are valid UTF-8 (no NUL among them).
bool bk_utf8_valid(const char *s, size_t n);
// True when raw (n bytes) must be shown escaped.
bool bk_name_needs_escape(const char *raw, size_t n);
// The length of the shown form of raw (n bytes).
size_t bk_name_shown_len(const char *raw, size_t n);
// Writes the shown form of raw (n bytes) at w, which has room for
// bk_name_shown_len(raw, n) bytes; returns that length. No NUL is written.
size_t bk_name_show(const char *raw, size_t n, char *w);
// Writes the raw name that shown (n bytes) stands for at w, which has room
// for n bytes; returns its length. No NUL is written.
size_t bk_name_read(const char *shown, size_t n, char *w);
