// SPDX-License-Identifier: MIT
// tarnu_register_plugin: a backend in a shared object, given as a file or
// found by name in the plugin folders, loaded and registered. Each loaded
// object stays loaded until tarnu_reset, because the registry's copy of its
// descriptor points at its code.
#include "plugin.h"

#include <dlfcn.h>
#include <stdio.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "errors.h"
#include "tarnu.h"

namespace {

struct loaded {
  void *handle;
  loaded *next;
};
loaded *s_loaded;

constexpr size_t k_name_max = 32;
constexpr size_t k_path_max = 4096;
// The plugin folder, relative to the folder libtarnu.so is in: the same in
// an installed prefix (<libdir>/tarnu/backends) and in the build tree.
constexpr char k_below_library[] = "/tarnu/backends";

bool name_ok(const char *name) {
  size_t n = 0;
  for (; name[n]; ++n) {
    const char c = name[n];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && n > 0);
    if (!ok || n >= k_name_max) return false;
  }
  return n > 0;
}

// The folders a name is looked up in, as one text: those of
// TARNU_BACKEND_PATH (':' between them; empty ones skipped), then the
// library's own plugin folder, each ended by a NUL; the text ends with an
// empty folder. NULL when there is no memory.
char *plugin_folders() {
  const char *env = getenv("TARNU_BACKEND_PATH");
  const size_t env_n = env ? strlen(env) : 0;
  Dl_info info;
  const char *self = nullptr;
  size_t self_n = 0;
  if (dladdr(reinterpret_cast<void *>(&tarnu_register_plugin), &info) && info.dli_fname) {
    self = info.dli_fname;
    const char *slash = strrchr(self, '/');
    self_n = slash ? static_cast<size_t>(slash - self) : 0;
    if (!slash) self = nullptr;
  }
  char *out = static_cast<char *>(malloc(env_n + self_n + sizeof k_below_library + 3));
  if (!out) return nullptr;
  char *w = out;
  for (size_t i = 0; i < env_n;) {
    size_t end = i;
    while (end < env_n && env[end] != ':') ++end;
    if (end > i) {
      memcpy(w, env + i, end - i);
      w += end - i;
      *w++ = '\0';
    }
    i = end + 1;
  }
  if (self) {
    memcpy(w, self, self_n);
    memcpy(w + self_n, k_below_library, sizeof k_below_library);
    w += self_n + sizeof k_below_library;
  }
  *w = '\0';
  return out;
}

// Puts the first tarnu-NAME.so of the plugin folders into file (k_path_max
// bytes), or fails with TARNU_NOT_FOUND naming the folders searched.
int find_by_name(const char *name, char *file) {
  char *folders = plugin_folders();
  if (!folders) return tarnu__fail(TARNU_OOM, "register_plugin '%s': out of memory", name);
  for (const char *f = folders; *f; f += strlen(f) + 1) {
    const int n = snprintf(file, k_path_max, "%s/tarnu-%s.so", f, name);
    struct stat st;
    if (n > 0 && static_cast<size_t>(n) < k_path_max && stat(file, &st) == 0 && S_ISREG(st.st_mode)) {
      free(folders);
      return TARNU_OK;
    }
  }
  // "a:b:c" for the message, within the slot's size.
  char searched[TARNU_ERR_SIZE / 2] = "";
  size_t used = 0;
  for (const char *f = folders; *f && used + 1 < sizeof searched; f += strlen(f) + 1) {
    const int n = snprintf(searched + used, sizeof searched - used, "%s%s", used ? ", " : "", f);
    if (n < 0) break;
    used += static_cast<size_t>(n);
  }
  free(folders);
  if (!searched[0]) return tarnu__fail(TARNU_NOT_FOUND, "register_plugin '%s': no plugin folder to search", name);
  return tarnu__fail(TARNU_NOT_FOUND, "register_plugin '%s': no tarnu-%s.so in %s", name, name, searched);
}

