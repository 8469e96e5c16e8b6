// SPDX-License-Identifier: MIT
/*
 * A backend for the tests of --backend NAME:ARG: installed under the names
 * of the shipped backends in a folder of TARNU_BACKEND_PATH, it keeps the
 * configuration text its open received and gives it back as the locator of
 * any path, so a test sees exactly what the command made of ARG.
 */
#include <stdlib.h>
#include <string.h>

#include "tarnu.h"

static char *s_config;

static int echo_open(void *ctx, const char *config) {
  (void)ctx;
  free(s_config);
  s_config = strdup(config);
  return s_config ? TARNU_OK : TARNU_OOM;
}

static int echo_list(void *ctx, const char *path, tarnu_list_request *req) {
  (void)ctx;
  (void)req;
  return strcmp(path, "/") == 0 || path[0] == '\0' ? TARNU_OK : TARNU_NOT_FOUND;
}

static int echo_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  (void)ctx;
  (void)path;
  const size_t n = strlen(s_config);
  if (n + 1 > out_len) return TARNU_INVALID_ARG;
  memcpy(out, s_config, n + 1);
  return TARNU_OK;
}

static void echo_close(void *ctx) {
  (void)ctx;
  free(s_config);
  s_config = NULL;
}

__attribute__((visibility("default"))) const tarnu_backend *tarnu_plugin_backend(void) {
  static const tarnu_backend descriptor = {
      .struct_size = sizeof(tarnu_backend), .id = "echo", .open = echo_open, .list = echo_list,
      .locator = echo_locator, .close = echo_close,
  };
  return &descriptor;
}
