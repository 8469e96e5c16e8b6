// SPDX-License-Identifier: MIT
#include "conformance_report.h"

#include <string.h>
#include <yyjson.h>

namespace {

// Parses a JSON report into a Report that owns copies of its texts, and answers queries on the
// checks in it. Missing or mistyped members become "", -1 or false instead of errors, so parsed
// and has_checks tell whether the outer shape was right.
std::string text_of(yyjson_val *v) {
  const char *s = yyjson_get_str(v);
  return s ? s : "";
}

long int_of(yyjson_val *v) { return yyjson_is_int(v) ? static_cast<long>(yyjson_get_int(v)) : -1; }

}  // namespace

std::map<std::string, std::string> Report::failures() const {
  std::map<std::string, std::string> out;
  for (const ReportCheck &c : checks)
    if (!c.ok) out[c.name] = c.detail.value_or("");
  return out;
}

const ReportCheck *Report::find(const std::string &name) const {
  for (const ReportCheck &c : checks)
    if (c.name == name) return &c;
  return nullptr;
}

Report read_report(const char *json) {
  Report r;
  // Null or malformed input leaves doc null; yyjson's accessors accept that, so r keeps its
  // defaults.
  yyjson_doc *doc = json ? yyjson_read(json, strlen(json), 0) : nullptr;
  yyjson_val *root = yyjson_doc_get_root(doc);
  if (yyjson_is_obj(root)) {
    r.parsed = true;
    r.backend = text_of(yyjson_obj_get(root, "backend"));
    r.assertions = int_of(yyjson_obj_get(root, "assertions"));
    r.failed = int_of(yyjson_obj_get(root, "failed"));
    yyjson_val *checks = yyjson_obj_get(root, "checks");
    r.has_checks = yyjson_is_arr(checks);
    size_t i, n;
    yyjson_val *c;
    yyjson_arr_foreach(checks, i, n, c) {
      ReportCheck rc;
      rc.name = text_of(yyjson_obj_get(c, "check"));
      rc.ok = yyjson_get_bool(yyjson_obj_get(c, "ok"));
      if (const char *d = yyjson_get_str(yyjson_obj_get(c, "detail"))) rc.detail = d;
      r.checks.push_back(rc);
    }
  }
  // Safe for the result only because each string was copied into r above; yyjson's pointers end
  // with the document.
  yyjson_doc_free(doc);
  return r;
}
