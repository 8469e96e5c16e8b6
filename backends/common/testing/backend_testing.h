// SPDX-License-Identifier: MIT
// What the backends' tests share: the conformance run held to every
// recorded assertion, listings compared with a model written independently
// of the backend, temporary trees, and the figures of the soak tests.
#pragma once

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

#include "require.h"
#include "tarnu.h"

namespace bk_testing {

// Runs the conformance suite against id with config and root; returns ""
// when every recorded assertion held and at least one was recorded, else a
// text naming each failed assertion with its detail.
std::string conformance_failures(const char *id, const char *config, const char *root = "/");

// A model of a backend's tree: for each folder path (shown form, "/" for
// the root) its entries in listing order. Read from the JSON that a model
// script prints: {"/": [{"name": "a", "folder": true}, {"name": "b",
// "folder": false, "size": 3}], "/a": [...]}.
struct model_entry {
  std::string name;
  bool folder;
  long long size; // -1 when the model has none
};
struct model_folder {
  std::string path;
  std::vector<model_entry> entries;
};
bool parse_model(const std::string &json, std::vector<model_folder> *out, std::string *error);

// Lists every folder of the model through the open backend with page size
// page, and returns "" when every listing equals the model (names, folder
// flags, file sizes, order, no rejected entries), else what differs.
std::string compare_with_model(const std::vector<model_folder> &model, int page);

// The stdout of a command (argv[0] searched on PATH); *status its exit
// status (128 + the signal that ended it). A command still running after
// timeout_ms is killed and *status is -1; one left running when the test
// process dies is killed too.
std::string run_capture(const std::vector<std::string> &argv, int *status, int timeout_ms = 120000);
// The same with stderr too, in the order the command wrote them.
std::string run_capture_all(const std::vector<std::string> &argv, int *status, int timeout_ms = 120000);

// Whether argv ran and exited 0 (see run_capture).
bool run_ok(const std::vector<std::string> &argv);
// Writes text as the whole file at path; false on any failure.
bool write_file(const std::string &path, const std::string &text);

// Makes in dir a CA of the test's own (ca.pem) and a certificate it signs
// for 127.0.0.1, with its key, as server.crt and server.key and both in
// server.pem. "" or what failed.
std::string make_certificates(const std::string &dir);

// Runs exe with args (output to /dev/null), sends SIGINT settle_ms after
// ready() holds (polled for at most 5 s; an empty ready holds at once),
// and returns the ms from the signal to the command's end; *status gets
// its wait status. -1 when it was not ready or did not end within
// limit_ms (it is then killed). The command ends with the test process.
long long ctrl_c(const char *exe, const std::vector<std::string> &args, const std::function<bool()> &ready,
                 int *status, long settle_ms = 200, long limit_ms = 5000);

// Runs the command exe with each of runs (its arguments), and returns ""
// when none of secrets occurs in anything it wrote (stdout, stderr) and
// each run exited with the status given beside it; else what went wrong.
struct command_run {
  std::vector<std::string> args;
  int status;
};
std::string command_keeps_secrets(const std::string &exe, const std::vector<command_run> &runs,
                                  const std::vector<std::string> &secrets);

// The model of a local folder as the shipped backends show it, written by
// tree_model.py (flags: "--follow-links" to follow links that stay shown).
std::vector<model_folder> local_tree_model(const std::string &root, const std::vector<std::string> &flags = {});

// A temporary folder, removed with everything in it at the end of the
// scope.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return path_; }
  // Creates a file (with its folders) holding text; returns its path.
  std::string file(const std::string &rel, const std::string &text = "") const;
  std::string folder(const std::string &rel) const;

 private:
  std::string path_;
};

// A JSON string literal of text (for building configurations).
std::string json_quote(const std::string &text);

// The resident memory of this process in KiB, and its open descriptors.
long resident_kib();
int open_fds();

// One use of every operation of backend id: open with config, the root
// listed in pages of three entries, folder listed, stat of stat_path, the
// locator of locator_path, close. 0 or the first failure's code.
int every_operation(const char *id, const char *config, const char *folder, const char *stat_path,
                    const char *locator_path);

// One soak cycle of backend id: open with config, folder listed whole (it
// must hold count entries), stat of stat_path, the locator of locator_path,
// close. 0 or the first failure's code (TARNU_TRANSPORT for a wrong count).
int open_list_close(const char *id, const char *config, const char *folder, int count, const char *stat_path,
                    const char *locator_path);

// A soak test's figures: resident memory and open descriptors after the
// first hundred cycles and at the end, and the first cycle that failed.
struct soak_figures {
  long rss_start = 0, rss_end = 0;
  int fds_start = 0, fds_end = 0;
  int failed_cycle = -1;
  int failed_code = 0;
  std::string failed_message;
};

// Runs cycle() (0 for success) up to cycles times, stopping at the first
// failure.
template <typename F> soak_figures soak(int cycles, F cycle) {
  soak_figures f;
  for (int i = 0; i < cycles; ++i) {
    if (const int rc = cycle()) {
      f.failed_cycle = i;
      f.failed_code = rc;
      f.failed_message = tarnu_last_error();
      break;
    }
    if (i == 99) {
      f.rss_start = resident_kib();
      f.fds_start = open_fds();
    }
  }
  f.rss_end = resident_kib();
  f.fds_end = open_fds();
  return f;
}

// Prints the figures under name and returns "" when they are flat: every
// cycle succeeded, the descriptors are as many, and resident memory grew by
// at most 256 KiB of page noise (not judged under AddressSanitizer, whose
// quarantine grows by design). Otherwise what is not.
std::string soak_verdict(const char *name, const soak_figures &f);

// True in CI, where a missing server is a failure rather than a skip.
inline bool in_ci() { return tarnu_test_in_ci(); }

// A bound in milliseconds on how soon something follows an event (a
// cancel, a signal): as given in the plain build, five times that under
// the sanitizers, whose checks slow every step and whose leak scan runs
// at each child's exit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long bound_ms(long plain) { return 5 * plain; }
#else
constexpr long bound_ms(long plain) { return plain; }
#endif

} // namespace bk_testing

// Skips the test outside CI and fails it in CI, with why.
#define BK_REQUIRE(cond, why) TEST_REQUIRE(cond, why)
