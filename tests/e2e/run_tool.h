// SPDX-License-Identifier: MIT
// Runs the built tarnu command as a child process and collects what it says.
#ifndef TARNU_E2E_RUN_TOOL_H
#define TARNU_E2E_RUN_TOOL_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

struct tool_input {
  std::string stdin_text;     // written to the command's standard input
  std::string interrupt_when; // send SIGINT once stderr holds this text
  std::vector<std::string> env; // NAME=VALUE set for the command
  // Send SIGINT once the command has its handler for it in place (rather
  // than on a text), keeping its standard input open until then.
  bool interrupt_when_armed = false;
  // Send SIGINT once the command's standard output is a full pipe, so that
  // the command is inside a write; stdout is read only from then on.
  bool interrupt_when_output_full = false;
  // SIGINTs to send; each after the command has taken the one before.
  int interrupts = 1;
  // The signal sent in place of SIGINT (SIGTERM, SIGHUP).
  int interrupt_signal = 2;
  // The command's standard error is a terminal (a pseudo-terminal in raw
  // mode, read as a pipe would be).
  bool stderr_terminal = false;
  // When set, the command's standard output goes to this file instead.
  std::string stdout_file;
  // When above 0, the most bytes the command may write into a file
  // (RLIMIT_FSIZE, with SIGXFSZ ignored).
  long long file_size_limit = 0;
  tool_input(std::string text = "", std::string when = "", std::vector<std::string> vars = {})
      : stdin_text(std::move(text)), interrupt_when(std::move(when)), env(std::move(vars)) {}
};

struct tool_run {
  int status = -1; // exit status; -1 when a signal ended the command or it timed out
  int signal = 0;   // the signal that ended the command
  std::string out, err;
  std::string out_at_interrupt; // stdout as it stood when SIGINT was sent
  long long ms_after_interrupt = -1; // from the last SIGINT sent to the command's end
};

// Runs the command with args; gives up (and kills it) after 20 seconds.
tool_run run_tool(const std::vector<std::string> &args, const tool_input &in = {});

// The lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string &text);

#endif

// Whether text holds part.
inline bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// n bytes of the bytes plugin's generated content from byte at on.
inline std::string generated(uint64_t at, uint64_t n) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; ++i, ++at) s[i] = static_cast<char>((at * 31 + (at >> 11)) & 0xff);
  return s;
}
