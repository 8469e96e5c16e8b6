// SPDX-License-Identifier: MIT
// Ctrl-C during a listing, and the progress line that long listings show.
#ifndef TARNU_TOOL_INTERRUPT_H
#define TARNU_TOOL_INTERRUPT_H

#include <stdint.h>

// From arm to disarm, SIGINT, SIGTERM and SIGHUP (each unless ignored when
// the command started) raise the library's cancel flag (tarnu_cancel
// only stores it, so the handler stays async-signal-safe) and a flag of the
// command's own, which survives tarnu_list clearing the library's. A second
// Ctrl-C (or the same signal again) takes the default action, for a backend
// that never looks at the flag.
void interrupt_arm();
void interrupt_disarm();
bool interrupted();
// The exit status of a cancelled command: 128 + the first signal taken
// (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP); 130 with none.
int interrupt_status();
// How messages name the first signal taken: "Ctrl-C", "SIGTERM", "SIGHUP".
const char *interrupt_name();

// A line on stderr with the entries and pages so far, when stderr is a
// terminal; redrawn at most ten times a second and cleared by finish.
class progress_line {
 public:
  explicit progress_line(const char *path);
  void update(int entries, int pages);
  void finish();

 private:
  const char *path_;
  bool enabled_;
  bool shown_ = false;
  int64_t next_ms_ = 0;
};

#endif
