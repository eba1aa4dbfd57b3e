/*
 * Records a stop signal in a process-wide atomic while an InterruptGuard exists, so that running
 * code can poll requested() and stop in its own time.
 */
#include "mosset/app/interrupt.h"

#include <atomic>

namespace mosset::app {
namespace {

std::atomic<int> requestedSignal{0};
// A signal handler may only touch atomics that are lock-free.
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnStopSignal(int signalNumber) {
  requestedSignal.store(signalNumber);
  // The next one is not caught: a user who presses Ctrl-C twice means it.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  sigaction(signalNumber, &defaults, nullptr);
}

}  // namespace

// Clears any earlier request before the handlers go in, and saves the previous ones for the
// destructor.
InterruptGuard::InterruptGuard() {
  requestedSignal.store(0);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls resume where possible instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &previousInterrupt_);
  sigaction(SIGTERM, &action, &previousTerminate_);
  sigaction(SIGHUP, &action, &previousHangup_);
}

InterruptGuard::~InterruptGuard() {
  sigaction(SIGINT, &previousInterrupt_, nullptr);
  sigaction(SIGTERM, &previousTerminate_, nullptr);
  sigaction(SIGHUP, &previousHangup_, nullptr);
}

int InterruptGuard::requested() {
  return requestedSignal.load();
}

}  // namespace mosset::app
