// Backends in shared objects. A plugin exports one function with C linkage,
//
//   const tarnu_backend *tarnu_plugin_backend(void);
//
// that returns its descriptor (see include/tarnu.h). The descriptor need
// only live until the host has registered it (the registry copies it); the
// ctx it carries and its operations must stay valid while the plugin is
// loaded. The plugin is unloaded only after the library has closed it.
#ifndef TARNU_TOOL_PLUGIN_H
#define TARNU_TOOL_PLUGIN_H

#include <string>
#include <vector>

#include "tarnu.h"

#define TARNU_PLUGIN_ENTRY "tarnu_plugin_backend"
typedef const tarnu_backend *(*tarnu_plugin_entry)(void);

// Loads file (a path; a bare name is taken from the working directory) and
// registers the backend it describes. 0 and the plugin's handle in *handle,
// or an exit status after the failure has been reported.
int plugin_register(const char *file, void **handle);

// Loads file and reads its descriptor's id and caps without registering
// it. 0, or EXIT_FAILED after the failure has been reported.
int plugin_describe(const char *file, std::string *id, unsigned *caps);

// Unloads a plugin registered by plugin_register; the library must have
// closed it first (tarnu_reset).
void plugin_unload(void *handle);

// The folders searched for tarnu-NAME.so, in order: those of
// TARNU_BACKEND_PATH (separated by ':'), then the plugin folder beside the
// running command (<build>/lib/tarnu/backends in the build tree,
// <prefix>/<libdir>/tarnu/backends when installed).
std::vector<std::string> plugin_folders();

// The first tarnu-NAME.so in plugin_folders(), or "" when there is none.
std::string plugin_find(const std::string &name);

// Every NAME with a tarnu-NAME.so in plugin_folders(), sorted, each with
// the file found first.
std::vector<std::pair<std::string, std::string>> plugin_list();

#endif
