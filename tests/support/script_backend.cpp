// SPDX-License-Identifier: MIT
#include "script_backend.h"

#include <string.h>

#include <algorithm>

#include "registry.h"

namespace {

// Answers the backend callbacks from queued pages and per-path tables, and logs what each call was
// given. The static op_ functions recover the object from ctx, count the call and run on_call
// before working out an answer. A list call is logged first, then takes the front of pages_ or
// falls back to folders_, and write_page copies the outcome into the request. The descriptor
// points into id_ and at the object itself, so both must stay in place while it is registered.
bool request_preset(const tarnu_list_request *req) {
  return req->struct_size == sizeof(tarnu_list_request) && req->count == 0 && req->more == 0 &&
         req->next_cursor == nullptr && req->cancel != nullptr;
}

bool record_preset(const tarnu_item &it) {
  return it.struct_size == sizeof(tarnu_item) && it.fields == 0 && !it.name && !it.path &&
         it.is_folder == 0 && it.year == 0 && it.size == -1 && it.mtime_ms == -1 && !it.title &&
         !it.id && !it.locator;
}

constexpr uint64_t k_guards = 16;

}  // namespace

ScriptBackend::ScriptBackend(const char *id, uint32_t caps) : id_(id) {
  desc.struct_size = sizeof(tarnu_backend);
  desc.id = id_.c_str();
  desc.caps = caps;
  desc.ctx = this;
  desc.open = op_open;
  desc.list = op_list;
  desc.stat = op_stat;
  desc.locator = op_locator;
  desc.close = op_close;
  // Same bytes as the library's guard text, at another address.
  other_guard_ = std::string("\001tarnu-guard");
}

ScriptBackend::~ScriptBackend() {
  // The hooks may reach into a test's locals that are already gone.
  on_open = nullptr;
  on_close = nullptr;
  on_call = nullptr;
  // The id may by now belong to another backend; comparing ctx keeps this destructor from removing
  // that one's entry.
  const tarnu_backend *b = tarnu__find(id_.c_str());
  if (b && b->ctx == this) tarnu__unregister(id_.c_str());
}

int ScriptBackend::register_backend() { return tarnu_register(&desc); }

int ScriptBackend::open(const char *config) { return tarnu_open(id_.c_str(), config); }

int ScriptBackend::install(const char *config) {
  int rc = register_backend();
  return rc ? rc : open(config);
}

const char *ScriptBackend::keep(std::string text) {
  kept_.push_back(std::move(text));
  // Appending to a deque leaves its existing elements where they are, so pointers handed out
  // earlier stay valid. A vector could move short strings and break them.
  return kept_.back().c_str();
}

tarnu_item ScriptBackend::entry(const char *folder, const char *name, int is_folder) {
  std::string path = folder;
  // Folder "/" and name "a" give "/a"; folder "/f" gives "/f/a".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  tarnu_item it{};
  it.struct_size = sizeof(tarnu_item);
  it.size = -1;
  it.mtime_ms = -1;
  it.name = keep(name);
  it.path = keep(path);
  it.is_folder = is_folder;
  return it;
}

void ScriptBackend::folder(const std::string &path, std::vector<tarnu_item> entries) {
  folders_[path] = std::move(entries);
}

ScriptPage &ScriptBackend::page(std::vector<tarnu_item> items, int more, const char *next_cursor) {
  // The returned reference survives further page calls, but ends once a list call takes this page
  // off the queue.
  pages_.emplace_back();
  ScriptPage &p = pages_.back();
  p.items = std::move(items);
  p.more = more;
  p.next_cursor = next_cursor;
  return p;
}

// Clears the counters and logs only; scripted pages, tables, hooks and last_config stay. The list
// count restarts too, which renews the allowance of list_call_limit.
void ScriptBackend::reset_calls() {
  std::fill(std::begin(calls_), std::end(calls_), 0);
  list_calls.clear();
  stat_paths.clear();
  stat_records.clear();
  locator_paths.clear();
  locator_lens.clear();
  locator_preset_nul.clear();
}

int ScriptBackend::op_open(void *ctx, const char *config) {
  auto *self = static_cast<ScriptBackend *>(ctx);
  ++self->calls_[SCRIPT_OPEN];
  if (self->on_call) self->on_call(SCRIPT_OPEN);
  self->last_config = config;
  return self->on_open ? self->on_open(config) : self->open_result;
}

int ScriptBackend::op_list(void *ctx, const char *path, tarnu_list_request *req) {
  return static_cast<ScriptBackend *>(ctx)->list(path, req);
}

int ScriptBackend::op_stat(void *ctx, const char *path, tarnu_item *out) {
  auto *self = static_cast<ScriptBackend *>(ctx);
  ++self->calls_[SCRIPT_STAT];
  if (self->on_call) self->on_call(SCRIPT_STAT);
  self->stat_paths.push_back(path);
  // Copied before anything is written to out, so the log shows the record as the library preset
  // it.
  self->stat_records.push_back(*out);
  auto it = self->stats.find(path);
  if (it != self->stats.end()) {
    if (it->second.hook) return it->second.hook(path, out);
    *out = it->second.item;
    return it->second.result;
  }
  // Without an entry in stats, the record that a folder listing would serve for this path is used,
  // so list and stat agree by default.
  for (const auto &f : self->folders_)
    for (const tarnu_item &e : f.second)
      if (e.path && strcmp(e.path, path) == 0) {
        *out = e;
        return TARNU_OK;
      }
  return self->stat_missing;
}

