// SPDX-License-Identifier: MIT
// The fake backend's operations, as its descriptor's slots carry them. The
// controls (tarnu_fake_*) are exported through tarnu.h.
#pragma once

#include "tarnu.h"

int fake_open(void *ctx, const char *config);
int fake_list(void *ctx, const char *path, tarnu_list_request *req);
int fake_stat(void *ctx, const char *path, tarnu_item *out);
int fake_locator(void *ctx, const char *path, char *out, uint64_t out_len);
void fake_close(void *ctx);
int fake_read(void *ctx, tarnu_read_request *req);
