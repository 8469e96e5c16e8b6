// SPDX-License-Identifier: MIT
#include "read_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "report.h"

int read_file(const char *name, std::string *text) {
  const bool std_in = strcmp(name, "-") == 0;
  FILE *f = std_in ? stdin : fopen(name, "rb");
  if (!f) return failure("cannot read '%s': %s", name, strerror(errno));
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  // fread returns 0 both at the end and on an error, so only ferror tells them apart.
  const bool bad = ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int e = errno;
  if (!std_in) fclose(f);
  if (bad) return failure("cannot read '%s': %s", name, strerror(e));
  return 0;
}
