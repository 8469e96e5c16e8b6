// SPDX-License-Identifier: MIT
// tarnu help BACKEND (and --help after --backend NAME).
#ifndef TARNU_TOOL_BACKEND_HELP_H
#define TARNU_TOOL_BACKEND_HELP_H

#include <string>

// Prints how to give the backend's location and its configuration keys.
// EXIT_DONE, or EXIT_USAGE for a name without help, after saying so.
int print_backend_help(const std::string &name);

#endif
