// SPDX-License-Identifier: MIT
/* A host built against an installed tarnu: registers the fake backend,
 * lists its default tree and checks the library's version. */
#include <stdio.h>
#include <string.h>

#include <tarnu.h>

int main(void) {
  if (strcmp(tarnu_version(), TARNU_VERSION_STRING) != 0 || strcmp(tarnu_version(), "1.1.0") != 0) return 1;
  if (TARNU_VERSION_NUMBER < 10100) return 1;
  if (tarnu_fake_register() || tarnu_open("fake", NULL) || tarnu_list_all("/")) {
    fprintf(stderr, "consumer: %s\n", tarnu_last_error());
    return 1;
  }
  printf("consumer: %s\n", tarnu_result_json());
  tarnu_reset();
  return 0;
}
