// SPDX-License-Identifier: MIT
// The result state: what tarnu_result_json describes.
#pragma once

enum { RES_LISTING = 0, RES_GOT = 1, RES_OWNED = 2 };

extern int s_res_kind;

// Takes ownership of a heap text (or NULL) and makes it the result.
void tarnu__set_result_owned(char *text);
// Releases the owned and built texts and sets the kind to RES_LISTING.
void tarnu__result_reset(void);
