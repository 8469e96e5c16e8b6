// SPDX-License-Identifier: MIT
/*
 * A backend for the Ctrl-C tests: "/" holds the folder "big" of a million
 * generated files. The list call that would serve entry HOLD_AT of /big
 * (or the entry the configuration names, {"hold_at": N}) first writes
 * "hold: waiting" to stderr and then waits for the cancel flag, so the test
 * can send SIGINT while a listing is certainly under way. With
 * {"hold_in": "open"} the open holds instead, watching the flag through
 * tarnu_cancel_requested; with {"poll": false} the hold never looks at the
 * flag and lasts its ten seconds, as a backend that never polls would. A
 * hold that sees the flag writes "hold: cancelled" before it returns, so a
 * test knows the cancel reached the backend. {"fail_at": N, "fail_with": C}
 * makes the list call that would serve entry N of /big return C (a status
 * code, TARNU_CANCELLED among them) by itself, with no cancel flag, and
 * {"pause_at": N} makes the one that serves entry N take 200 ms first, so
 * that a progress line is due. Any path that starts with "/big" lists it,
 * for a path that the command shows escaped.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tarnu.h"

enum { HOLD_AT = 50, BIG_N = 1000000, PAGE_MAX = 64, WAIT_MS = 10000 };

static int s_open;
static unsigned long s_hold_at = HOLD_AT;
static int s_held;
static int s_hold_open;
static int s_poll = 1;
static unsigned long s_fail_at = (unsigned long)-1;
static int s_fail_with;
static unsigned long s_pause_at = (unsigned long)-1;
static char s_names[PAGE_MAX][16];
static char s_paths[PAGE_MAX][24];
static char s_cursor[24];

/* Waits for the cancel flag (the request's, or the call's own when cancel
 * is NULL); TARNU_TRANSPORT if it never comes. */
static int hold(volatile int *cancel) {
  static const char marker[] = "hold: waiting\n";
  s_held = 1;
  if (write(STDERR_FILENO, marker, sizeof marker - 1) < 0) return TARNU_TRANSPORT;
  const struct timespec tick = {0, 1000000};
  for (int ms = 0; ms < WAIT_MS; ++ms) {
    if (s_poll && (cancel ? *cancel : tarnu_cancel_requested())) {
      static const char seen[] = "hold: cancelled\n";
      if (write(STDERR_FILENO, seen, sizeof seen - 1) < 0) return TARNU_TRANSPORT;
      return TARNU_CANCELLED;
    }
    nanosleep(&tick, NULL);
  }
  return TARNU_TRANSPORT;
}

static int list_big(tarnu_list_request *req) {
  unsigned long pos = 0;
  if (req->cursor && sscanf(req->cursor, "%lu", &pos) != 1) return TARNU_INVALID_ARG;
  if (pos == s_fail_at) return s_fail_with;
  if (pos == s_pause_at) {
    const struct timespec pause = {0, 200000000};
    nanosleep(&pause, NULL);
  }
  if (pos == s_hold_at && !s_held) {
    const int rc = hold(req->cancel);
    if (rc != TARNU_OK) return rc;
  }
  while (pos < BIG_N && req->count < req->cap && req->count < PAGE_MAX) {
    if (*req->cancel) return TARNU_CANCELLED;
    const uint64_t i = req->count++;
    snprintf(s_names[i], sizeof s_names[i], "f%07lu", pos);
    snprintf(s_paths[i], sizeof s_paths[i], "/big/%s", s_names[i]);
    req->items[i].name = s_names[i];
    req->items[i].path = s_paths[i];
    ++pos;
  }
  if (pos < BIG_N) {
    snprintf(s_cursor, sizeof s_cursor, "%lu", pos);
    req->more = 1;
    req->next_cursor = s_cursor;
  }
  return TARNU_OK;
}

static int hold_open(void *ctx, const char *config) {
  (void)ctx;
  const char *at = strstr(config, "\"hold_at\":");
  s_hold_at = at ? strtoul(at + 10, NULL, 10) : HOLD_AT;
  s_hold_open = strstr(config, "\"hold_in\":\"open\"") != NULL;
  s_poll = strstr(config, "\"poll\":false") == NULL;
  const char *fail_at = strstr(config, "\"fail_at\":");
  const char *fail_with = strstr(config, "\"fail_with\":");
  s_fail_at = fail_at ? strtoul(fail_at + 10, NULL, 10) : (unsigned long)-1;
  s_fail_with = fail_with ? atoi(fail_with + 12) : TARNU_TRANSPORT;
  const char *pause_at = strstr(config, "\"pause_at\":");
  s_pause_at = pause_at ? strtoul(pause_at + 11, NULL, 10) : (unsigned long)-1;
  if (s_hold_open) return hold(NULL);
  s_open = 1;
  return TARNU_OK;
}

static int hold_list(void *ctx, const char *path, tarnu_list_request *req) {
  (void)ctx;
  if (!s_open) return TARNU_NOT_OPEN;
  if (strncmp(path, "/big", 4) == 0) return list_big(req);
  if (strcmp(path, "/") != 0) return TARNU_NOT_FOUND;
  if (*req->cancel) return TARNU_CANCELLED;
  req->items[0].name = "big";
  req->items[0].path = "/big";
  req->items[0].is_folder = 1;
  req->count = 1;
  return TARNU_OK;
}

static int hold_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  (void)ctx;
  (void)path;
  (void)out;
  (void)out_len;
  return s_open ? TARNU_UNSUPPORTED : TARNU_NOT_OPEN;
}

static void hold_close(void *ctx) {
  (void)ctx;
  s_open = 0;
}

__attribute__((visibility("default"))) const tarnu_backend *tarnu_plugin_backend(void) {
  static const tarnu_backend descriptor = {
      .struct_size = sizeof(tarnu_backend), .id = "hold", .open = hold_open, .list = hold_list,
      .locator = hold_locator, .close = hold_close,
  };
  return &descriptor;
}
