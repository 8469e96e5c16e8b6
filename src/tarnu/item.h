// SPDX-License-Identifier: MIT
// Item records: validation, deep copy, strict UTF-8.
#pragma once

#include <stddef.h>

#include "tarnu.h"

// Presets a record as the library hands it to a backend: struct_size 72,
// size and mtime -1, everything else zero.
void tarnu__item_preset(tarnu_item *it);

char *tarnu__strdup(const char *s);
// The length of the well-formed UTF-8 character at s (1..4), 0 at its NUL,
// -1 when the bytes at s start no well-formed character.
int tarnu__utf8_char_len(const char *s);
// 1 when s up to its NUL is well-formed UTF-8; NULL gives 0, "" gives 1.
int tarnu__utf8_valid(const char *s);
// 1 for a valid record, else 0 with *reason (when not NULL) set to the
// static reason text of the first rule broken.
int tarnu__validate(const tarnu_item *item, const char *listed_folder, int relaxed,
                    const char **reason);
// The lengths of a record's texts (0 for those it does not keep).
struct item_lens {
  size_t name, path, title, id, locator;
};
// tarnu__validate that also measures, in the same walk over each text, the
// lengths a copy needs; *lens is filled when the record is valid.
int tarnu__validate_measure(const tarnu_item *item, const char *listed_folder, int relaxed,
                            const char **reason, item_lens *lens);
// Deep copy with normalisation; 0, or 10 with dst zeroed when a copy failed.
// The copy's texts are one allocation, which starts at its name.
int tarnu__item_copy(tarnu_item *dst, const tarnu_item *src);
// The same with the lengths tarnu__validate_measure gave for src.
int tarnu__item_copy_measured(tarnu_item *dst, const tarnu_item *src, const item_lens *lens);
// Frees the texts of a record made by tarnu__item_copy and zeroes it.
void tarnu__item_free(tarnu_item *it);
// 1 when src has every text its fields promise (a name and a path always).
int tarnu__item_copyable(const tarnu_item *src);
// The bytes a copy of src's texts takes, each with its NUL.
size_t tarnu__item_texts_size(const tarnu_item *src, const item_lens *lens);
// Copies src into dst with its texts laid out at texts, which has
// tarnu__item_texts_size bytes; dst->name is texts.
void tarnu__item_copy_into(tarnu_item *dst, const tarnu_item *src, const item_lens *lens, char *texts);
