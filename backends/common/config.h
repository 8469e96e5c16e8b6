// SPDX-License-Identifier: MIT
// A backend's open configuration: one JSON object whose keys the backend
// names. Unknown keys are refused, values of the wrong kind too, each with
// TARNU_BAD_CONFIG and a message naming the backend and the key. Secrets
// are never configuration values: a key such as "password_file" names a
// file whose first line is the secret.
//
// JSON texts are UTF-8, local paths need not be: every text value may
// instead be given as {"escaped": "..."}, in which each "%XX" (two hex
// digits) stands for the byte XX and every other character for itself.
// So "/tmp/caf%E9" is the Latin-1 name of a folder and "100%25" is "100%".
#pragma once

#include <stdint.h>

#include <yyjson.h>

struct bk_held_text;

struct bk_config {
  const char *backend; // for messages
  yyjson_doc *doc;
  yyjson_val *root;
  mutable bk_held_text *held; // decoded escaped values, freed with the document
};

// Reads text (a JSON object) and checks its keys against allowed, a list
// ended by NULL. 0, TARNU_BAD_CONFIG or TARNU_OOM; on failure nothing is
// held.
int bk_config_read(bk_config *c, const char *backend, const char *text, const char *const *allowed);
void bk_config_free(bk_config *c);

// A text value: *out is the document's own text or the decoded escaped
// form (valid until bk_config_free), or NULL when the key is absent and not
// required. An escaped form that is not "%XX" throughout where it holds a
// "%", or that decodes to a NUL, is TARNU_BAD_CONFIG.
int bk_config_string(const bk_config *c, const char *key, bool required, const char **out);
int bk_config_bool(const bk_config *c, const char *key, bool fallback, bool *out);
// A whole number in min..max, or fallback when absent.
int bk_config_uint(const bk_config *c, const char *key, uint64_t fallback, uint64_t min, uint64_t max,
                   uint64_t *out);

// The first line (without its line end) of the file that key names, in a
// new text for bk_secret_free; *out is NULL when the key is absent.
// Messages name the key and the file, never what it holds.
int bk_config_secret(const bk_config *c, const char *key, char **out);
// Overwrites the secret, then frees it.
void bk_secret_free(char *secret);
