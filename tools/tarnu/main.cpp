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
#include "cli.h"
#include "commands.h"
#include "interrupt.h"
#include "report.h"
#include "tarnu.h"

namespace {

int run(const options &o) {
  if (o.page_size && tarnu_set_page_size(o.page_size) != TARNU_OK)
    return usage_error("%s (%s)", tarnu_last_error(), tarnu_strerror(tarnu_last_code()));
  if (o.command == "decode") return cmd_decode(o);
  if (o.command == "backends") return cmd_backends(o);
  std::string id;
  const char *config;
  if (const int rc = backend_register(o, &id, &config)) return rc;
  if (interrupted()) return EXIT_CANCELLED;
  // A shipped backend refuses a configuration it cannot take (an unknown
  // key, a value of the wrong kind): that is the command line's fault.
  const int config_refused = o.backend == BACKEND_NAMED ? EXIT_USAGE : EXIT_FAILED;
  if (o.command == "conform") {
    if (o.backend == BACKEND_NAMED) {
      if (const int rc = tarnu_open(id.c_str(), config)) {
        const int status = library_failure(rc);
        return rc == TARNU_BAD_CONFIG ? config_refused : status;
      }
    }
    return cmd_conform(o, id, config);
  }
  if (const int rc = tarnu_open(id.c_str(), config)) {
    if (interrupted()) return EXIT_CANCELLED;
    const int status = library_failure(rc);
    return rc == TARNU_BAD_CONFIG ? config_refused : status;
  }
  if (interrupted()) return EXIT_CANCELLED;
  if (o.command == "ls") return cmd_ls(o);
  if (o.command == "snapshot") return cmd_snapshot(o);
  if (o.command == "stat") return cmd_stat(o);
  if (o.command == "cat") return cmd_cat(o);
  if (o.command == "copy") return cmd_copy(o);
  return cmd_locator(o);
}

} // namespace

int main(int argc, char **argv) {
  options o;
  if (const int rc = parse_options(argc, argv, &o)) return rc;
  if (o.help) {
    print_usage(stdout);
    return EXIT_DONE;
  }
  if (o.version) {
    printf("tarnu %s (library %s)\n", TARNU_TOOL_VERSION, tarnu_version());
    return EXIT_DONE;
  }
  // Ctrl-C from here on raises the library's cancel flag and the command's
  // own; whatever runs then stops at its next check.
  interrupt_arm();
  int rc = run(o);
  // A write that failed earlier (a command's own fflush) leaves the error
  // flag, and nothing for this flush to fail on.
  if ((fflush(stdout) != 0 || ferror(stdout)) && rc == EXIT_DONE)
    rc = failure("cannot write the output: %s", strerror(errno));
  backend_release();
  if (rc == EXIT_CANCELLED || interrupted()) {
    fputs("cancelled\n", stderr);
    rc = EXIT_CANCELLED;
  }
  interrupt_disarm();
  return rc;
}
