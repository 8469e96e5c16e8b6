// SPDX-License-Identifier: MIT
// Preloaded into the command: open with O_TMPFILE fails with EOPNOTSUPP, as
// on a file system with no unnamed temporary files (FUSE, NFS, CIFS, FAT),
// so that copy takes its named temporary file; each refusal writes
// "no_tmpfile: refused" to stderr.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*open_fn)(const char *, int, ...);

static int forward(const char *name, const char *path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    // Says so on stderr, for the test to know that the refusal was met.
    static const char said[] = "no_tmpfile: refused\n";
    if (write(2, said, sizeof said - 1) < 0) {
    }
    errno = EOPNOTSUPP;
    return -1;
  }
  open_fn next = (open_fn)dlsym(RTLD_NEXT, name);
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(path, flags, mode);
}

__attribute__((visibility("default"))) int open(const char *path, int flags, ...) {
  mode_t mode = 0;
  va_list ap;
  va_start(ap, flags);
  if (flags & (O_CREAT | O_TMPFILE)) mode = va_arg(ap, mode_t);
  va_end(ap);
  return forward("open", path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...) {
  mode_t mode = 0;
  va_list ap;
  va_start(ap, flags);
  if (flags & (O_CREAT | O_TMPFILE)) mode = va_arg(ap, mode_t);
  va_end(ap);
  return forward("open64", path, flags, mode);
}
