// SIGINT and SIGTERM as a readable descriptor (the self-pipe technique), so that a main
// loop (the headless loop or the desktop toolkit's) can watch it beside its other
// sources instead of blocking in a signal wait.
// Thread contract: one object per process, created and destroyed on the main thread;
// `fd` and `drain` are called by the loop that watches it.
#pragma once

#include <memory>

#include "base/result.h"

namespace app_lib::app_ui {

class StopSignals {
 public:
  // Installs the handlers. Fails when a pipe cannot be made or another object is alive.
  static base::Result<std::unique_ptr<StopSignals>> install();
  // Restores the default actions and closes the pipe.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Readable once a stop signal has arrived.
  int fd() const { return read_fd_; }
  // Empties the pipe; true when at least one signal had arrived.
  bool drain();

 private:
  StopSignals(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  int read_fd_;
  int write_fd_;
};

}  // namespace app_lib::app_ui
