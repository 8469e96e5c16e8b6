// SPDX-License-Identifier: MIT
// A file written under a temporary name and given its real one only once it
// is whole, so that a failure or Ctrl-C leaves no partial file and an older
// file of that name as it was (copy, snapshot -o).
#ifndef TARNU_TOOL_TEMP_FILE_H
#define TARNU_TOOL_TEMP_FILE_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Writes n bytes to fd whatever the short writes and signals. 0, or errno.
inline int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// A new file in folder that no other name reaches until it is given DEST's
// name: unnamed (O_TMPFILE) where the file system allows, so that nothing
// is left when the command is killed; else a hidden temporary name.
struct temp_file {
  int fd = -1;
  std::string named; // the temporary name, "" while unnamed

  int open_in(const std::string &folder, const std::string &base) {
#ifdef O_TMPFILE
    fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) return 0;
#endif
    std::string tmpl = folder + "/." + base + ".tarnu-XXXXXX";
    fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0) return errno;
    named = tmpl;
    // mkostemp makes the file 0600; a copy gets the mode a new file gets.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return 0;
  }

  // Gives the file the name dest. 0, or errno.
  int commit(const std::string &dest, const std::string &folder, const std::string &base) {
    if (fsync(fd) != 0) return errno;
    if (named.empty()) {
      // An unnamed file gets a temporary name first: linkat cannot replace.
      char proc[64];
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
      for (int attempt = 0; attempt < 16 && named.empty(); ++attempt) {
        char suffix[32];
        snprintf(suffix, sizeof suffix, ".tarnu-%ld-%d", static_cast<long>(getpid()), attempt);
        const std::string name = folder + "/." + base + suffix;
        if (linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) named = name;
        else if (errno != EEXIST) return errno;
      }
      if (named.empty()) return EEXIST;
    }
    if (rename(named.c_str(), dest.c_str()) != 0) return errno;
    named.clear();
    return 0;
  }

  ~temp_file() {
    if (fd >= 0) close(fd);
    if (!named.empty()) unlink(named.c_str());
  }
};

// The folder and the file name of path, as copy and snapshot -o split it:
// "." for a bare name, "/" for a file at the top.
inline void split_dest(const std::string &dest, std::string *folder, std::string *base) {
  const size_t slash = dest.find_last_of('/');
  *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : dest.substr(0, slash);
  *base = slash == std::string::npos ? dest : dest.substr(slash + 1);
}

#endif
