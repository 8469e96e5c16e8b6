// SPDX-License-Identifier: MIT
/*
 * A host that loads libtarnu.so itself with dlopen(RTLD_LOCAL), as a Java
 * VM does, and registers the bookshelf plugin, which calls
 * tarnu_backend_error without linking the library. The plugin must load and
 * its message must reach the host.
 *
 *   local_host LIBTARNU.so PLUGIN.so
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "tarnu.h"

#define LOOK_UP(var, name)                                     \
  do {                                                         \
    void *sym = dlsym(lib, name);                              \
    if (!sym) {                                                \
      fprintf(stderr, "local_host: no %s in the library\n", name); \
      return 1;                                                \
    }                                                          \
    memcpy(&var, &sym, sizeof var);                            \
  } while (0)

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: local_host LIBTARNU.so PLUGIN.so\n");
    return 2;
  }
  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "local_host: %s\n", dlerror());
    return 1;
  }
  int (*register_plugin)(const char *);
  int (*open)(const char *, const char *);
  int (*get)(const char *, tarnu_item *);
  const char *(*last_error)(void);
  LOOK_UP(register_plugin, "tarnu_register_plugin");
  LOOK_UP(open, "tarnu_open");
  LOOK_UP(get, "tarnu_get");
  LOOK_UP(last_error, "tarnu_last_error");
  if (register_plugin(argv[2]) != TARNU_OK) {
    fprintf(stderr, "local_host: register_plugin: %s\n", last_error());
    return 1;
  }
  if (open("bookshelf", "{}") != TARNU_OK) {
    fprintf(stderr, "local_host: open: %s\n", last_error());
    return 1;
  }
  const int rc = get("/no/such/book", NULL);
  const char *want = "bookshelf: stat '/no/such/book': no book or shelf there";
  if (rc != TARNU_NOT_FOUND || strcmp(last_error(), want) != 0) {
    fprintf(stderr, "local_host: get gave %d '%s', not %d '%s'\n", rc, last_error(), TARNU_NOT_FOUND, want);
    return 1;
  }
  printf("the plugin found the library's functions in a host that loaded it with RTLD_LOCAL\n");
  return 0;
}
