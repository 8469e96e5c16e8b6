// The command line: one command, its arguments and the options, which may
// stand anywhere ("--" ends them).
#ifndef TARNU_TOOL_CLI_H
#define TARNU_TOOL_CLI_H

#include <stdio.h>

#include <string>
#include <vector>

enum backend_kind { BACKEND_FAKE, BACKEND_DIR, BACKEND_PLUGIN };

struct options {
  std::string command;           // "ls", "stat", "locator", "conform", "decode"
  std::vector<std::string> args; // the command's arguments
  backend_kind backend = BACKEND_FAKE;
  std::string backend_arg;       // PATH of dir:PATH, FILE of plugin:FILE
  const char *tree_file = nullptr;
  const char *config = nullptr;  // NULL: the library's "{}"
  int page_size = 0;             // 0: the library's default
  bool json = false;
  bool bytes = false;
  bool help = false;
  bool version = false;
};

// Parses argv into *o. 0, or EXIT_USAGE after the error has been reported.
int parse_options(int argc, char **argv, options *o);

void print_usage(FILE *f);

#endif
