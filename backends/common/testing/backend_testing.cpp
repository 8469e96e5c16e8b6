// SPDX-License-Identifier: MIT
#include "backend_testing.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <yyjson.h>

#include "server.h"

namespace bk_testing {

namespace {

// Removes a path depth first, since rmdir takes only an empty folder. The type comes from lstat,
// so a symbolic link is unlinked itself and the tree it points to is never entered. A path that
// does not exist is left at once, and failures on the way are not reported.
void remove_tree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700); // folders the test made unreadable
    if (DIR *d = opendir(path.c_str())) {
      while (const dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        remove_tree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// Read from the monotonic clock, so deadlines and measured times do not jump when the system time
// is set. 12 s and 345678901 ns give 12345.
long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Makes each folder that has a slash after it, from the top down, and leaves the last component
// alone: "/tmp/x/a/b" makes /tmp, /tmp/x and /tmp/x/a. Starting at 1 skips the root's slash. A
// folder already there just makes its mkdir fail, which is ignored.
void make_parents(const std::string &path) {
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

} // namespace

std::string conformance_failures(const char *id, const char *config, const char *root) {
  const int rc = tarnu_conformance(id, config, root);
  const int recorded = tarnu_conformance_assertions();
  if (rc == 0 && recorded > 0) return "";
  // Put in before the report is looked at, so that a failed run never returns "", even when the
  // report does not parse or lists no failed check.
  std::string out = "conformance rc=" + std::to_string(rc) + " recorded=" + std::to_string(recorded) + " (" +
                    tarnu_last_error() + ")\n";
  // The report's checks: {"check": name, "ok": bool, "detail": text}.
  yyjson_doc *doc = yyjson_read(tarnu_result_json(), strlen(tarnu_result_json()), 0);
  // yyjson's accessors take null and return null, so a report that did not parse makes the loop
  // below run zero times.
  yyjson_val *checks = yyjson_obj_get(yyjson_doc_get_root(doc), "checks");
  size_t i, n;
  yyjson_val *c;
  yyjson_arr_foreach(checks, i, n, c) {
    // A check whose "ok" is missing or not a boolean reads as false and so is listed as failed.
    if (yyjson_get_bool(yyjson_obj_get(c, "ok"))) continue;
    const char *name = yyjson_get_str(yyjson_obj_get(c, "check"));
    const char *detail = yyjson_get_str(yyjson_obj_get(c, "detail"));
    out += "  ";
    out += name ? name : "?";
    out += ": ";
    out += detail ? detail : "";
    out += "\n";
  }
  yyjson_doc_free(doc);
  return out;
}

bool parse_model(const std::string &json, std::vector<model_folder> *out, std::string *error) {
  yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  // Covers both JSON that does not parse (a null document has a null root) and a root of another
  // type. Freeing a null document does nothing.
  if (!yyjson_is_obj(root)) {
    *error = "model is not a JSON object: " + json.substr(0, 200);
    yyjson_doc_free(doc);
    return false;
  }
  size_t i, n;
  yyjson_val *key, *val;
  yyjson_obj_foreach(root, i, n, key, val) {
    model_folder f;
    f.path = yyjson_get_str(key);
    size_t j, m;
    yyjson_val *e;
    yyjson_arr_foreach(val, j, m, e) {
      // A missing size becomes -1, while a size of 0 stays 0, so an empty file and an unknown size
      // remain distinct.
      yyjson_val *size = yyjson_obj_get(e, "size");
      f.entries.push_back({yyjson_get_str(yyjson_obj_get(e, "name")), yyjson_get_bool(yyjson_obj_get(e, "folder")),
                           size ? static_cast<long long>(yyjson_get_sint(size)) : -1});
    }
    // Folders are added to what out already holds, in the order of the JSON's keys. Their strings
    // are copies, so they outlive the document freed below.
    out->push_back(std::move(f));
  }
  yyjson_doc_free(doc);
  return true;
}

std::string compare_with_model(const std::vector<model_folder> &model, int page) {
  std::string diff;
  tarnu_set_page_size(page);
  for (const model_folder &f : model) {
    const int rc = tarnu_list_all(f.path.c_str());
    if (rc != 0) {
      diff += "list '" + f.path + "': " + tarnu_strerror(rc) + " " + tarnu_last_error() + "\n";
      continue;
    }
    if (tarnu_rejected() != 0)
      diff += "list '" + f.path + "': " + std::to_string(tarnu_rejected()) + " rejected (" + tarnu_last_error() + ")\n";
    const size_t count = static_cast<size_t>(tarnu_count());
    // Runs to the longer of the two lists, so that a surplus entry on either side is compared with
    // "(nothing)" rather than passed over.
    for (size_t i = 0; i < count || i < f.entries.size(); ++i) {
      const tarnu_item *it = tarnu_item_at(static_cast<int>(i));
      const model_entry *want = i < f.entries.size() ? &f.entries[i] : nullptr;
      std::string got = it ? std::string(tarnu_item_name(it)) + (tarnu_item_is_folder(it) ? "/" : "") +
                                 (tarnu_item_is_folder(it) ? "" : " " + std::to_string(tarnu_item_size(it)))
                           : "(nothing)";
      // Both sides are rendered alike and compared as text: a folder a is "a/", a file b of 3
      // bytes is "b 3". Sizes of folders are thus not compared.
      std::string wanted = want ? want->name + (want->folder ? "/" : "") +
                                      (want->folder ? "" : " " + std::to_string(want->size))
                                : "(nothing)";
      if (got != wanted) {
        diff += "list '" + f.path + "' entry " + std::to_string(i) + ": got '" + got + "', model '" + wanted + "'\n";
        // One missing entry shifts all that follow, so only the first difference of a folder is
        // told.
        break;
      }
      // The root adds no prefix of its own: a in "/" is expected at "/a", not "//a", and b in "/a"
      // at "/a/b".
      const std::string expect_path = (f.path == "/" ? "" : f.path) + "/" + want->name;
      if (expect_path != tarnu_item_path(it)) {
        diff += "list '" + f.path + "' entry " + std::to_string(i) + ": path '" + tarnu_item_path(it) + "'\n";
        break;
      }
    }
  }
  // The page size outlives this call, so it is set to 256 here, whatever it was before.
  tarnu_set_page_size(256);
  return diff;
}

namespace {

std::string run_and_read(const std::vector<std::string> &argv, int *status, int timeout_ms, bool with_stderr) {
  *status = -1;
  int fds[2];
  // With O_CLOEXEC the child's two pipe descriptors close at exec. The copies dup2 makes as 1 and
  // 2 do not carry the flag, so they are all that the command holds of the pipe.
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return "";
  }
  if (pid == 0) {
    // Ends with the test process, so that a test that dies leaves no
    // command behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, and then the death signal would never come.
    // A changed parent pid shows this, which is why the pid was taken before the fork.
    if (getppid() != parent) _exit(126);
    dup2(fds[1], 1);
    if (with_stderr) dup2(fds[1], 2);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent must give up its write end, or the read below would never see the end of the
  // output.
  close(fds[1]);
  std::string out;
  char buf[65536];
  const long deadline = now_ms() + timeout_ms;
  bool timed_out = false;
  for (;;) {
    const long left = deadline - now_ms();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p = {fds[0], POLLIN, 0};
    // Waits in slices of at most a second and works out the time left anew each round: 2500 ms
    // left waits 1000, 300 ms left waits 300.
    const int ready = poll(&p, 1, static_cast<int>(left < 1000 ? left : 1000));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // A command that closed its output may still run: it gets the time left.
  int st = 0;
  pid_t done = 0;
  while (!timed_out && (done = waitpid(pid, &st, WNOHANG)) == 0) {
    if (now_ms() >= deadline) timed_out = true;
    else usleep(2000);
  }
  if (timed_out) {
    // The waitpid after the kill reaps the child, so that no zombie stays behind. It is repeated
    // when a signal interrupts it.
    kill(pid, SIGKILL);
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // Exit 3 gives 3, and an end by signal 11 gives 139. After a timeout *status keeps the -1 set at
  // the top.
  if (!timed_out && done == pid) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return out;
}

} // namespace

std::string run_capture(const std::vector<std::string> &argv, int *status, int timeout_ms) {
  return run_and_read(argv, status, timeout_ms, false);
}

std::string run_capture_all(const std::vector<std::string> &argv, int *status, int timeout_ms) {
  return run_and_read(argv, status, timeout_ms, true);
}

bool run_ok(const std::vector<std::string> &argv) {
  int status = -1;
  run_capture(argv, &status);
  return status == 0;
}

bool write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the condition so that the file is closed even after a short write. Its
  // result counts too, as buffered text may only fail to be written then.
  return fclose(f) == 0 && ok;
}

std::string make_certificates(const std::string &d) {
  const std::string openssl = find_program("openssl");
  if (openssl.empty()) return "no openssl";
  // Clients that check a certificate against an IP address look for it in the subjectAltName as an
  // IP entry, so the common name alone would not do.
  write_file(d + "/ext.cnf", "subjectAltName = IP:127.0.0.1\n");
  // Shared by the CA and the server's request: each gets a new P-256 key, which -nodes leaves
  // without a passphrase so that nothing prompts for one.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {openssl, "req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=tarnu test CA"});
  std::vector<std::string> req = {openssl, "req"};
  req.insert(req.end(), ec.begin(), ec.end());
  req.insert(req.end(), {"-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"});
  const std::vector<std::string> sign = {openssl, "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem",
                                         "-CAkey", d + "/ca.key", "-CAcreateserial", "-out", d + "/server.crt",
                                         "-days", "2", "-extfile", d + "/ext.cnf"};
  // The order matters: signing reads the CA's certificate and key and the request that the first
  // two commands write. The first failure stops the rest.
  if (!run_ok(ca) || !run_ok(req) || !run_ok(sign)) return "openssl could not make the certificates";
  if (!write_file(d + "/server.pem", read_text(d + "/server.crt") + read_text(d + "/server.key")))
    return "cannot write server.pem";
  return "";
}

long long ctrl_c(const char *exe, const std::vector<std::string> &args, const std::function<bool()> &ready,
                 int *status, long settle_ms, long limit_ms) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char *> argv = {const_cast<char *>(exe)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe, argv.data());
    _exit(127);
  }
  bool ok = !ready;
  // At most 250 polls 20 ms apart, the 5 s allowed for getting ready. The signal is sent even when
  // ready() never held, so that the child is ended and reaped on every path.
  for (int i = 0; i < 250 && !ok && !(ok = ready()); ++i) usleep(20000);
  usleep(static_cast<useconds_t>(settle_ms) * 1000); // well inside the wait
  const long sent = now_ms();
  kill(pid, SIGINT);
  pid_t done = 0;
  while ((done = waitpid(pid, status, WNOHANG)) == 0 && now_ms() - sent < limit_ms) usleep(2000);
  const long took = now_ms() - sent;
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
  }
  // A time counts only if the command was ready and ended by itself. One killed above leaves done
  // at 0 and gives -1.
  return ok && done == pid ? took : -1;
}

std::string command_keeps_secrets(const std::string &exe, const std::vector<command_run> &runs,
                                  const std::vector<std::string> &secrets) {
  std::string out;
  for (const command_run &r : runs) {
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    std::string shown;
    for (const std::string &a : r.args) shown += " " + a;
    int status = -1;
    const std::string text = run_capture_all(argv, &status);
    if (status != r.status)
      out += "tarnu" + shown + ": exit " + std::to_string(status) + ", not " + std::to_string(r.status) + ": " +
             text.substr(0, 300) + "\n";
    // Searched whatever the exit status was, so one run can add both a wrong status and a secret
    // to the result.
    for (const std::string &secret : secrets)
      if (text.find(secret) != std::string::npos) out += "tarnu" + shown + " wrote a secret: " + text + "\n";
  }
  return out;
}

std::vector<model_folder> local_tree_model(const std::string &root, const std::vector<std::string> &flags) {
  std::vector<std::string> argv = {"python3", TARNU_TREE_MODEL};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(root);
  int status;
  const std::string json = run_capture(argv, &status);
  std::vector<model_folder> model;
  std::string error;
  // A failed script or unreadable JSON gives an empty model, and the error text is dropped.
  // compare_with_model lists nothing for an empty model and returns "", so emptiness is the one
  // sign of the failure.
  if (status != 0 || !parse_model(json, &model, &error)) model.clear();
  return model;
}

temp_dir::temp_dir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnu-test-XXXXXX";
  // mkdtemp writes the final name over the X's in place, hence the writable buffer. If it fails,
  // path_ stays empty and the destructor removes nothing.
  if (mkdtemp(&tmpl[0])) path_ = tmpl;
}

