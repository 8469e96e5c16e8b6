// SPDX-License-Identifier: MIT
#include "commands.h"

#include <stdio.h>
#include <string.h>

#include <yyjson.h>

#include <algorithm>
#include <string>
#include <vector>

#include "interrupt.h"
#include "plugin.h"
#include "read_file.h"
#include "report.h"
#include "show.h"
#include "tarnu.h"

namespace {

struct listing_outcome {
  int rc = TARNU_OK;    // the first failure, or 0
  int pages = 0;        // pages taken
  int rows = 0;         // table rows printed
  bool cancelled = false;
  std::string notice;   // the listing's last notice (rejected entry or backend)
};

// Lists path page by page until the backend has no more, a page fails, or
// Ctrl-C is pressed. Without --json each page's new entries go to the table
// (and stdout) as soon as the page is taken.
listing_outcome list_pages(const options &o, const char *path) {
  listing_outcome out;
  progress_line progress(path);
  table_printer table(stdout, o.bytes);
  int shown = 0;
  auto took_page = [&] {
    ++out.pages;
    // The listing cleared the slot before its first page: a text with code 0
    // is this listing's notice (a rejected entry's, or the backend's own).
    if (tarnu_last_code() == TARNU_OK && tarnu_last_error()[0]) out.notice = tarnu_last_error();
    if (!o.json) {
      for (; shown < tarnu_count() && !interrupted(); ++shown) table.add(tarnu_item_at(shown));
      if (table.rows()) {
        progress.finish();
        flush_stdout();
      }
    }
    progress.update(tarnu_count(), out.pages);
  };
  out.rc = interrupted() ? TARNU_CANCELLED : tarnu_list(path);
  if (out.rc == TARNU_OK) took_page();
  while (out.rc == TARNU_OK && tarnu_more() && !interrupted()) {
    const int r = tarnu_list_next();
    if (r < 0) out.rc = -r;
    else took_page();
  }
  progress.finish();
  table.finish();
  out.rows = table.rows();
  // Only Ctrl-C cancels the command; a backend's own TARNU_CANCELLED, with
  // no Ctrl-C, is a failure like any other.
  out.cancelled = interrupted();
  return out;
}

void show_listing(const options &o, const std::string &notice, const std::string &note) {
  if (o.json) {
    puts(tarnu_result_json());
    return;
  }
  print_listing_table(stdout, o.bytes);
  print_listing_footer(stdout, tarnu_count(), notice, note);
}

const char *text_of(yyjson_val *obj, const char *key) {
  const char *s = yyjson_get_str(yyjson_obj_get(obj, key));
  return s ? s : "";
}

// One line per recorded assertion of the report: the mark, the name, the detail.
void print_checks(const char *report) {
  yyjson_doc *doc = yyjson_read(report, strlen(report), 0);
  yyjson_val *checks = yyjson_obj_get(yyjson_doc_get_root(doc), "checks");
  size_t width = 0, i, max;
  yyjson_val *check;
  yyjson_arr_foreach(checks, i, max, check) width = std::max(width, strlen(text_of(check, "check")));
  yyjson_arr_foreach(checks, i, max, check) {
    const bool ok = yyjson_get_bool(yyjson_obj_get(check, "ok"));
    const std::string detail = printable(text_of(check, "detail"));
    if (detail.empty()) printf("%s  %s\n", ok ? "pass" : "FAIL", printable(text_of(check, "check")).c_str());
    else
      printf("%s  %-*s  %s\n", ok ? "pass" : "FAIL", static_cast<int>(width),
             printable(text_of(check, "check")).c_str(), detail.c_str());
  }
  yyjson_doc_free(doc);
}

} // namespace

namespace {

// ls of one path. A path that names a file shows that one entry, as a
// listing of it would (--json: its lookup document).
int ls_one(const options &o, const char *path) {
  const listing_outcome run = list_pages(o, path);
  if (run.rc != TARNU_OK && run.pages == 0 && !run.cancelled) {
    const std::string why = tarnu_last_error();
    if (run.rc == TARNU_INVALID_ARG && !interrupted() && tarnu_get(path, nullptr) == TARNU_OK &&
        tarnu_item_is_folder(tarnu_got()) == 0) {
      if (o.json) {
        puts(tarnu_result_json());
      } else {
        table_printer table(stdout, o.bytes);
        table.add(tarnu_got());
        table.finish();
        print_listing_footer(stdout, 1, "", "");
      }
      return EXIT_DONE;
    }
    if (why.empty()) return failure("%s", tarnu_strerror(run.rc));
    return failure("%s (%s)", why.c_str(), tarnu_strerror(run.rc));
  }
  const char *stopped = run.cancelled ? "cancelled" : tarnu_strerror(run.rc);
  const std::string note = run.rc == TARNU_OK && !run.cancelled ? "" : std::string("incomplete: ") + stopped;
  // A document of part of a folder would read as the whole of it: a
  // cancelled --json listing writes nothing, and nor does a failed one.
  if (o.json && run.rc == TARNU_OK && !run.cancelled) puts(tarnu_result_json());
  else if (!o.json) print_listing_footer(stdout, run.rows, run.notice, note);
  flush_stdout();
  if (run.cancelled) {
    // Ctrl-C, seen by the library or by this loop between two pages.
    failure("list '%s': stopped by %s (%s)", path, interrupt_name(), tarnu_strerror(TARNU_CANCELLED));
    return EXIT_CANCELLED;
  }
  return run.rc == TARNU_OK ? EXIT_DONE : library_failure(run.rc);
}

int stat_one(const options &o, const char *path) {
  if (const int rc = tarnu_get(path, nullptr)) return library_failure(rc);
  if (o.json) puts(tarnu_result_json());
  else print_item(stdout, tarnu_got());
  return EXIT_DONE;
}

} // namespace

