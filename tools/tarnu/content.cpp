// SPDX-License-Identifier: MIT
// tarnu cat and tarnu copy: a file's bytes through tarnu_read, in calls of
// k_chunk bytes, to standard output or into a local file.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "commands.h"
#include "interrupt.h"
#include "report.h"
#include "show.h"
#include "temp_file.h"
#include "tarnu.h"

namespace {

constexpr uint64_t k_chunk = 1u << 20;

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Where a read loop ended.
enum class ended { done, read_failed, sink_failed, cancelled };

// Reads path from offset, at most length bytes (UINT64_MAX: to the end),
// handing each chunk to sink(p, n), which returns 0 or an errno. *rc holds
// the read's failure, *sink_errno the sink's.
template <class Sink>
ended read_loop(const char *path, uint64_t offset, uint64_t length, char *buf, Sink sink, int *rc,
                int *sink_errno) {
  uint64_t left = length;
  while (left > 0) {
    if (interrupted()) return ended::cancelled;
    const uint64_t ask = left < k_chunk ? left : k_chunk;
    uint64_t got = 0;
    *rc = tarnu_read(path, offset, buf, ask, &got);
    // A backend's own TARNU_CANCELLED, with no Ctrl-C, is a failed read.
    if (*rc != TARNU_OK) return interrupted() ? ended::cancelled : ended::read_failed;
    if (got > 0 && (*sink_errno = sink(buf, static_cast<size_t>(got))) != 0) return ended::sink_failed;
    if (got < ask) break; // the end of the file
    offset += got;
    left -= got;
  }
  return interrupted() ? ended::cancelled : ended::done;
}

// The line on stderr a copy shows on a terminal: bytes so far (of the
// size, when known) and the rate; redrawn ten times a second at most.
class copy_progress {
 public:
  copy_progress(const char *path, int64_t size)
      : path_(path), size_(size), enabled_(isatty(STDERR_FILENO) == 1), start_ms_(now_ms()),
        next_ms_(start_ms_ + 100) {}
  void update(uint64_t bytes) {
    if (!enabled_) return;
    const int64_t now = now_ms();
    if (now < next_ms_) return;
    next_ms_ = now + 100;
    const double secs = static_cast<double>(now - start_ms_) / 1000.0;
    const int64_t rate = secs > 0 ? static_cast<int64_t>(static_cast<double>(bytes) / secs) : 0;
    std::string line = "\r\033[Kcopying " + printable(path_) + ": " + human_size(static_cast<int64_t>(bytes));
    if (size_ >= 0) line += " of " + human_size(size_);
    line += ", " + human_size(rate) + "/s";
    fputs(line.c_str(), stderr);
    fflush(stderr);
    shown_ = true;
  }
  void finish() {
    if (!shown_) return;
    fputs("\r\033[K", stderr);
    fflush(stderr);
    shown_ = false;
  }

 private:
  const char *path_;
  int64_t size_;
  bool enabled_, shown_ = false;
  int64_t start_ms_, next_ms_;
};

// Ignores SIGPIPE while it lives, so that a closed pipe is a write error
// (EPIPE) that cat can stop at, not the end of the process.
struct pipe_errors {
  struct sigaction old;
  pipe_errors() {
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, &old);
  }
  ~pipe_errors() { sigaction(SIGPIPE, &old, nullptr); }
};

struct chunk_buffer {
  char *p = static_cast<char *>(malloc(k_chunk));
  ~chunk_buffer() { free(p); }
};

} // namespace

namespace {

int cat_one(const options &o, const char *path) {
  chunk_buffer buf;
  if (!buf.p) return failure("cat '%s': out of memory", path);
  fflush(stdout);
  pipe_errors quiet;
  int rc = TARNU_OK, sink_errno = 0;
  const ended how = read_loop(
      path, static_cast<uint64_t>(o.offset), o.length < 0 ? UINT64_MAX : static_cast<uint64_t>(o.length), buf.p,
      [](const char *p, size_t n) { return write_all(STDOUT_FILENO, p, n); }, &rc, &sink_errno);
  switch (how) {
  case ended::done:
    return EXIT_DONE;
  case ended::cancelled:
    failure("cat '%s': stopped by %s (%s)", path, interrupt_name(), tarnu_strerror(TARNU_CANCELLED));
    return EXIT_CANCELLED;
  case ended::read_failed:
    return library_failure(rc);
  case ended::sink_failed:
    // Whoever reads the output wants no more: not a failure.
    if (sink_errno == EPIPE) return EXIT_DONE;
    return failure("cat '%s': cannot write the output: %s", path, strerror(sink_errno));
  }
  return EXIT_DONE;
}

} // namespace

