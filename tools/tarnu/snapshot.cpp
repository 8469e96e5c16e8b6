// SPDX-License-Identifier: MIT
// tarnu snapshot: the open backend's tree under ROOT as a fake-tree
// document (see tarnu_fake_load_tree), so that a host can be tested against
// the fake with the folders a real server held. Every folder is listed whole
// before its sub-folders are walked, since the library holds one listing.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "commands.h"
#include "interrupt.h"
#include "report.h"
#include "tarnu.h"
#include "temp_file.h"

namespace {

// The fake tree reads at most this many levels below its root.
constexpr long long k_fake_depth = 64;

struct entry {
  std::string name, path, title, id;
  bool folder;
  unsigned fields;
  int64_t size, mtime_ms;
  int year;
};

entry entry_of(const tarnu_item *it) {
  return entry{tarnu_item_name(it),  tarnu_item_path(it),     tarnu_item_title(it),    tarnu_item_backend_id(it),
               tarnu_item_is_folder(it) == 1, tarnu_item_fields(it), tarnu_item_size(it), tarnu_item_mtime_ms(it),
               tarnu_item_year(it)};
}

void json_string(std::string *out, const std::string &text) {
  *out += '"';
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      *out += esc;
    } else {
      *out += static_cast<char>(c);
    }
  }
  *out += '"';
}

// The path the fake gives a child of a folder at parent_path.
std::string child_path(const std::string &parent_path, const std::string &name) {
  return (parent_path == "/" ? "" : parent_path) + "/" + name;
}

class walker {
 public:
  walker(const options &o, long long depth_left) : o_(o), depth_(depth_left) {}

  // Writes the members after "name" of a node for e (its path when the
  // fake would not derive it, then the optional fields).
  void members(const entry &e, const std::string &derived) {
    if (e.path != derived) {
      out_ += ",\"path\":";
      json_string(&out_, e.path);
    }
    char num[32];
    if (e.fields & F_SIZE) {
      snprintf(num, sizeof num, ",\"size\":%" PRId64, e.size);
      out_ += num;
    }
    if (e.fields & F_MTIME) {
      snprintf(num, sizeof num, ",\"mtime_ms\":%" PRId64, e.mtime_ms);
      out_ += num;
    }
    if (e.fields & F_TITLE) {
      out_ += ",\"title\":";
      json_string(&out_, e.title);
    }
    if (e.fields & F_YEAR) {
      snprintf(num, sizeof num, ",\"year\":%d", e.year);
      out_ += num;
    }
    if (e.fields & F_ID) {
      out_ += ",\"id\":";
      json_string(&out_, e.id);
    }
  }

  // Every page of path, or the failure; the entries are copied out, since
  // the next listing replaces them.
  int list(const std::string &path, std::vector<entry> *entries) {
    int rc = interrupted() ? TARNU_CANCELLED : tarnu_list(path.c_str());
    while (rc == TARNU_OK && tarnu_more() && !interrupted()) {
      const int r = tarnu_list_next();
      if (r < 0) rc = -r;
    }
    if (rc == TARNU_OK && interrupted()) rc = TARNU_CANCELLED;
    if (rc != TARNU_OK) return rc;
    if (tarnu_rejected() > 0) {
      failure("snapshot: %d %s of '%s' rejected, left out (last: %s)", tarnu_rejected(),
              tarnu_rejected() == 1 ? "entry" : "entries", path.c_str(),
              tarnu_last_code() == TARNU_OK ? tarnu_last_error() : "?");
    }
    for (int i = 0; i < tarnu_count(); ++i) entries->push_back(entry_of(tarnu_item_at(i)));
    return TARNU_OK;
  }

  // The children of the folder at path (its entries at level + 1), written
  // as the members that end its node: ,"children":[...] or ,"folder":true.
  // false when the walk must stop (Ctrl-C or the entry limit).
  bool folder_body(const std::string &path, long long level, const std::string &indent) {
    if (level >= depth_) {
      // Not walked: say so when it holds anything.
      out_ += ",\"folder\":true";
      if (!interrupted() && tarnu_list(path.c_str()) == TARNU_OK && tarnu_count() > 0) ++unwalked_;
      return !interrupted();
    }
    std::vector<entry> entries;
    if (const int rc = list(path, &entries)) {
      // Ctrl-C ends the walk; a backend's own TARNU_CANCELLED is a folder
      // that could not be listed.
      if (interrupted()) {
        cancelled_ = true;
        return false;
      }
      library_failure(rc);
      ++failed_;
      out_ += ",\"folder\":true";
      return true;
    }
    out_ += ",\"children\":[";
    bool first = true, go_on = true;
    for (const entry &e : entries) {
      if (interrupted()) {
        cancelled_ = true;
        go_on = false;
        break;
      }
      if (written_ >= o_.max_entries) {
        limited_ = true;
        go_on = false;
        break;
      }
      ++written_;
      out_ += first ? "\n" : ",\n";
      first = false;
      out_ += indent + "  {\"name\":";
      json_string(&out_, e.name);
      members(e, child_path(path, e.name));
      if (e.folder) {
        // The fake names the children by this folder's own path.
        go_on = folder_body(e.path, level + 1, indent + "  ");
      }
      out_ += '}';
      if (!go_on) break;
    }
    if (!first) out_ += "\n" + indent;
    out_ += ']';
    return go_on;
  }

