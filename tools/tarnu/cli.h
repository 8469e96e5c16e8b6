// SPDX-License-Identifier: MIT
// The command line: one command, its arguments and the options, which may
// stand anywhere ("--" ends them).
#ifndef TARNU_TOOL_CLI_H
#define TARNU_TOOL_CLI_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

enum backend_kind {
  BACKEND_FAKE,   // the library's fake
  BACKEND_NAMED,  // NAME[:ARG]: tarnu-NAME.so from the plugin folders
  BACKEND_PLUGIN, // plugin:FILE.so
};

struct options {
  std::string command;           // "ls", "stat", "locator", "cat", "copy", "conform", "decode", "snapshot", "backends"
  std::vector<std::string> args; // the command's arguments
  backend_kind backend = BACKEND_FAKE;
  std::string backend_choice;    // --backend as given
  std::string backend_name;      // NAME of NAME[:ARG]
  std::string backend_arg;       // ARG of NAME:ARG, FILE of plugin:FILE
  bool has_arg = false;          // NAME:ARG rather than NAME
  const char *tree_file = nullptr;
  const char *config = nullptr;      // NULL: the library's "{}"
  const char *config_file = nullptr; // --config-file
  int page_size = 0;             // 0: the library's default
  long long depth = -1;          // snapshot --depth; -1 unlimited
  long long max_entries = 1000000;
  const char *output = nullptr;  // snapshot -o FILE
  bool depth_given = false, max_entries_given = false;
  long long offset = 0;          // cat --offset
  long long length = -1;         // cat --length; -1 to the end of the file
  bool json = false;
  bool bytes = false;
  bool help = false;
  bool version = false;
};

// Parses argv into *o. 0, or EXIT_USAGE after the error has been reported.
int parse_options(int argc, char **argv, options *o);

void print_usage(FILE *f);

#endif
