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

#include "tarnu.h"

#define TARNU_PLUGIN_ENTRY "tarnu_plugin_backend"
typedef const tarnu_backend *(*tarnu_plugin_entry)(void);

// Loads file (a path; a bare name is taken from the working directory) and
// registers the backend it describes. 0 and the plugin's handle in *handle,
// or an exit status after the failure has been reported.
int plugin_register(const char *file, void **handle);

// Unloads a plugin registered by plugin_register; the library must have
// closed it first (tarnu_reset).
void plugin_unload(void *handle);

#endif
