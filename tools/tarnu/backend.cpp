#include "backend.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "demo_tree.h"
#include "dir_backend.h"
#include "plugin.h"
#include "read_file.h"
#include "report.h"
#include "tarnu.h"

namespace {

tarnu_backend s_dir = {};
void *s_plugin = nullptr;

int register_fake(const options &o) {
  std::string tree;
  if (o.tree_file) {
    if (int rc = read_file(o.tree_file, &tree)) return rc;
  }
  if (int rc = tarnu_fake_load_tree(o.tree_file ? tree.c_str() : k_demo_tree)) return library_failure(rc);
  if (int rc = tarnu_fake_register()) return library_failure(rc);
  return EXIT_DONE;
}

int register_dir(const std::string &root) {
  // Said here in the system's words; the backend's open would only answer
  // not_found or access.
  struct stat st;
  if (stat(root.c_str(), &st) != 0) return failure("dir root '%s': %s", root.c_str(), strerror(errno));
  if (!S_ISDIR(st.st_mode)) return failure("dir root '%s' is not a directory", root.c_str());
  if (dir_backend_make(root.c_str(), &s_dir) != TARNU_OK) return failure("out of memory");
  if (int rc = tarnu_register(&s_dir)) return library_failure(rc);
  return EXIT_DONE;
}

} // namespace

int backend_register(const options &o, std::string *id) {
  int rc = EXIT_DONE;
  switch (o.backend) {
  case BACKEND_FAKE:
    rc = register_fake(o);
    break;
  case BACKEND_DIR:
    rc = register_dir(o.backend_arg);
    break;
  case BACKEND_PLUGIN:
    rc = plugin_register(o.backend_arg.c_str(), &s_plugin);
    break;
  }
  if (rc == EXIT_DONE) *id = tarnu_backend_id(tarnu_backend_count() - 1);
  return rc;
}

void backend_release() {
  tarnu_reset();
  dir_backend_free(&s_dir);
  plugin_unload(s_plugin);
  s_plugin = nullptr;
}
