#include "plugin.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "report.h"

namespace {

// Loads file and finds its descriptor; the handle stays open on success.
int load(const char *file, void **handle, const tarnu_backend **backend) {
  // dlopen searches the library path for a name without a slash; a plugin
  // is a file the user names, so such a name is taken from here.
  const std::string path = strchr(file, '/') ? file : std::string("./") + file;
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return failure("cannot load plugin '%s': %s", file, dlerror());
  tarnu_plugin_entry entry;
  void *sym = dlsym(h, TARNU_PLUGIN_ENTRY);
  memcpy(&entry, &sym, sizeof entry);
  *backend = entry ? entry() : nullptr;
  int status = EXIT_DONE;
  if (!entry) status = failure("plugin '%s' has no function %s()", file, TARNU_PLUGIN_ENTRY);
  else if (!*backend) status = failure("plugin '%s': %s() returned no backend", file, TARNU_PLUGIN_ENTRY);
  if (status != EXIT_DONE) {
    dlclose(h);
    return status;
  }
  *handle = h;
  return EXIT_DONE;
}

// The folder of the running command.
std::string exe_folder() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  char *slash = strrchr(buf, '/');
  if (!slash) return "";
  *slash = '\0';
  return buf;
}

bool is_folder(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr char k_prefix[] = "tarnu-";
constexpr char k_suffix[] = ".so";

} // namespace

int plugin_register(const char *file, void **handle) {
  const tarnu_backend *backend = nullptr;
  void *h = nullptr;
  if (int rc = load(file, &h, &backend)) return rc;
  if (const int rc = tarnu_register(backend)) {
    dlclose(h);
    return library_failure(rc);
  }
  *handle = h;
  return EXIT_DONE;
}

int plugin_describe(const char *file, std::string *id, unsigned *caps) {
  const tarnu_backend *backend = nullptr;
  void *h = nullptr;
  if (int rc = load(file, &h, &backend)) return rc;
  *id = backend->id ? backend->id : "";
  *caps = backend->caps;
  dlclose(h);
  return EXIT_DONE;
}

void plugin_unload(void *handle) {
  if (handle) dlclose(handle);
}

std::vector<std::string> plugin_folders() {
  std::vector<std::string> folders;
  auto add = [&](const std::string &f) {
    if (f.empty() || !is_folder(f)) return;
    char real[PATH_MAX];
    const std::string key = realpath(f.c_str(), real) ? real : f;
    for (const std::string &seen : folders) {
      char r2[PATH_MAX];
      if ((realpath(seen.c_str(), r2) ? std::string(r2) : seen) == key) return;
    }
    folders.push_back(f);
  };
  if (const char *env = getenv("TARNU_BACKEND_PATH")) {
    const std::string list = env;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      add(list.substr(start, end - start));
      start = end + 1;
    }
  }
  const std::string bin = exe_folder();
  if (!bin.empty()) {
    add(bin + "/" TARNU_PLUGIN_FROM_BUILD_BIN);
    add(bin + "/" TARNU_PLUGIN_FROM_INSTALL_BIN);
  }
  return folders;
}

std::string plugin_find(const std::string &name) {
  for (const std::string &folder : plugin_folders()) {
    const std::string file = folder + "/" + k_prefix + name + k_suffix;
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return file;
  }
  return "";
}

std::vector<std::pair<std::string, std::string>> plugin_list() {
  std::map<std::string, std::string> found;
  const size_t pre = sizeof k_prefix - 1, suf = sizeof k_suffix - 1;
  for (const std::string &folder : plugin_folders()) {
    DIR *d = opendir(folder.c_str());
    if (!d) continue;
    while (const dirent *e = readdir(d)) {
      const std::string file = e->d_name;
      if (file.size() <= pre + suf || file.compare(0, pre, k_prefix) != 0 ||
          file.compare(file.size() - suf, suf, k_suffix) != 0)
        continue;
      const std::string name = file.substr(pre, file.size() - pre - suf);
      // Only names that --backend NAME can select.
      if (name.size() > 32 || name[0] == '-' ||
          name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
        continue;
      if (!found.count(name)) found[name] = folder + "/" + file;
    }
    closedir(d);
  }
  return {found.begin(), found.end()};
}
