// SPDX-License-Identifier: MIT
// Reading files through tarnu_read in backend tests: whole files in calls
// of a given size, single ranges with a canary after the buffer, random
// ranges against the expected bytes, and seeded random content.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tarnu.h"

namespace bk_testing {

// The whole file through calls of chunk bytes, each asked where the last
// ended; "<failed: ...>" on a failure.
inline std::string read_whole(const std::string &path, size_t chunk) {
  std::string out;
  std::vector<char> buf(chunk);
  for (int i = 0; i < 1000000; ++i) {
    uint64_t got = 0;
    if (tarnu_read(path.c_str(), out.size(), buf.data(), chunk, &got) != 0)
      return std::string("<failed: ") + tarnu_last_error() + ">";
    out.append(buf.data(), got);
    if (got < chunk) return out;
  }
  return "<no end>";
}

// One read of len bytes at offset; *fault says what went wrong (a failure,
// a count over len, a byte written past len), else it is left alone.
inline std::string read_range(const std::string &path, uint64_t offset, size_t len, std::string *fault) {
  std::vector<char> buf(len + 16, '\x5a');
  uint64_t got = 0;
  if (tarnu_read(path.c_str(), offset, buf.data(), len, &got) != 0) {
    *fault = std::string("failed: ") + tarnu_last_error();
    return "";
  }
  if (got > len) *fault = "a count over len";
  for (size_t i = len; i < buf.size(); ++i)
    if (buf[i] != '\x5a') *fault = "a byte written past len";
  return std::string(buf.data(), got > len ? len : got);
}

// count random ranges of the file (forwards, backwards, across and past
// its end, empty ones) against its bytes: "" or the first difference.
inline std::string check_random_ranges(const std::string &path, const std::string &expected, unsigned seed,
                                       int count) {
  std::mt19937_64 gen(seed);
  const uint64_t size = expected.size();
  for (int i = 0; i < count; ++i) {
    const uint64_t offset = gen() % (size + 64);
    const size_t len = static_cast<size_t>(gen() % (i % 4 == 0 ? 300000 : 5000));
    std::string fault;
    const std::string got = read_range(path, offset, len, &fault);
    const std::string want = offset >= size ? "" : expected.substr(static_cast<size_t>(offset), len);
    if (!fault.empty() || got != want)
      return path + " at " + std::to_string(offset) + " for " + std::to_string(len) + ": " +
             (fault.empty() ? "got " + std::to_string(got.size()) + " bytes, not the file's " +
                                  std::to_string(want.size())
                            : fault);
  }
  return "";
}

// Reads of the file at path whose bytes are data (at least 32 KiB): two
// calls in order, one back, one over the end. 0 or the first failure's
// code; TARNU_TRANSPORT for bytes that are not the file's.
inline int read_steps(const char *path, const std::string &data) {
  static char buf[20000];
  const struct {
    uint64_t offset, len;
  } steps[] = {{0, 16384}, {16384, 16384}, {100, 100}, {data.size() - 10, 100}};
  for (const auto &st : steps) {
    uint64_t got = 0;
    if (int rc = tarnu_read(path, st.offset, buf, st.len, &got)) return rc;
    const uint64_t want = st.offset + st.len > data.size() ? data.size() - st.offset : st.len;
    if (got != want || data.compare(static_cast<size_t>(st.offset), static_cast<size_t>(got), buf, got) != 0)
      return TARNU_TRANSPORT;
  }
  return 0;
}

// One soak cycle of reads over a tree holding /data.bin (bytes data, over
// 128 KiB) and /f3.txt ("xxx"): two calls in order, one back, one past a
// small file's end, then a lookup. 0 or the first failure's code;
// TARNU_TRANSPORT for bytes that are not the file's.
inline int soak_read_cycle(const std::string &data) {
  static char buf[70000];
  uint64_t got = 0;
  const struct {
    const char *path;
    uint64_t offset, len;
  } steps[] = {{"/data.bin", 0, 65536}, {"/data.bin", 65536, 65536}, {"/data.bin", 1000, 10}, {"/f3.txt", 0, 100}};
  for (const auto &st : steps) {
    if (int rc = tarnu_read(st.path, st.offset, buf, st.len, &got)) return rc;
    const std::string &want = st.path[1] == 'd' ? data : std::string(3, 'x');
    if (got != std::min<uint64_t>(st.len, want.size() - st.offset) || memcmp(buf, want.data() + st.offset, got))
      return TARNU_TRANSPORT;
  }
  return tarnu_get("/sub/deep.txt", nullptr);
}

// n bytes from a generator seeded with seed.
inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(gen());
  return s;
}

} // namespace bk_testing