temp_dir::~temp_dir() {
  if (!path_.empty()) remove_tree(path_);
}

std::string temp_dir::file(const std::string &rel, const std::string &text) const {
  const std::string p = path_ + "/" + rel;
  make_parents(p);
  if (FILE *f = fopen(p.c_str(), "wb")) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  return p;
}

std::string temp_dir::folder(const std::string &rel) const {
  const std::string p = path_ + "/" + rel;
  // The added slash makes make_parents create the last component as well.
  make_parents(p + "/");
  return p;
}

std::string json_quote(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

long resident_kib() {
  long pages = 0, resident = 0;
  if (FILE *f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  // The second figure of statm is in pages: with pages of 4096 bytes, 500 of them are 2000 KiB. A
  // failed read gives 0.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int open_fds() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (const dirent *e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n - 1; // the listing's own descriptor
}

int every_operation(const char *id, const char *config, const char *folder, const char *stat_path,
                    const char *locator_path) {
  int rc = tarnu_open(id, config);
  if (rc == TARNU_OK) rc = tarnu_set_page_size(3);
  if (rc == TARNU_OK) rc = tarnu_list("/");
  while (rc == TARNU_OK && tarnu_more()) {
    const int r = tarnu_list_next();
    // tarnu_list_next reports a failure as a negated code, turned back here so that rc holds a
    // plain status code like the other steps.
    if (r < 0) rc = -r;
  }
  if (rc == TARNU_OK) rc = tarnu_list(folder);
  if (rc == TARNU_OK) rc = tarnu_get(stat_path, nullptr);
  if (rc == TARNU_OK && !tarnu_locator(locator_path)) rc = tarnu_last_code();
  // Reached on every path, since each step above is skipped once rc is set. rc is already taken,
  // so closing cannot change the result.
  tarnu_close();
  return rc;
}

int open_list_close(const char *id, const char *config, const char *folder, int count, const char *stat_path,
                    const char *locator_path) {
  int rc = tarnu_open(id, config);
  if (rc == TARNU_OK) rc = tarnu_list_all(folder);
  // Checked only after a listing that succeeded, so a wrong count never hides the listing's own
  // code.
  if (rc == TARNU_OK && tarnu_count() != count) rc = TARNU_TRANSPORT;
  if (rc == TARNU_OK) rc = tarnu_get(stat_path, nullptr);
  if (rc == TARNU_OK && !tarnu_locator(locator_path)) rc = tarnu_last_code();
  tarnu_close();
  return rc;
}

std::string soak_verdict(const char *name, const soak_figures &f) {
  printf("[ soak ] %s: RSS %ld -> %ld KiB, descriptors %d -> %d\n", name, f.rss_start, f.rss_end, f.fds_start,
         f.fds_end);
  // A failed cycle ends the verdict here: the run stopped early, and before the hundredth cycle
  // the start figures are still 0.
  if (f.failed_cycle >= 0)
    return "cycle " + std::to_string(f.failed_cycle) + ": " + tarnu_strerror(f.failed_code) + " " + f.failed_message;
  std::string out;
  // The start figures are taken after cycle 100, so a run needs at least that many cycles for this
  // comparison to mean anything. Descriptors must match exactly, as fewer at the end is reported
  // too.
  if (f.fds_end != f.fds_start)
    out += "descriptors " + std::to_string(f.fds_start) + " -> " + std::to_string(f.fds_end) + "\n";
#if !defined(__SANITIZE_ADDRESS__)
  // From 10000 KiB an end at 10256 passes and one at 10257 is reported. Shrinking is never
  // reported.
  if (f.rss_end > f.rss_start + 256)
    out += "resident memory " + std::to_string(f.rss_start) + " -> " + std::to_string(f.rss_end) + " KiB\n";
#endif
  return out;
}

} // namespace bk_testing
