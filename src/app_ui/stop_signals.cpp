/*
 * Turns SIGINT and SIGTERM into bytes in a non-blocking pipe that an event loop can poll.
 * `install` publishes the write end in a process-wide atomic, the handler writes to it, and
 * `drain` empties the read end. The same atomic keeps out a second object.
 */
#include "app_ui/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/errors.h"
#include "base/subprocess.h"

namespace app_lib::app_ui {

namespace {

std::atomic<int> g_write_fd{-1};

extern "C" void on_stop_signal(int sig) {
  // The write may change errno under the code that was interrupted.
  const int saved = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = static_cast<char>(sig);
    (void)!::write(fd, &byte, 1);  // a full pipe already says enough
  }
  errno = saved;
}

}  // namespace

base::Result<std::unique_ptr<StopSignals>> StopSignals::install() {
  auto pipe = base::make_pipe(/*nonblocking=*/true);
  if (!pipe) return base::fail(pipe.error());
  const int fds[2] = {pipe->read_end.release(), pipe->write_end.release()};
  int expected = -1;
  // Claimed before the handlers are set, so the first signal already finds the descriptor; -1
  // means free.
  if (!g_write_fd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return base::fail("stop signals are already installed");
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // Signals blocked by an earlier owner of the process must reach the handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return std::unique_ptr<StopSignals>(new StopSignals(fds[0], fds[1]));
}

StopSignals::~StopSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // Cleared after the default actions are back and before the descriptors close, so the handler is
  // not left with a closed number.
  g_write_fd.store(-1);
  ::close(read_fd_);
  ::close(write_fd_);
}

bool StopSignals::drain() {
  bool any = false;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty pipe gives EAGAIN and ends here.
    return any;
  }
}

}  // namespace app_lib::app_ui
