#include "backend.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "demo_tree.h"
#include "plugin.h"
#include "read_file.h"
#include "report.h"
#include "tarnu.h"
#include "tarnu_backend_dir.h"

namespace {

std::string s_config; // the configuration a backend argument makes
void *s_plugin = nullptr;

// A JSON string literal of text.
std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    char esc[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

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
  if (int rc = tarnu_register(tarnu_backend_dir())) return library_failure(rc);
  s_config = "{\"root\":" + json_string(root) + "}";
  return EXIT_DONE;
}

} // namespace

int backend_register(const options &o, std::string *id, const char **config) {
  int rc = EXIT_DONE;
  *config = o.config;
  switch (o.backend) {
  case BACKEND_FAKE:
    rc = register_fake(o);
    break;
  case BACKEND_DIR:
    rc = register_dir(o.backend_arg);
    *config = s_config.c_str();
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
  plugin_unload(s_plugin);
  s_plugin = nullptr;
}
