// SPDX-License-Identifier: MIT
// The archive backend over arbitrary bytes: the input is the archive,
// held in memory (a memfd the backend opens by its /proc path). Whatever
// the bytes, the table read ends in success or a failure code with a
// message, never a crash or a leak; every entry of every folder passes the
// library's checks (none rejected); every listed path can be looked up and
// agrees with its listing; a second walk gives the same tree. The first
// files are read too (at most 1 MiB of data for each input, in calls of
// 4 KiB and one step back): a read succeeds with no more than was asked,
// or fails with a code a damaged or encrypted member may give.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_common.h"
#include "tarnu_backend_archive.h"

namespace {

int memory_file() {
  static int fd = -1;
  if (fd < 0) {
    fd = memfd_create("archive", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "no memfd");
    FUZZ_CHECK(tarnu_register(tarnu_backend_archive()) == 0, "%s", tarnu_last_error());
  }
  return fd;
}

// Walks the tree from "/" breadth first (at most 64 folders, 4096 entries)
// and returns its lines ("F path" or "- path size"), checking each entry.
std::string walk(int page, std::vector<std::string> *all_files) {
  std::string lines;
  std::vector<std::string> folders = {"/"};
  size_t entries = 0;
  tarnu_set_page_size(page);
  for (size_t f = 0; f < folders.size() && f < 64; ++f) {
    const int rc = tarnu_list_all(folders[f].c_str());
    if (rc != 0) {
      FUZZ_CHECK(f == 0, "list '%s' failed after '/' was read: %s", folders[f].c_str(), tarnu_last_error());
      FUZZ_CHECK(rc == TARNU_TRANSPORT || rc == TARNU_OOM, "list '/': rc %d: %s", rc, tarnu_last_error());
      FUZZ_CHECK(tarnu_count() == 0, "a failed table read showed %d entries", tarnu_count());
      FUZZ_CHECK(strncmp(tarnu_last_error(), "archive: list '/': ", 19) == 0, "message: %s", tarnu_last_error());
      return "failed " + std::to_string(rc);
    }
    FUZZ_CHECK(tarnu_rejected() == 0, "list '%s': %d rejected: %s", folders[f].c_str(), tarnu_rejected(),
               tarnu_last_error());
    std::vector<std::string> files;
    for (int i = 0; i < tarnu_count() && entries < 4096; ++i, ++entries) {
      const tarnu_item *it = tarnu_item_at(i);
      const std::string path = tarnu_item_path(it);
      if (tarnu_item_is_folder(it)) {
        folders.push_back(path);
        lines += "F " + path + "\n";
      } else {
        files.push_back(path);
        all_files->push_back(path);
        lines += "- " + path + " " + std::to_string(tarnu_item_size(it)) + "\n";
      }
    }
    for (const std::string &path : files) {
      tarnu_item out = {};
      FUZZ_CHECK(tarnu_get(path.c_str(), &out) == 0, "stat '%s': %s", path.c_str(), tarnu_last_error());
      FUZZ_CHECK(out.is_folder == 0 && strcmp(out.path, path.c_str()) == 0, "stat '%s' disagrees", path.c_str());
      const char *loc = tarnu_locator(path.c_str());
      FUZZ_CHECK(loc && strncmp(loc, "jar:file:///", 12) == 0, "locator '%s': %s", path.c_str(),
                 loc ? loc : tarnu_last_error());
    }
  }
  return lines;
}

// Reads the first files of the walk.
void read_some(const std::vector<std::string> &files) {
  static char buf[4096 + 16];
  uint64_t budget = 1u << 20;
  for (size_t i = 0; i < files.size() && i < 8 && budget > 0; ++i) {
    const std::string &path = files[i];
    for (uint64_t off = 0; budget > 0;) {
      uint64_t got = 0;
      memset(buf + 4096, 0x5a, 16);
      const int rc = tarnu_read(path.c_str(), off, buf, 4096, &got);
      FUZZ_CHECK(rc == 0 || rc == TARNU_TRANSPORT || rc == TARNU_ACCESS || rc == TARNU_OOM, "read '%s': rc %d: %s",
                 path.c_str(), rc, tarnu_last_error());
      FUZZ_CHECK(got <= 4096 && buf[4096] == 0x5a, "read '%s' wrote past its buffer", path.c_str());
      if (rc != 0 || got < 4096) break;
      off += got;
      budget -= got;
      if (off == 8192) off = 100; // one step back: the member starts again
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const int fd = memory_file();
  FUZZ_CHECK(ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "memfd write");
  const std::string config = "{\"file\":\"/proc/self/fd/" + std::to_string(fd) + "\"}";
  FUZZ_CHECK(tarnu_open("archive", config.c_str()) == 0, "open: %s", tarnu_last_error());
  const int page = size > 0 ? 1 + data[0] % 7 : 1;
  std::vector<std::string> files, again;
  const std::string first = walk(page, &files);
  const std::string second = walk(256, &again);
  FUZZ_CHECK(first == second, "the second walk differs:\n%s\n---\n%s", first.c_str(), second.c_str());
  read_some(files);
  tarnu_close();
  tarnu_set_page_size(256);
  return 0;
}
