// Orderly stops: while an InterruptGuard lives, SIGINT, SIGTERM and SIGHUP
// only set a flag, which the render loop checks between frames (and the
// video encoder while it waits on ffmpeg), so the frame in progress finishes
// and no file is left half-written. A second signal ends the process at once
// the usual way.
#pragma once

#include <signal.h>

namespace mosset::app {

class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // The signal that asked us to stop, or 0.
  static int requested();

 private:
  struct sigaction previousInterrupt_ {};
  struct sigaction previousTerminate_ {};
  struct sigaction previousHangup_ {};
};

}  // namespace mosset::app
