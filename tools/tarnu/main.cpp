// SPDX-License-Identifier: MIT
// tarnu: a command-line host of the tarnu library. It browses one backend
// (the fake, a shipped backend found by name, or a plugin) through the
// public interface only, and puts any backend through the conformance
// assertions.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "backend.h"
#include "backend_help.h"
#include "cli.h"
#include "commands.h"
#include "interrupt.h"
#include "report.h"
#include "tarnu.h"

namespace {

// A backend that refuses its configuration (not a JSON object, an unknown
// key, a value of the wrong kind) refuses the command line's: exit 2, as
// for the command's own usage errors. The fake says no more than
// "bad_config": the command says what it found wrong.
int open_failed(const options &o, int rc, const char *config) {
  if (rc != TARNU_BAD_CONFIG) return library_failure(rc);
  const std::string why = o.backend == BACKEND_FAKE ? fake_config_problem(config) : "";
  if (!why.empty()) return usage_error("--config: %s (%s)", why.c_str(), tarnu_strerror(rc));
  library_failure(rc);
  return EXIT_USAGE;
}

int run(const options &o) {
  if (o.page_size && tarnu_set_page_size(o.page_size) != TARNU_OK)
    return usage_error("--page-size %d: %s (%s)", o.page_size < 0 ? 0 : o.page_size, tarnu_last_error(),
                       tarnu_strerror(tarnu_last_code()));
  if (o.command == "decode") return cmd_decode(o);
  if (o.command == "backends") return cmd_backends(o);
  std::string id;
  const char *config;
  if (const int rc = backend_register(o, &id, &config)) return rc;
  if (interrupted()) return EXIT_CANCELLED;
  if (o.command == "conform") {
    if (o.backend == BACKEND_NAMED) {
      if (const int rc = tarnu_open(id.c_str(), config)) return open_failed(o, rc, config);
    }
    return cmd_conform(o, id, config);
  }
  if (const int rc = tarnu_open(id.c_str(), config)) {
    if (interrupted()) return EXIT_CANCELLED;
    return open_failed(o, rc, config);
  }
  if (interrupted()) return EXIT_CANCELLED;
  if (o.command == "ls") return cmd_ls(o);
  if (o.command == "snapshot") return cmd_snapshot(o);
  if (o.command == "stat") return cmd_stat(o);
  if (o.command == "cat") return cmd_cat(o);
  if (o.command == "copy") return cmd_copy(o);
  return cmd_locator(o);
}

// Flushes stdout and ends a command that has not failed yet with 1 when
// any of its output could not be written. A write that failed earlier (a
// command's own fflush) leaves the error flag and its errno in
// output_errno(), and nothing for this flush to fail on.
int output_flushed(int rc) {
  flush_stdout();
  if (output_errno() && rc == EXIT_DONE) rc = failure("cannot write the output: %s", strerror(output_errno()));
  return rc;
}

} // namespace

int main(int argc, char **argv) {
  options o;
  if (const int rc = parse_options(argc, argv, &o)) return rc;
  if (o.help || o.version || o.command == "help") {
    const std::string backend = !o.args.empty() ? o.args[0] : o.backend == BACKEND_NAMED ? o.backend_name : "";
    if (o.help || o.command == "help") {
      if (backend.empty()) print_usage(stdout);
      else if (const int rc = print_backend_help(backend)) return rc;
    }
    else printf("tarnu %s (library %s)\n", TARNU_TOOL_VERSION, tarnu_version());
    return output_flushed(EXIT_DONE);
  }
  // Ctrl-C, SIGTERM or SIGHUP from here on raises the library's cancel
  // flag and the command's own; whatever runs then stops at its next check.
  interrupt_arm();
  int rc = run(o);
  if (rc != EXIT_CANCELLED) rc = output_flushed(rc);
  backend_release();
  if (rc == EXIT_CANCELLED || interrupted()) {
    fputs("cancelled\n", stderr);
    rc = interrupt_status();
  }
  interrupt_disarm();
  return rc;
}
