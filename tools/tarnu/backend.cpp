// SPDX-License-Identifier: MIT
#include "backend.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

#include "backend_args.h"
#include "demo_tree.h"
#include "plugin.h"
#include "read_file.h"
#include "report.h"
#include "show.h"
#include "tarnu.h"

namespace {

std::string s_config; // the configuration the backend is opened with

int register_fake(const options &o) {
  std::string tree;
  if (o.tree_file) {
    if (int rc = read_file(o.tree_file, &tree)) return rc;
  }
  if (int rc = tarnu_fake_load_tree(o.tree_file ? tree.c_str() : k_demo_tree)) return library_failure(rc);
  // The command's fake reads: every file has content (its "content" text,
  // or bytes made from its path), so that cat and copy work on it too.
  if (int rc = tarnu_fake_set_caps(0x0fu | TARNU_CAP_READ)) return library_failure(rc);
  if (int rc = tarnu_fake_register()) return library_failure(rc);
  return EXIT_DONE;
}

// text as a configuration value: a JSON string when it is valid UTF-8,
// else the escaped form that backends/common reads back to the same bytes
// ({"escaped": ...} with every '%' and every byte outside a valid UTF-8
// sequence written as %XX).
yyjson_mut_val *config_text(yyjson_mut_doc *doc, const std::string &text) {
  if (utf8_valid(text)) return yyjson_mut_strncpy(doc, text.data(), text.size());
  std::string escaped;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text.c_str());
  for (const unsigned char *end = p + text.size(); p < end;) {
    const size_t n = *p == '%' ? 0 : utf8_sequence_length(p);
    if (n == 0) {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", *p++);
      escaped += hex;
    } else {
      escaped.append(reinterpret_cast<const char *>(p), n);
      p += n;
    }
  }
  yyjson_mut_val *obj = yyjson_mut_obj(doc);
  yyjson_mut_val *value = yyjson_mut_strncpy(doc, escaped.data(), escaped.size());
  if (!obj || !value || !yyjson_mut_obj_add(obj, yyjson_mut_str(doc, "escaped"), value)) return nullptr;
  return obj;
}

// The configuration object of --config or --config-file plus the members
// that ARG gives. A text that is not a JSON object is kept as it is, so
// that the library refuses it in its own words.
int merge_config(const options &o, const std::vector<arg_member> &members, const std::string &base) {
  s_config = base;
  if (members.empty()) return EXIT_DONE;
  yyjson_doc *doc = yyjson_read(base.data(), base.size(), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) {
    yyjson_doc_free(doc);
    return EXIT_DONE;
  }
  for (const arg_member &m : members) {
    if (yyjson_obj_get(root, m.key.c_str())) {
      yyjson_doc_free(doc);
      return usage_error("the configuration names \"%s\", which --backend %s gives already", m.key.c_str(),
                         o.backend_choice.c_str());
    }
  }
  yyjson_mut_doc *mut = yyjson_doc_mut_copy(doc, nullptr);
  yyjson_doc_free(doc);
  yyjson_mut_val *obj = mut ? yyjson_mut_doc_get_root(mut) : nullptr;
  bool ok = obj != nullptr;
  for (const arg_member &m : members) {
    if (!ok) break;
    yyjson_mut_val *key = yyjson_mut_strncpy(mut, m.key.data(), m.key.size());
    yyjson_mut_val *value = m.number ? yyjson_mut_uint(mut, strtoull(m.text.c_str(), nullptr, 10))
                                     : config_text(mut, m.text);
    ok = key && value && yyjson_mut_obj_add(obj, key, value);
  }
  char *text = ok ? yyjson_mut_write(mut, 0, nullptr) : nullptr;
  yyjson_mut_doc_free(mut);
  if (!text) return failure("out of memory building the configuration");
  s_config = text;
  free(text);
  return EXIT_DONE;
}

int register_named(const options &o, const std::string &base) {
  if (const int rc = tarnu_register_plugin(o.backend_name.c_str())) {
    // No such plugin is the command line's fault; one that does not load
    // is not.
    if (rc == TARNU_NOT_FOUND)
      return usage_error("unknown backend '%s' (%s; see tarnu backends)", o.backend_choice.c_str(), tarnu_last_error());
    return library_failure(rc);
  }
  std::vector<arg_member> members;
  if (o.has_arg) {
    if (int rc = backend_arg_members(o.backend_name, o.backend_arg, o.backend_choice, &members)) return rc;
  } else if (const int rc = check_location_given(o.backend_name, base)) {
    return rc;
  }
  return merge_config(o, members, base);
}

} // namespace

int backend_register(const options &o, std::string *id, const char **config) {
  std::string base = "{}";
  if (o.config_file) {
    base.clear();
    if (int rc = read_file(o.config_file, &base)) return rc;
  } else if (o.config) {
    base = o.config;
  }
  s_config = base;
  int rc = EXIT_DONE;
  switch (o.backend) {
  case BACKEND_FAKE:
    rc = register_fake(o);
    break;
  case BACKEND_NAMED:
    rc = register_named(o, base);
    break;
  case BACKEND_PLUGIN:
    rc = plugin_register_file(o.backend_arg);
    break;
  }
  *config = (o.config || o.config_file || o.backend == BACKEND_NAMED) ? s_config.c_str() : nullptr;
  if (rc == EXIT_DONE) *id = tarnu_backend_id(tarnu_backend_count() - 1);
  return rc;
}

void backend_release() {
  // Closes the backend, then unloads its plugin.
  tarnu_reset();
}

std::string fake_config_problem(const char *config) {
  if (!config) return "";
  yyjson_doc *doc = yyjson_read(config, strlen(config), 0);
  yyjson_val *page_size = yyjson_obj_get(yyjson_doc_get_root(doc), "page_size");
  std::string why;
  if (page_size && !(yyjson_is_int(page_size) && yyjson_get_sint(page_size) >= 1)) {
    char *text = yyjson_val_write(page_size, 0, nullptr);
    why = std::string("the fake's page_size must be a whole number of 1 or more, not ") + (text ? text : "that");
    free(text);
  }
  yyjson_doc_free(doc);
  return why;
}
