// SPDX-License-Identifier: MIT
#include "interrupt.h"

#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "show.h"
#include "tarnu.h"

namespace {

volatile sig_atomic_t s_interrupted = 0;
struct sigaction s_previous;

void on_sigint(int) {
  s_interrupted = 1;
  tarnu_cancel();
}

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr int64_t k_redraw_ms = 100;

} // namespace

void interrupt_arm() {
  s_interrupted = 0;
  struct sigaction sa = {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &sa, &s_previous);
}

void interrupt_disarm() { sigaction(SIGINT, &s_previous, nullptr); }

bool interrupted() { return s_interrupted != 0; }

progress_line::progress_line(const char *path)
    : path_(path), enabled_(isatty(STDERR_FILENO) == 1), next_ms_(now_ms() + k_redraw_ms) {}

void progress_line::update(int entries, int pages) {
  if (!enabled_) return;
  const int64_t now = now_ms();
  if (now < next_ms_) return;
  next_ms_ = now + k_redraw_ms;
  fprintf(stderr, "\r\033[Klisting %s: %d entries, %d pages", printable(path_).c_str(), entries, pages);
  fflush(stderr);
  shown_ = true;
}

void progress_line::finish() {
  if (!shown_) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  shown_ = false;
}