  std::string out_;
  long long written_ = 0;
  int failed_ = 0, unwalked_ = 0;
  bool limited_ = false, cancelled_ = false;

 private:
  const options &o_;
  long long depth_;
};

// The segments of a path.
std::vector<std::string> segments(const std::string &path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

} // namespace

int cmd_snapshot(const options &o) {
  const std::string asked = o.args.empty() ? "/" : o.args[0];
  // The root's own item, where the backend can look it up.
  entry root{"", "", "", "", true, 0, -1, -1, 0};
  bool have_root = false;
  if (tarnu_get(asked.c_str(), nullptr) == TARNU_OK) {
    root = entry_of(tarnu_got());
    have_root = true;
    if (!root.folder) return failure("snapshot: '%s' is not a folder", asked.c_str());
  }
  if (interrupted()) return EXIT_CANCELLED;
  std::string root_path = have_root ? root.path : asked;
  while (root_path.size() > 1 && root_path.back() == '/') root_path.pop_back();
  const std::vector<std::string> chain = segments(root_path);
  if (static_cast<long long>(chain.size()) >= k_fake_depth)
    return failure("snapshot: '%s' lies deeper than the fake tree's %lld levels", asked.c_str(), k_fake_depth);
  const long long fake_room = k_fake_depth - static_cast<long long>(chain.size());
  const long long depth = o.depth < 0 || o.depth > fake_room ? fake_room : o.depth;
  walker w(o, depth);

  // The folders from "/" down to ROOT, one node each, then ROOT's own.
  std::string &out = w.out_;
  std::string indent, path = "/";
  out = "{\"name\":";
  if (chain.empty()) {
    json_string(&out, have_root ? root.name : "");
    if (have_root) w.members(root, root.path);
  } else {
    json_string(&out, "");
    for (size_t i = 0; i < chain.size(); ++i) {
      out += ",\"children\":[\n" + indent + "  {\"name\":";
      indent += "  ";
      const std::string derived = child_path(path, chain[i]);
      json_string(&out, i + 1 == chain.size() && have_root ? root.name : chain[i]);
      if (i + 1 == chain.size() && have_root) w.members(root, derived);
      path = derived;
    }
  }
  w.folder_body(root_path, 0, indent);
  for (size_t i = 0; i < chain.size(); ++i) {
    indent.resize(indent.size() - 2);
    out += "}\n" + indent + "]";
  }
  out += "}\n";
  if (w.cancelled_ || interrupted()) return EXIT_CANCELLED;

  if (o.output) {
    // Into FILE through a temporary file that takes FILE's name only once
    // the whole document is in it: a write that fails (a full disk, a file
    // size limit) leaves no part of a document and an older FILE as it was.
    std::string folder, base;
    split_dest(o.output, &folder, &base);
    if (base.empty()) return failure("snapshot: -o '%s' names no file", o.output);
    temp_file tmp;
    int e = tmp.open_in(folder, base);
    if (!e) e = write_all(tmp.fd, out.data(), out.size());
    if (!e) e = tmp.commit(o.output, folder, base);
    if (e) return failure("cannot write the output: '%s': %s", o.output, strerror(e));
  } else if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || flush_stdout()) {
    // Reported once the command ends (see main.cpp); what follows would
    // describe a document that is not there.
    return EXIT_DONE;
  }
  int status = EXIT_DONE;
  if (w.limited_)
    status = failure("snapshot cut short: --max-entries %lld reached; the document holds the first %lld entries",
                     o.max_entries, w.written_);
  if (w.unwalked_) {
    const char *folders = w.unwalked_ == 1 ? "folder lies" : "folders lie";
    if (o.depth < 0 || o.depth > fake_room)
      status = failure("snapshot cut short: %d %s deeper than the fake tree's %lld levels and %s not walked",
                       w.unwalked_, folders, k_fake_depth, w.unwalked_ == 1 ? "was" : "were");
    else
      status = failure("snapshot cut short: %d %s at --depth %lld %s not walked", w.unwalked_,
                       w.unwalked_ == 1 ? "folder" : "folders", depth, w.unwalked_ == 1 ? "was" : "were");
  }
  if (w.failed_)
    status = failure("snapshot incomplete: %d %s could not be listed", w.failed_, w.failed_ == 1 ? "folder" : "folders");
  return status;
}
