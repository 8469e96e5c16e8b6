// SPDX-License-Identifier: MIT
/*
 * A plugin whose entry point breaks its contract: with BROKEN_NULL it
 * returns no descriptor, else a descriptor the registry refuses (an id with
 * an upper-case letter).
 */
#include <stddef.h>

#include "tarnu.h"

static int none_open(void *ctx, const char *config) {
  (void)ctx;
  (void)config;
  return TARNU_OK;
}

static int none_list(void *ctx, const char *path, tarnu_list_request *req) {
  (void)ctx;
  (void)path;
  (void)req;
  return TARNU_OK;
}

static int none_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  (void)ctx;
  (void)path;
  (void)out;
  (void)out_len;
  return TARNU_INVALID_ARG;
}

static void none_close(void *ctx) { (void)ctx; }

static const tarnu_backend s_descriptor = {
    .struct_size = sizeof(tarnu_backend), .id = "Refused", .open = none_open, .list = none_list,
    .locator = none_locator, .close = none_close,
};

TARNU_PLUGIN_EXPORT const tarnu_backend *tarnu_plugin_backend(void) {
#ifdef BROKEN_NULL
  const int broken_null = 1;
#else
  const int broken_null = 0;
#endif
  return broken_null ? NULL : &s_descriptor;
}