int ScriptBackend::op_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  auto *self = static_cast<ScriptBackend *>(ctx);
  ++self->calls_[SCRIPT_LOCATOR];
  if (self->on_call) self->on_call(SCRIPT_LOCATOR);
  self->locator_paths.push_back(path);
  self->locator_lens.push_back(out_len);
  self->locator_preset_nul.push_back(out_len > 0 && out[0] == '\0');
  ScriptLocator fallback;
  fallback.text = std::string("script://") + path;
  auto it = self->locators.find(path);
  // fallback is a local that outlives loc, so binding the reference to it is sound.
  const ScriptLocator &loc = it != self->locators.end() ? it->second : fallback;
  if (loc.hook) return loc.hook(path, out, out_len);
  if (loc.fill_no_nul) {
    memset(out, 'x', out_len);
  } else if (out_len > 0) {
    size_t n = std::min<uint64_t>(loc.text.size(), out_len - 1);
    memcpy(out, loc.text.data(), n);
    out[n] = '\0';
  }
  return loc.result;
}

void ScriptBackend::op_close(void *ctx) {
  auto *self = static_cast<ScriptBackend *>(ctx);
  ++self->calls_[SCRIPT_CLOSE];
  if (self->on_call) self->on_call(SCRIPT_CLOSE);
  if (self->on_close) self->on_close();
}

int ScriptBackend::list(const char *path, tarnu_list_request *req) {
  // Calls over the limit are counted but neither logged nor passed to on_call, and they use up no
  // scripted page.
  if (++calls_[SCRIPT_LIST] > list_call_limit) return TARNU_TRANSPORT;
  if (on_call) on_call(SCRIPT_LIST);
  record_list(path, req);
  ScriptPage p;
  if (!pages_.empty()) {
    // Moved out and removed before it is served, so its after hook may queue further pages.
    // on_call ran earlier still and can queue the page for this very call.
    p = std::move(pages_.front());
    pages_.pop_front();
  } else {
    p.from_folder = true;
  }
  // A folder page that was given an error result keeps it and skips the table.
  if (p.from_folder && p.result == TARNU_OK) {
    if (folders_.count(path) == 0)
      p.result = TARNU_NOT_FOUND;
    else
      serve_folder(path, req, &p);
  }
  // Runs for failing results too, so a page can hand over records and a count together with an
  // error code.
  write_page(p, req);
  if (p.after) p.after(req);
  return p.result;
}

void ScriptBackend::record_list(const char *path, const tarnu_list_request *req) {
  ScriptListCall c;
  c.path = path;
  c.path_ptr = path;
  c.has_cursor = req->cursor != nullptr;
  if (req->cursor) c.cursor = req->cursor;
  c.cap = req->cap;
  c.request_preset = request_preset(req);
  c.records_preset = std::all_of(req->items, req->items + req->cap, record_preset);
  // These reads go past the cap records, so they are valid only if the caller allocated k_guards
  // more behind them.
  if (check_guard) {
    c.guard = req->items[req->cap].name;
    c.guards_same = std::all_of(req->items + req->cap, req->items + req->cap + k_guards,
                                [&](const tarnu_item &g) { return g.name == c.guard; });
  }
  list_calls.push_back(std::move(c));
}

void ScriptBackend::serve_folder(const char *path, const tarnu_list_request *req,
                                 ScriptPage *out) {
  const std::vector<tarnu_item> &all = folders_[path];
  uint64_t from = req->cursor ? strtoull(req->cursor, nullptr, 10) : 0;
  // An offset past the end is clamped and yields an empty last page instead of an invalid range.
  from = std::min<uint64_t>(from, all.size());
  uint64_t to = std::min<uint64_t>(all.size(), from + req->cap);
  out->items.assign(all.begin() + static_cast<long>(from), all.begin() + static_cast<long>(to));
  out->more = to < all.size();
  // With 5 entries and cap 2 the ranges are 0-2, 2-4 and 4-5; the cursors are "2", "4" and then
  // null.
  cursor_ = std::to_string(to);
  out->next_cursor = out->more ? cursor_.c_str() : nullptr;
}

void ScriptBackend::write_page(const ScriptPage &p, tarnu_list_request *req) {
  const uint64_t limit = p.past_cap ? p.items.size() : std::min<uint64_t>(p.items.size(), req->cap);
  for (uint64_t i = 0; i < limit; ++i) {
    // Raised before record i is written: 0 cancels ahead of the first record, 2 after two of them.
    if (p.cancel_after >= 0 && static_cast<uint64_t>(p.cancel_after) == i) tarnu_cancel();
    req->items[i] = p.items[i];
  }
  // Covers values the loop never reaches: with 3 records, 3 or more cancels after the last one.
  if (p.cancel_after >= 0 && static_cast<uint64_t>(p.cancel_after) >= limit) tarnu_cancel();
  // Only the name pointer changes, to equal text at another address, so comparing the text alone
  // would not notice it.
  if (p.clobber_guard >= 0 && static_cast<uint64_t>(p.clobber_guard) < k_guards)
    req->items[req->cap + static_cast<uint64_t>(p.clobber_guard)].name = other_guard_.c_str();
  // The reported count can differ from the records written: at cap 4 with 2 items, count_over_cap
  // reports 5.
  req->count = p.count_over_cap ? req->cap + 1 : limit;
  req->more = p.more;
  req->next_cursor = p.next_cursor;
}
