#include "plugin.h"

#include <dlfcn.h>
#include <string.h>

#include <string>

#include "report.h"

int plugin_register(const char *file, void **handle) {
  // dlopen searches the library path for a name without a slash; a plugin
  // is a file the user names, so such a name is taken from here.
  const std::string path = strchr(file, '/') ? file : std::string("./") + file;
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return failure("cannot load plugin '%s': %s", file, dlerror());
  tarnu_plugin_entry entry;
  void *sym = dlsym(h, TARNU_PLUGIN_ENTRY);
  memcpy(&entry, &sym, sizeof entry);
  const tarnu_backend *backend = entry ? entry() : nullptr;
  int status = EXIT_DONE;
  if (!entry) {
    status = failure("plugin '%s' has no function %s()", file, TARNU_PLUGIN_ENTRY);
  } else if (!backend) {
    status = failure("plugin '%s': %s() returned no backend", file, TARNU_PLUGIN_ENTRY);
  } else if (const int rc = tarnu_register(backend)) {
    status = library_failure(rc);
  }
  if (status != EXIT_DONE) {
    dlclose(h);
    return status;
  }
  *handle = h;
  return EXIT_DONE;
}

void plugin_unload(void *handle) {
  if (handle) dlclose(handle);
}
