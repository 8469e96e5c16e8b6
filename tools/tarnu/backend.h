// SPDX-License-Identifier: MIT
// The backend the command works on, as --backend chose it.
#ifndef TARNU_TOOL_BACKEND_H
#define TARNU_TOOL_BACKEND_H

#include <string>

#include "cli.h"

// Registers the chosen backend (the fake after loading its tree) and puts
// its registry id into *id and the configuration to open it with into
// *config. 0, or an exit status after the failure has been reported.
int backend_register(const options &o, std::string *id, const char **config);

// Resets the library (closing the backend) and releases what
// backend_register set up.
void backend_release();

// What the fake finds wrong in config ("" when nothing the command knows
// of): it takes one key, page_size, a whole number of 1 or more.
std::string fake_config_problem(const char *config);

#endif
