// SPDX-License-Identifier: MIT
/*
 * A backend that reads, for the tests of tarnu cat and tarnu copy. "/"
 * holds:
 *   hello.txt   "hello, world\n"
 *   big.bin     3 MiB + 17 bytes of bytes_at(i)
 *   endless.bin 1 PiB of bytes_at(i), made as they are read
 *   denied.bin  3 MiB of bytes_at(i), whose reads fail with TARNU_ACCESS
 *               from byte 1 MiB on
 *   hold.bin    10 MiB of bytes_at(i); the read of byte 1 MiB first writes
 *               "hold: waiting" to stderr and waits (10 s at most) for the
 *               cancel flag
 *   folder/     an empty folder
 *   Song, Notes, Clip.avi
 *               a media server's items: 4000, 100 and 100 bytes of
 *               bytes_at(i), each with its name as its title (F_TITLE) and
 *               a resource URL as its locator: .../22.mp3, .../notes?as=a.txt
 *               (no extension in the path), .../7.mkv
 * bytes_at(i) is (i * 31 + (i >> 11)) & 0xff, NUL bytes included.
 * A hold that sees the flag writes "hold: cancelled" before it returns.
 * The configuration picks an operation for one of two endings: {"hold": OP}
 * holds "open", "stat" or "locator" the same way for any path, and
 * {"cancel": OP} makes "open", "list", "stat", "locator" or "read" return
 * TARNU_CANCELLED by itself, with no cancel flag (a read from byte 1 MiB
 * on, so that a first part is read).
 */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tarnu.h"

enum { MIB = 1 << 20, WAIT_MS = 10000 };

struct file {
  const char *name, *path;
  uint64_t size;
  int folder;
  const char *locator; // a media server's item: the title is the name
};

static const char k_hello[] = "hello, world\n";

static const struct file k_files[] = {
    {"big.bin", "/big.bin", 3 * MIB + 17, 0, NULL},
    {"denied.bin", "/denied.bin", 3 * MIB, 0, NULL},
    {"endless.bin", "/endless.bin", (uint64_t)1 << 50, 0, NULL},
    {"folder", "/folder", 0, 1, NULL},
    {"hello.txt", "/hello.txt", sizeof k_hello - 1, 0, NULL},
    {"hold.bin", "/hold.bin", 10 * MIB, 0, NULL},
    {"Song", "/Song", 4000, 0, "http://127.0.0.1:9/MediaItems/22.mp3"},
    {"Notes", "/Notes", 100, 0, "http://127.0.0.1:9/get/notes?as=a.txt"},
    {"Clip.avi", "/Clip.avi", 100, 0, "http://127.0.0.1:9/v/7.mkv"},
};
enum { N_FILES = sizeof k_files / sizeof k_files[0] };

static const struct file *find(const char *path) {
  for (int i = 0; i < N_FILES; ++i)
    if (strcmp(path, k_files[i].path) == 0) return &k_files[i];
  return NULL;
}

enum op { OP_NONE, OP_OPEN, OP_LIST, OP_STAT, OP_LOCATOR, OP_READ };

static enum op s_hold, s_cancel;

/* The operation that the configuration names under key, or OP_NONE. */
static enum op op_named(const char *config, const char *key) {
  static const char *const names[] = {"", "open", "list", "stat", "locator", "read"};
  char want[48];
  for (int op = OP_OPEN; op <= OP_READ; ++op) {
    snprintf(want, sizeof want, "\"%s\":\"%s\"", key, names[op]);
    if (strstr(config, want)) return (enum op)op;
  }
  return OP_NONE;
}

static int hold(volatile int *cancel);

static int bytes_open(void *ctx, const char *config) {
  (void)ctx;
  s_hold = op_named(config, "hold");
  s_cancel = op_named(config, "cancel");
  if (s_cancel == OP_OPEN) return TARNU_CANCELLED;
  return s_hold == OP_OPEN ? hold(NULL) : TARNU_OK;
}

static void fill(tarnu_item *it, const struct file *f) {
  it->name = f->name;
  it->path = f->path;
  it->is_folder = f->folder;
  if (!f->folder) {
    it->fields = TARNU_F_SIZE;
    it->size = (int64_t)f->size;
  }
  if (f->locator) {
    it->fields |= TARNU_F_TITLE;
    it->title = f->name;
  }
}

