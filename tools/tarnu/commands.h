// SPDX-License-Identifier: MIT
// The commands. Each returns the command's exit status.
#ifndef TARNU_TOOL_COMMANDS_H
#define TARNU_TOOL_COMMANDS_H

#include <string>

#include "cli.h"

// These three work on the open backend.
int cmd_ls(const options &o);
int cmd_stat(const options &o);
int cmd_locator(const options &o);
int cmd_cat(const options &o);
int cmd_copy(const options &o);
// Runs the conformance assertions on the registered backend id.
int cmd_conform(const options &o, const std::string &id, const char *config);
// Writes the open backend's tree as a fake-tree document.
int cmd_snapshot(const options &o);
// Runs one(o, path) on each of the command's paths in turn: 1 when any
// failed, 130 at once on Ctrl-C. headed: a table of several paths shows each
// under "PATH:".
int for_each_path(const options &o, int (*one)(const options &, const char *), bool headed);
// Need no backend.
int cmd_decode(const options &o);
int cmd_backends(const options &o);

#endif
