// SPDX-License-Identifier: MIT
#ifndef TARNU_TOOL_READ_FILE_H
#define TARNU_TOOL_READ_FILE_H

#include <string>

// Reads the whole file (standard input for "-") into *text. 0, or
// EXIT_FAILED after the failure has been reported.
int read_file(const char *name, std::string *text);

#endif