int cmd_cat(const options &o) { return for_each_path(o, cat_one, false); }

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The raw name behind a shown one: each %XX is the byte XX (a backend shows
// a name holding a '%', a '/' or bytes that are not UTF-8 that way), every
// other character itself. "" when the raw name could not be a local file's
// name: empty, ".", "..", or holding '/' or NUL.
std::string raw_name(const std::string &shown) {
  std::string raw;
  for (size_t i = 0; i < shown.size(); ++i) {
    int hi, lo;
    if (shown[i] == '%' && i + 2 < shown.size() && (hi = hex_value(shown[i + 1])) >= 0 &&
        (lo = hex_value(shown[i + 2])) >= 0) {
      raw += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      raw += shown[i];
    }
  }
  if (raw.empty() || raw == "." || raw == ".." || raw.find('/') != std::string::npos ||
      raw.find('\0') != std::string::npos)
    return "";
  return raw;
}

// A media server names an item by its title, which seldom has the file's
// extension: the extension of the last segment of its locator's path (up
// to 8 letters or digits), when the name has none. "" otherwise.
std::string extension_for(const char *path, const std::string &name) {
  if (name.find('.') != std::string::npos) return "";
  if (tarnu_get(path, nullptr) != TARNU_OK || !tarnu_item_has(tarnu_got(), TARNU_F_TITLE)) return "";
  const char *locator = tarnu_locator(path);
  if (!locator) return "";
  std::string url(locator);
  url = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t path_at = url.find('/', scheme + 3);
  if (path_at == std::string::npos) return "";
  const std::string segment = url.substr(url.find_last_of('/') + 1);
  const size_t dot = segment.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return "";
  const std::string ext = segment.substr(dot + 1);
  if (ext.empty() || ext.size() > 8) return "";
  for (const char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
  return "." + ext;
}

} // namespace

int cmd_copy(const options &o) {
  const char *path = o.args[0].c_str();
  std::string dest = o.args[1];
  struct stat st;
  if (stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // Into a folder: under the file's own raw name (a media server's item
    // with its resource's extension).
    const std::string p = o.args[0];
    const size_t slash = p.find_last_of('/');
    const std::string name = raw_name(slash == std::string::npos ? p : p.substr(slash + 1));
    if (name.empty())
      return failure("copy '%s': no file name to give the copy in '%s'", path, dest.c_str());
    dest += "/" + name + extension_for(path, name);
  }
  // DEST a symbolic link: the file it leads to gets the bytes, the link
  // stays. An existing DEST keeps its mode (its permission bits).
  struct stat lst;
  if (lstat(dest.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char *target = realpath(dest.c_str(), nullptr);
    if (!target) return failure("copy '%s': not writing through the dangling link '%s'", path, dest.c_str());
    dest = target;
    free(target);
  }
  int keep_mode = -1;
  if (stat(dest.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return failure("copy '%s': '%s' is a folder", path, dest.c_str());
    // Less set-user-ID and set-group-ID: the bytes are new, as a write into
    // the file by anyone but root would clear them.
    keep_mode = static_cast<int>(st.st_mode & 01777);
  }
  std::string folder, base;
  split_dest(dest, &folder, &base);
  if (base.empty()) return failure("copy '%s': '%s' names no file", path, dest.c_str());

  // The size, for the progress line, and the time, for the copy, where the
  // backend says them.
  int64_t size = -1, mtime_ms = -1;
  if (tarnu_get(path, nullptr) == TARNU_OK) {
    if (tarnu_item_has(tarnu_got(), TARNU_F_SIZE)) size = tarnu_item_size(tarnu_got());
    if (tarnu_item_has(tarnu_got(), TARNU_F_MTIME)) mtime_ms = tarnu_item_mtime_ms(tarnu_got());
  }
  chunk_buffer buf;
  if (!buf.p) return failure("copy '%s': out of memory", path);
  temp_file tmp;
  if (const int e = tmp.open_in(folder, base))
    return failure("copy '%s': cannot write in '%s': %s", path, folder.c_str(), strerror(e));
  copy_progress progress(path, size);
  uint64_t copied = 0;
  int rc = TARNU_OK, sink_errno = 0;
  const int fd = tmp.fd;
  const ended how = read_loop(
      path, 0, UINT64_MAX, buf.p,
      [&](const char *p, size_t n) {
        const int e = write_all(fd, p, n);
        copied += n;
        progress.update(copied);
        return e;
      },
      &rc, &sink_errno);
  progress.finish();
  switch (how) {
  case ended::done:
    break;
  case ended::cancelled:
    failure("copy '%s': stopped by %s; '%s' was not written (%s)", path, interrupt_name(), dest.c_str(),
            tarnu_strerror(TARNU_CANCELLED));
    return EXIT_CANCELLED;
  case ended::read_failed:
    return library_failure(rc);
  case ended::sink_failed:
    return failure("copy '%s': cannot write '%s': %s", path, dest.c_str(), strerror(sink_errno));
  }
  if (keep_mode >= 0 && fchmod(fd, static_cast<mode_t>(keep_mode)) != 0)
    return failure("copy '%s': cannot keep the mode of '%s': %s", path, dest.c_str(), strerror(errno));
  if (mtime_ms >= 0) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(mtime_ms / 1000);
    times[1].tv_nsec = static_cast<long>(mtime_ms % 1000) * 1000000;
    if (futimens(fd, times) != 0)
      return failure("copy '%s': cannot set the time of '%s': %s", path, dest.c_str(), strerror(errno));
  }
  if (const int e = tmp.commit(dest, folder, base))
    return failure("copy '%s': cannot write '%s': %s", path, dest.c_str(), strerror(e));
  return EXIT_DONE;
}