int for_each_path(const options &o, int (*one)(const options &, const char *), bool headed) {
  int status = EXIT_DONE;
  for (size_t i = 0; i < o.args.size(); ++i) {
    if (interrupted()) return EXIT_CANCELLED;
    // Several paths in a table: each under its name, a blank line between.
    if (headed && o.args.size() > 1 && !o.json) printf("%s%s:\n", i ? "\n" : "", printable(o.args[i].c_str()).c_str());
    const int rc = one(o, o.args[i].c_str());
    flush_stdout();
    // Ctrl-C ends the command, not just this path.
    if (rc == EXIT_CANCELLED || interrupted()) return EXIT_CANCELLED;
    if (rc != EXIT_DONE) status = rc;
  }
  return status;
}

int cmd_ls(const options &o) {
  if (o.args.empty()) return ls_one(o, "/");
  return for_each_path(o, ls_one, true);
}

int cmd_stat(const options &o) { return for_each_path(o, stat_one, true); }

int cmd_locator(const options &o) {
  const char *locator = tarnu_locator(o.args[0].c_str());
  if (!locator) return library_failure(tarnu_last_code());
  puts(printable(locator).c_str());
  return EXIT_DONE;
}

int cmd_conform(const options &o, const std::string &id, const char *config) {
  const char *root = o.args.empty() ? nullptr : o.args[0].c_str();
  const int failed = tarnu_conformance(id.c_str(), config, root);
  if (failed == TARNU_OOM && tarnu_last_code() == TARNU_OOM) return library_failure(TARNU_OOM);
  const int total = tarnu_conformance_assertions();
  if (o.json) {
    puts(tarnu_result_json());
  } else {
    print_checks(tarnu_result_json());
    if (failed) printf("%d of %d assertions failed\n", failed, total);
    else printf("all %d assertions held\n", total);
  }
  return failed ? EXIT_FAILED : EXIT_DONE;
}

int cmd_decode(const options &o) {
  std::string text;
  if (const int rc = read_file(o.args[0].c_str(), &text)) return rc;
  if (interrupted()) return EXIT_CANCELLED;
  // Where a text that is not JSON stops being JSON, which the library's
  // refusal does not say.
  yyjson_read_err err;
  if (yyjson_doc *doc = yyjson_read_opts(&text[0], text.size(), 0, nullptr, &err)) {
    yyjson_doc_free(doc);
  } else if (err.code != YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < err.pos && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return failure("decode: not JSON: %s at line %zu, column %zu (byte %zu) (%s)", err.msg, line, column, err.pos,
                   tarnu_strerror(TARNU_INVALID_ARG));
  }
  if (const int rc = tarnu_decode(text.c_str())) return library_failure(rc);
  if (interrupted()) return EXIT_CANCELLED;
  // A decode leaves the slot alone unless it rejected an entry.
  const std::string notice = tarnu_rejected() && tarnu_last_code() == TARNU_OK ? tarnu_last_error() : "";
  show_listing(o, notice, "");
  return EXIT_DONE;
}

int cmd_backends(const options &) {
  int status = EXIT_DONE;
  struct line {
    std::string name;
    unsigned caps;
    std::string description;
  };
  std::vector<line> lines;
  // The fake as the command registers it: reading on.
  if (tarnu_fake_set_caps(0x0fu | TARNU_CAP_READ) == TARNU_OK && tarnu_fake_register() == TARNU_OK)
    lines.push_back({"fake", static_cast<unsigned>(tarnu_backend_caps(0)), "the library's in-memory fake (built in)"});
  for (const auto &found : plugin_list()) {
    // Loaded and registered to read its id and caps, then let go again.
    tarnu_reset();
    if (const int rc = tarnu_register_plugin(found.second.c_str())) {
      library_failure(rc);
      status = EXIT_FAILED;
      continue;
    }
    const std::string id = tarnu_backend_id(0);
    const unsigned caps = static_cast<unsigned>(tarnu_backend_caps(0));
    const char *known = shipped_description(found.first);
    std::string description = known ? known : "a backend in " + printable(found.second.c_str());
    if (id != found.first) description += " (id '" + printable(id.c_str()) + "')";
    lines.push_back({found.first, caps, description});
  }
  size_t width = 4;
  for (const line &l : lines) width = std::max(width, l.name.size());
  for (const line &l : lines) {
    std::string bits;
    const struct {
      unsigned bit;
      const char *name;
    } k_caps[] = {{TARNU_CAP_STAT, "stat"},
                  {TARNU_CAP_KNOWN_META, "meta"},
                  {TARNU_CAP_STABLE_ID, "id"},
                  {TARNU_CAP_READ, "read"}};
    for (const auto &c : k_caps)
      if (l.caps & c.bit) bits += bits.empty() ? c.name : std::string(",") + c.name;
    if (bits.empty()) bits = "-";
    printf("%-*s  0x%02x %-17s  %s\n", static_cast<int>(width), l.name.c_str(), l.caps, bits.c_str(),
           l.description.c_str());
  }
  return status;
}