static int bytes_list(void *ctx, const char *path, tarnu_list_request *req) {
  (void)ctx;
  if (s_cancel == OP_LIST) return TARNU_CANCELLED;
  if (strcmp(path, "/folder") == 0) return TARNU_OK;
  if (strcmp(path, "/") != 0 && path[0] != '\0') return find(path) ? TARNU_INVALID_ARG : TARNU_NOT_FOUND;
  for (int i = 0; i < N_FILES && req->count < req->cap; ++i) fill(&req->items[req->count++], &k_files[i]);
  return TARNU_OK;
}

static int bytes_stat(void *ctx, const char *path, tarnu_item *out) {
  (void)ctx;
  if (s_cancel == OP_STAT) return TARNU_CANCELLED;
  if (s_hold == OP_STAT) return hold(NULL);
  if (strcmp(path, "/") == 0 || path[0] == '\0') {
    out->name = "";
    out->path = "/";
    out->is_folder = 1;
    return TARNU_OK;
  }
  const struct file *f = find(path);
  if (!f) return TARNU_NOT_FOUND;
  fill(out, f);
  return TARNU_OK;
}

static int bytes_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  (void)ctx;
  if (s_cancel == OP_LOCATOR) return TARNU_CANCELLED;
  if (s_hold == OP_LOCATOR) return hold(NULL);
  if (!find(path)) return TARNU_NOT_FOUND;
  const struct file *f = find(path);
  const int n = f->locator ? snprintf(out, out_len, "%s", f->locator) : snprintf(out, out_len, "bytes:%s", path);
  if ((uint64_t)n >= out_len) return TARNU_INVALID_ARG;
  return TARNU_OK;
}

/* Waits for the cancel flag (the request's, or the call's own through
 * tarnu_cancel_requested when cancel is NULL); TARNU_TRANSPORT if it never
 * comes. */
static int hold(volatile int *cancel) {
  static const char marker[] = "hold: waiting\n";
  if (write(STDERR_FILENO, marker, sizeof marker - 1) < 0) return TARNU_TRANSPORT;
  const struct timespec tick = {0, 1000000};
  for (int ms = 0; ms < WAIT_MS; ++ms) {
    if (cancel ? __atomic_load_n(cancel, __ATOMIC_RELAXED) : tarnu_cancel_requested()) {
      static const char seen[] = "hold: cancelled\n";
      if (write(STDERR_FILENO, seen, sizeof seen - 1) < 0) return TARNU_TRANSPORT;
      return TARNU_CANCELLED;
    }
    nanosleep(&tick, NULL);
  }
  return TARNU_TRANSPORT;
}

static int bytes_read(void *ctx, tarnu_read_request *req) {
  (void)ctx;
  const struct file *f = find(req->path);
  if (!f) return TARNU_NOT_FOUND;
  if (f->folder) return TARNU_INVALID_ARG;
  if (f == &k_files[1] && req->offset + req->len > MIB) return TARNU_ACCESS;
  if (s_cancel == OP_READ && req->offset + req->len > MIB) return TARNU_CANCELLED;
  if (f == &k_files[5] && req->offset <= MIB && req->offset + req->len > MIB) {
    const int rc = hold(req->cancel);
    if (rc != TARNU_OK) return rc;
  }
  if (req->offset >= f->size) return TARNU_OK;
  const uint64_t n = f->size - req->offset < req->len ? f->size - req->offset : req->len;
  unsigned char *buf = req->buf;
  if (strcmp(f->name, "hello.txt") == 0) {
    memcpy(buf, k_hello + req->offset, (size_t)n);
  } else {
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t at = req->offset + i;
      buf[i] = (unsigned char)((at * 31 + (at >> 11)) & 0xff);
    }
  }
  req->got = n;
  return TARNU_OK;
}

static void bytes_close(void *ctx) { (void)ctx; }

__attribute__((visibility("default"))) const tarnu_backend *tarnu_plugin_backend(void) {
  static const tarnu_backend descriptor = {
      sizeof(tarnu_backend), "bytes",     TARNU_CAP_STAT | TARNU_CAP_READ, NULL, bytes_open, bytes_list,
      bytes_stat,            bytes_locator, bytes_close,                     bytes_read,
  };
  return &descriptor;
}
