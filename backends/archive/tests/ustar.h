// SPDX-License-Identifier: MIT
// A ustar header for the i-th empty member "dNNNN/fNNNNNNN" of a generated
// tar (per_folder members to a folder): how the tests and the benchmark
// write archives of many members quickly, without the tar tool.
#pragma once

#include <stdio.h>
#include <string.h>

inline void ustar_header(char h[512], unsigned i, unsigned per_folder) {
  memset(h, 0, 512);
  snprintf(h, 100, "d%04u/f%07u", i / per_folder, i);
  memcpy(h + 100, "0000644", 8);
  memcpy(h + 108, "0000000", 8);
  memcpy(h + 116, "0000000", 8);
  memcpy(h + 124, "00000000000", 12);
  memcpy(h + 136, "14712345670", 12);
  h[156] = '0';
  memcpy(h + 257, "ustar", 6);
  memcpy(h + 263, "00", 2);
  memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (int k = 0; k < 512; ++k) sum += static_cast<unsigned char>(h[k]);
  snprintf(h + 148, 8, "%06o", sum);
}
