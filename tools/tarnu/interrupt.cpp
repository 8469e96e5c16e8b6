// SPDX-License-Identifier: MIT
#include "interrupt.h"

#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "show.h"
#include "tarnu.h"

namespace {

// The signals that cancel, and the one taken first (0: none yet).
constexpr int k_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int k_count = sizeof k_signals / sizeof k_signals[0];
volatile sig_atomic_t s_interrupted = 0;
struct sigaction s_previous[k_count];

// Keeps the first signal, so a later one of another kind changes neither the status nor the name
// reported. Runs in signal context, so whatever it calls must be async-signal-safe.
void on_signal(int sig) {
  if (!s_interrupted) s_interrupted = sig;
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
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESETHAND restores the default action once a signal is caught, so a second Ctrl-C ends a
  // process that is slow to cancel.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int i = 0; i < k_count; ++i) {
    // Saved before the skip below, because interrupt_disarm restores every slot.
    sigaction(k_signals[i], nullptr, &s_previous[i]);
    // SIGTERM or SIGHUP ignored when the command started (nohup) stays
    // ignored; SIGINT is taken as it always was.
    if (k_signals[i] != SIGINT && s_previous[i].sa_handler == SIG_IGN) continue;
    sigaction(k_signals[i], &sa, nullptr);
  }
}

// Needs an earlier interrupt_arm to have filled s_previous. The recorded signal survives, so
// interrupt_status still works afterwards.
void interrupt_disarm() {
  for (int i = 0; i < k_count; ++i) sigaction(k_signals[i], &s_previous[i], nullptr);
}

bool interrupted() { return s_interrupted != 0; }

// Shell convention: SIGTERM (15) gives 143; with no signal recorded the result is 130, as for
// SIGINT.
int interrupt_status() { return s_interrupted ? 128 + s_interrupted : 128 + SIGINT; }

const char *interrupt_name() {
  switch (s_interrupted) {
  case SIGTERM:
    return "SIGTERM";
  case SIGHUP:
    return "SIGHUP";
  default:
    return "Ctrl-C";
  }
}

progress_line::progress_line(const char *path)
    : path_(path), enabled_(isatty(STDERR_FILENO) == 1), next_ms_(now_ms() + k_redraw_ms) {}

void progress_line::update(int entries, int pages) {
  if (!enabled_) return;
  const int64_t now = now_ms();
  // The constructor sets the first deadline 100 ms ahead, so a quick listing draws nothing.
  if (now < next_ms_) return;
  next_ms_ = now + k_redraw_ms;
  // Returns to column 0 and erases the old text, so a shorter line leaves no remnants.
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
