// SPDX-License-Identifier: MIT
/* A host built against an installed tarnu that loads the dir backend by
 * name (tarnu_register_plugin("dir")), from the plugin folder of the
 * libtarnu.so it runs with: lists the folder given as its argument and
 * prints one line per entry. */
#include <stdio.h>
#include <string.h>

#include <tarnu.h>

int main(int argc, char **argv) {
  char config[4200];
  if (argc != 2 || strlen(argv[1]) > 4096 || strpbrk(argv[1], "\"\\")) return 2;
  snprintf(config, sizeof config, "{\"root\":\"%s\"}", argv[1]);
  if (tarnu_register_plugin("dir") || tarnu_open("dir", config) || tarnu_list_all("/")) {
    fprintf(stderr, "plugin consumer: %s\n", tarnu_last_error());
    return 1;
  }
  for (int i = 0; i < tarnu_count(); ++i) printf("%s\n", tarnu_item_path(tarnu_item_at(i)));
  tarnu_reset();
  return 0;
}
