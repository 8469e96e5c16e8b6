// SPDX-License-Identifier: MIT
// The plugins the command can name: the library loads and registers them
// (tarnu_register_plugin); the command only lists what it would find, for
// tarnu backends.
#ifndef TARNU_TOOL_PLUGIN_H
#define TARNU_TOOL_PLUGIN_H

#include <string>
#include <utility>
#include <vector>

// Registers the plugin in file, as plugin:FILE names it (a name without a
// '/' is taken from the working folder). 0, or an exit status after the
// failure has been reported.
int plugin_register_file(const std::string &file);

// Every NAME with a tarnu-NAME.so in the folders tarnu_register_plugin
// searches (those of TARNU_BACKEND_PATH, then the plugin folder beside
// libtarnu.so), sorted, each with the file found first.
std::vector<std::pair<std::string, std::string>> plugin_list();

// The descriptions of the shipped backends, from their build files.
const char *shipped_description(const std::string &name);

#endif
