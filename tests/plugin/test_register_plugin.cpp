// SPDX-License-Identifier: MIT
// tarnu_register_plugin: names looked up in TARNU_BACKEND_PATH before the
// folder beside the library, files taken as they are, every way a plugin
// can fail to load refused with its code and the registry left as it was,
// and plugins unloaded by tarnu_reset.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tarnu.h"

namespace fs = std::filesystem;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

struct temp_folder {
  fs::path path;
  temp_folder() {
    std::string tmpl = ::testing::TempDir() + "tarnu-plugin-XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~temp_folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Sets TARNU_BACKEND_PATH (unset for NULL) for one test.
struct backend_path {
  explicit backend_path(const char *value) {
    if (value) setenv("TARNU_BACKEND_PATH", value, 1);
    else unsetenv("TARNU_BACKEND_PATH");
  }
  ~backend_path() {
    unsetenv("TARNU_BACKEND_PATH");
    tarnu_reset();
  }
};

bool loaded(const char *file) {
  void *h = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

} // namespace

TEST(RegisterPlugin, FailuresSayWhyAndRegisterNothing) {
  temp_folder tmp;
  const std::string junk = (tmp.path / "tarnu-junk.so").string();
  std::ofstream(junk) << "not a shared object\n";
  backend_path env(tmp.path.c_str());
  // Names at their longest (32 bytes) and one past; file names at their
  // longest (4095 bytes, in segments a file system takes) and one past.
  const std::string name32(32, 'n'), name33(33, 'n');
  std::string file4095;
  while (file4095.size() < 4095 - 200) file4095 += "/" + std::string(199, 'd');
  file4095 += "/" + std::string(4095 - file4095.size() - 1, 'f');
  const std::string file4096 = file4095 + "f";
  struct {
    const char *arg;
    int code;
    std::string says;
  } const cases[] = {
      {name32.c_str(), TARNU_NOT_FOUND, "register_plugin '" + name32 + "': no tarnu-" + name32 + ".so in "},
      {name33.c_str(), TARNU_INVALID_ARG, "register_plugin '" + name33 + "': a name must match"},
      // (The message quotes the name and is cut at the slot's end.)
      {file4095.c_str(), TARNU_NOT_FOUND, "register_plugin '/ddd"},
      {file4096.c_str(), TARNU_INVALID_ARG, "register_plugin: a file name over 4095 bytes"},
      {nullptr, TARNU_INVALID_ARG, "register_plugin: no name or file"},
      {"", TARNU_INVALID_ARG, "register_plugin: no name or file"},
      {"Dir", TARNU_INVALID_ARG, "register_plugin 'Dir': a name must match"},
      {"-dir", TARNU_INVALID_ARG, "a name must match"},
      {"nope", TARNU_NOT_FOUND,
       "register_plugin 'nope': no tarnu-nope.so in " + tmp.path.string() + ", " TARNU_LIBRARY_PLUGIN_DIR},
      {"/nonexistent/tarnu-x.so", TARNU_NOT_FOUND, "register_plugin '/nonexistent/tarnu-x.so': no such file"},
      {tmp.path.c_str(), TARNU_INVALID_ARG, "is a folder"},
      {"junk", TARNU_TRANSPORT, "register_plugin 'junk': cannot load: "},
      {junk.c_str(), TARNU_TRANSPORT, "cannot load: "},
      {TARNU_LIBRARY, TARNU_TRANSPORT, "no function tarnu_plugin_backend()"},
      {TARNU_NO_BACKEND_PLUGIN, TARNU_TRANSPORT, "tarnu_plugin_backend() returned no backend"},
      {TARNU_REFUSED_PLUGIN, TARNU_INVALID_ARG, "register: id must match"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arg ? c.arg : "NULL");
    EXPECT_EQ(tarnu_register_plugin(c.arg), c.code);
    EXPECT_EQ(tarnu_last_code(), c.code);
    EXPECT_TRUE(has(tarnu_last_error(), c.says)) << tarnu_last_error();
    EXPECT_EQ(tarnu_backend_count(), 0);
  }
  // A plugin that failed is not left loaded.
  EXPECT_FALSE(loaded(TARNU_REFUSED_PLUGIN));
  EXPECT_FALSE(loaded(TARNU_NO_BACKEND_PLUGIN));
}

TEST(RegisterPlugin, ANameIsLookedUpInTheSearchPathBeforeTheLibrarysFolder) {
  // tarnu-dir.so in a folder of the path is the bookshelf, so the id tells
  // which file was taken.
  temp_folder first, second;
  fs::create_symlink(TARNU_BOOKSHELF_PLUGIN, second.path / "tarnu-dir.so");
  const std::string path = "::" + first.path.string() + ":/nonexistent:" + second.path.string();
  {
    backend_path env(path.c_str());
    ASSERT_EQ(tarnu_register_plugin("dir"), TARNU_OK) << tarnu_last_error();
    EXPECT_STREQ(tarnu_backend_id(0), "bookshelf");
    EXPECT_STREQ(tarnu_last_error(), "");
  }
#ifdef TARNU_HAVE_DIR_PLUGIN
  backend_path env(nullptr);
  ASSERT_EQ(tarnu_register_plugin("dir"), TARNU_OK) << tarnu_last_error();
  EXPECT_STREQ(tarnu_backend_id(0), "dir");
#endif
}

TEST(RegisterPlugin, ARegisteredPluginServesUntilResetUnloadsIt) {
  backend_path env(nullptr);
  ASSERT_EQ(tarnu_register_plugin(TARNU_BOOKSHELF_PLUGIN), TARNU_OK) << tarnu_last_error();
  // Registering the same file again is the registry's refusal, and leaves
  // the first registration loaded.
  EXPECT_EQ(tarnu_register_plugin(TARNU_BOOKSHELF_PLUGIN), TARNU_INVALID_ARG);
  EXPECT_TRUE(has(tarnu_last_error(), "already registered")) << tarnu_last_error();
  ASSERT_EQ(tarnu_open("bookshelf", "{}"), TARNU_OK) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/fiction"), TARNU_OK) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 3);
  EXPECT_TRUE(loaded(TARNU_BOOKSHELF_PLUGIN));
  tarnu_reset();
  EXPECT_FALSE(loaded(TARNU_BOOKSHELF_PLUGIN)) << "reset closes the backend, then unloads its plugin";
  EXPECT_EQ(tarnu_backend_count(), 0);
}
