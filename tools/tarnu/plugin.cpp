// SPDX-License-Identifier: MIT
#include "plugin.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <map>

#include "report.h"
#include "shipped_backends.h"
#include "tarnu.h"

namespace {

// A path that stat cannot reach counts as no folder, and a symbolic link to a folder counts as
// one, since stat follows it.
bool is_folder(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folders in the order tarnu_register_plugin searches them, each once.
std::vector<std::string> plugin_folders() {
  std::vector<std::string> folders, seen;
  // Duplicates are found by resolved path, so a folder reached through a link and by its real name
  // is searched once. The list keeps the spelling given, which ends up in the paths plugin_list
  // returns.
  auto add = [&](const std::string &f) {
    if (f.empty() || !is_folder(f)) return;
    char real[PATH_MAX];
    const std::string key = realpath(f.c_str(), real) ? real : f;
    for (const std::string &s : seen)
      if (s == key) return;
    seen.push_back(key);
    folders.push_back(f);
  };
  if (const char *env = getenv("TARNU_BACKEND_PATH")) {
    const std::string list = env;
    // The bound is <= so that a list without a final ':' ends cleanly: "a:b" gives "a", then "b"
    // with start becoming 4, past the size of 3. Empty parts, as in "a::b", reach add, which drops
    // them.
    for (size_t start = 0; start <= list.size();) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      add(list.substr(start, end - start));
      start = end + 1;
    }
  }
  Dl_info info;
  // dladdr names the object file that holds tarnu_register_plugin, which locates the plugin folder
  // beside it. A file name without a '/' gives no folder to start from and adds nothing.
  if (dladdr(reinterpret_cast<void *>(&tarnu_register_plugin), &info) && info.dli_fname) {
    const std::string lib = info.dli_fname;
    const size_t slash = lib.rfind('/');
    if (slash != std::string::npos) add(lib.substr(0, slash) + "/tarnu/backends");
  }
  return folders;
}

constexpr char k_prefix[] = "tarnu-";
constexpr char k_suffix[] = ".so";

} // namespace

int plugin_register_file(const std::string &file) {
  // A name without a '/' would be a plugin NAME to the library; as
  // plugin:FILE it is a file here.
  const std::string path = file.find('/') == std::string::npos ? "./" + file : file;
  if (const int rc = tarnu_register_plugin(path.c_str())) return library_failure(rc);
  return EXIT_DONE;
}

std::vector<std::pair<std::string, std::string>> plugin_list() {
  std::map<std::string, std::string> found;
  // sizeof counts the closing NUL of each array, hence the - 1: 6 and 3.
  const size_t pre = sizeof k_prefix - 1, suf = sizeof k_suffix - 1;
  for (const std::string &folder : plugin_folders()) {
    DIR *d = opendir(folder.c_str());
    if (!d) continue;
    while (const dirent *e = readdir(d)) {
      const std::string file = e->d_name;
      // The length test must come first: it keeps file.size() - suf from wrapping on a short name,
      // and it refuses "tarnu-.so", whose NAME would be empty.
      if (file.size() <= pre + suf || file.compare(0, pre, k_prefix) != 0 ||
          file.compare(file.size() - suf, suf, k_suffix) != 0)
        continue;
      const std::string name = file.substr(pre, file.size() - pre - suf);
      // Only names that --backend NAME can select.
      if (name.size() > 32 || name[0] == '-' ||
          name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
        continue;
      // The first folder in search order keeps the name; a later one with the same plugin is
      // ignored.
      if (!found.count(name)) found[name] = folder + "/" + file;
    }
    closedir(d);
  }
  // The map's order is what makes the list sorted by name.
  return {found.begin(), found.end()};
}

const char *shipped_description(const std::string &name) {
  for (const shipped_backend_text *b = k_shipped_backend_texts; b->name; ++b)
    if (name == b->name) return b->description;
  return nullptr;
}