// A plugin calls tarnu_* functions without linking the library: they are
// resolved in the global scope when the plugin loads. A host that loaded
// libtarnu.so with RTLD_LOCAL (a Java VM's System.load, a host's own
// dlopen) leaves them out of it; opening the library again with
// RTLD_NOLOAD | RTLD_GLOBAL adds it to the global scope without loading
// anything. The extra reference is dropped at once: the host's own keeps
// the library loaded, and with it the promotion. Where the library is linked
// into the program itself, the call finds the program and changes nothing.
void make_own_symbols_global() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void *>(&tarnu_register_plugin), &info) || !info.dli_fname) return;
  if (void *self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL)) dlclose(self);
}

// Loads file (as the host named it: shown), registers its backend and
// keeps it loaded.
int load_and_register(const char *file, const char *shown) {
  struct stat st;
  if (stat(file, &st) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return tarnu__fail(TARNU_NOT_FOUND, "register_plugin '%s': no such file", shown);
    if (e == EACCES) return tarnu__fail(TARNU_ACCESS, "register_plugin '%s': %s", shown, strerror(e));
    if (e == ENOMEM) return tarnu__fail(TARNU_OOM, "register_plugin '%s': out of memory", shown);
    return tarnu__fail(TARNU_TRANSPORT, "register_plugin '%s': %s", shown, strerror(e));
  }
  if (S_ISDIR(st.st_mode)) return tarnu__fail(TARNU_INVALID_ARG, "register_plugin '%s': is a folder", shown);
  loaded *node = static_cast<loaded *>(malloc(sizeof *node));
  if (!node) return tarnu__fail(TARNU_OOM, "register_plugin '%s': out of memory", shown);
  make_own_symbols_global();
  void *h = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    free(node);
    const char *why = dlerror();
    return tarnu__fail(TARNU_TRANSPORT, "register_plugin '%s': cannot load: %s", shown, why ? why : "?");
  }
  void *sym = dlsym(h, TARNU_PLUGIN_ENTRY);
  tarnu_plugin_entry entry;
  memcpy(&entry, &sym, sizeof entry);
  const tarnu_backend *b = entry ? entry() : nullptr;
  int rc;
  if (!entry)
    rc = tarnu__fail(TARNU_TRANSPORT,
                     "register_plugin '%s': no function " TARNU_PLUGIN_ENTRY
                     "() (not exported: mark its definition TARNU_PLUGIN_EXPORT when building with -fvisibility=hidden)",
                     shown);
  else if (!b) rc = tarnu__fail(TARNU_TRANSPORT, "register_plugin '%s': " TARNU_PLUGIN_ENTRY "() returned no backend", shown);
  else rc = tarnu_register(b);
  if (rc != TARNU_OK) {
    dlclose(h);
    free(node);
    return rc;
  }
  node->handle = h;
  node->next = s_loaded;
  s_loaded = node;
  return TARNU_OK;
}

} // namespace

void tarnu__unload_plugins(void) {
  while (loaded *p = s_loaded) {
    s_loaded = p->next;
    dlclose(p->handle);
    free(p);
  }
}

extern "C" int tarnu_register_plugin(const char *name_or_file) {
  if (tarnu__refused_in_op()) return TARNU_INVALID_ARG;
  if (!name_or_file || !name_or_file[0]) return tarnu__fail(TARNU_INVALID_ARG, "register_plugin: no name or file");
  if (strlen(name_or_file) >= k_path_max)
    return tarnu__fail(TARNU_INVALID_ARG, "register_plugin: a file name over %zu bytes", k_path_max - 1);
  if (strchr(name_or_file, '/')) return load_and_register(name_or_file, name_or_file);
  if (!name_ok(name_or_file))
    return tarnu__fail(TARNU_INVALID_ARG,
                       "register_plugin '%s': a name must match [a-z0-9][a-z0-9-]{0,31} (a file needs a '/')",
                       name_or_file);
  char file[k_path_max];
  if (const int rc = find_by_name(name_or_file, file)) return rc;
  return load_and_register(file, name_or_file);
}
