// SPDX-License-Identifier: MIT
// The benchmark: every figure next to its floor, then the table of ratios.
//   tarnu_bench [--reps=N] [--markdown] [--default-malloc] [benchmark flags]
//   tarnu_bench --rss-probe FILES   (the memory probe's own process)
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "common.h"
#include "summary.h"

int rss_probe(unsigned files);
void register_listing();
void register_json();
void register_fake();
void register_conformance();
void register_sftp();
#ifdef TARNU_BENCH_SMB
void register_smb();
#endif
#ifdef TARNU_BENCH_ARCHIVE
void register_archive();
#endif
#ifdef TARNU_BENCH_READ_LOCAL
void register_read_local();
#endif
#ifdef TARNU_BENCH_FTP
void register_ftp();
#endif
#ifdef TARNU_BENCH_UPNP
void register_upnp();
#endif
#ifdef TARNU_BENCH_WEBDAV
void register_webdav();
#endif

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--rss-probe") == 0)
    return rss_probe(static_cast<unsigned>(strtoul(argv[2], nullptr, 10)));

  bool markdown = false, default_malloc = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--reps=", 7) == 0)
      set_repetitions(atoi(argv[i] + 7) > 0 ? atoi(argv[i] + 7) : 1);
    else if (strcmp(argv[i], "--markdown") == 0)
      markdown = true;
    else if (strcmp(argv[i], "--default-malloc") == 0)
      default_malloc = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;

  // Whether glibc hands freed memory back to the kernel, so that the next
  // pass faults every page in again, depends on the heap's layout (a live
  // block above the freed ones keeps them) and on the history of its
  // sliding mmap threshold: the library and the floors alike, by luck.
  // Unless asked otherwise the benchmark fixes both, as a long-running host
  // settles: freed memory stays in the process, and blocks up to 32 MiB
  // (glibc's own ceiling for the sliding threshold) come from the heap, so
  // that figure and floor compare work with work. Larger blocks (the entry
  // array of 1,000,000 entries) are still fresh pages each time.
  if (!default_malloc) {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
  }
  set_heap_note(default_malloc ? "glibc malloc defaults"
                               : "freed memory kept, blocks up to 32 MiB from the heap");

  register_listing();
  register_json();
  register_fake();
  register_conformance();
#ifdef TARNU_BENCH_SFTP
  register_sftp();
#endif
#ifdef TARNU_BENCH_SMB
  register_smb();
#endif
#ifdef TARNU_BENCH_ARCHIVE
  register_archive();
#endif
#ifdef TARNU_BENCH_READ_LOCAL
  register_read_local();
#endif
#ifdef TARNU_BENCH_FTP
  register_ftp();
#endif
#ifdef TARNU_BENCH_UPNP
  register_upnp();
#endif
#ifdef TARNU_BENCH_WEBDAV
  register_webdav();
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  figure_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_summary(markdown);
  return 0;
}
