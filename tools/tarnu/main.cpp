// tarnu: a command-line host of the tarnu library. It browses one backend
// (the fake, a local directory or a plugin) through the public interface
// only, and puts any backend through the conformance assertions.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "backend.h"
#include "cli.h"
#include "commands.h"
#include "report.h"
#include "tarnu.h"

namespace {

int run(const options &o) {
  if (o.page_size && tarnu_set_page_size(o.page_size) != TARNU_OK)
    return usage_error("%s (%s)", tarnu_last_error(), tarnu_strerror(tarnu_last_code()));
  if (o.command == "decode") return cmd_decode(o);
  std::string id;
  const char *config;
  if (const int rc = backend_register(o, &id, &config)) return rc;
  if (o.command == "conform") return cmd_conform(o, id, config);
  if (const int rc = tarnu_open(id.c_str(), config)) return library_failure(rc);
  if (o.command == "ls") return cmd_ls(o);
  if (o.command == "stat") return cmd_stat(o);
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
  int rc = run(o);
  backend_release();
  if (fflush(stdout) != 0 && rc == EXIT_DONE) rc = failure("cannot write the output: %s", strerror(errno));
  return rc;
}
