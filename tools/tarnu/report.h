// SPDX-License-Identifier: MIT
// How the command ends and how it says why: one line on stderr, "tarnu: "
// and the reason.
#ifndef TARNU_TOOL_REPORT_H
#define TARNU_TOOL_REPORT_H

enum exit_status {
  EXIT_DONE = 0,
  EXIT_FAILED = 1,
  EXIT_USAGE = 2,
  EXIT_CANCELLED = 130, // as a shell reports a command stopped by SIGINT
};

// Reports a usage error; returns EXIT_USAGE.
int usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Reports a failure of the command's own; returns EXIT_FAILED.
int failure(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Reports the library's last error and the name of code; returns EXIT_FAILED.
int library_failure(int code);

// fflush(stdout), keeping the errno of the first flush that failed for the
// final "cannot write the output" line. 0, or that errno.
int flush_stdout();
// The errno kept by flush_stdout, or 0.
int output_errno();

#endif
