#include "base/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#if defined(__linux__) && !defined(TESKARON_PORTABLE)
#define TESKARON_LINUX_CALLS 1
#elif defined(__APPLE__) && !defined(TESKARON_PORTABLE)
#define TESKARON_APPLE_CALLS 1
#endif

namespace app_lib::base {

namespace {

[[maybe_unused]] int set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return -1;
  return 0;
}

[[maybe_unused]] int close_on_error(int fd) {
  const int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

}  // namespace

int socket_cloexec_nonblock(int domain, int type, int protocol) {
#ifdef TESKARON_LINUX_CALLS
  return ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
#else
  const int fd = ::socket(domain, type, protocol);
  if (fd < 0) return -1;
  if (set_cloexec(fd) != 0) return close_on_error(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return close_on_error(fd);
  prepare_socket(fd);
  return fd;
#endif
}

int accept_cloexec(int listen_fd) {
#ifdef TESKARON_LINUX_CALLS
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  const int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return -1;
  if (set_cloexec(fd) != 0) return close_on_error(fd);
  // An accepted socket does not inherit the listener's O_NONBLOCK on every system.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  prepare_socket(fd);
  return fd;
#endif
}

int pipe_cloexec(int fds[2]) {
#ifdef TESKARON_LINUX_CALLS
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  if (set_cloexec(fds[0]) != 0 || set_cloexec(fds[1]) != 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = err;
    return -1;
  }
  return 0;
#endif
}

int send_nosignal_flags() {
#ifdef MSG_NOSIGNAL
  return MSG_NOSIGNAL;
#else
  return 0;
#endif
}

void prepare_socket([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

std::string signal_abbrev(int sig) {
#ifdef TESKARON_LINUX_CALLS
  const char* name = ::sigabbrev_np(sig);
  return name != nullptr ? name : "";
#else
  // The signals a child is usually ended by; others are named by number only.
  switch (sig) {
    case SIGHUP: return "HUP";
    case SIGINT: return "INT";
    case SIGQUIT: return "QUIT";
    case SIGILL: return "ILL";
    case SIGTRAP: return "TRAP";
    case SIGABRT: return "ABRT";
    case SIGBUS: return "BUS";
    case SIGFPE: return "FPE";
    case SIGKILL: return "KILL";
    case SIGUSR1: return "USR1";
    case SIGSEGV: return "SEGV";
    case SIGUSR2: return "USR2";
    case SIGPIPE: return "PIPE";
    case SIGALRM: return "ALRM";
    case SIGTERM: return "TERM";
    case SIGCHLD: return "CHLD";
    case SIGCONT: return "CONT";
    case SIGSTOP: return "STOP";
    case SIGTSTP: return "TSTP";
    case SIGXCPU: return "XCPU";
    case SIGSYS: return "SYS";
    default: return "";
  }
#endif
}

int spawn_close_inherited(posix_spawn_file_actions_t* actions,
                          [[maybe_unused]] posix_spawnattr_t* attr, [[maybe_unused]] short* flags) {
#if defined(TESKARON_LINUX_CALLS) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#elif defined(TESKARON_APPLE_CALLS)
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  // With that flag only the descriptors named in the actions survive: keep 0-2.
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) {
      if (int rc = posix_spawn_file_actions_addinherit_np(actions, fd); rc != 0) return rc;
    }
  }
  return 0;
#else
  // Every descriptor above 2 that is open now and would survive exec is closed in the
  // child. One opened by another thread after this scan is not seen: descriptors this
  // program makes are close-on-exec from the start, so that affects libraries only.
  rlimit limit{};
  long max_fd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<long>(limit.rlim_cur);
  }
  if (max_fd > 65536) max_fd = 65536;
  for (int fd = 3; fd < max_fd; ++fd) {
    const int fd_flags = ::fcntl(fd, F_GETFD);
    if (fd_flags < 0 || (fd_flags & FD_CLOEXEC) != 0) continue;
    if (int rc = posix_spawn_file_actions_addclose(actions, fd); rc != 0) return rc;
  }
  return 0;
#endif
}

bool portable_platform_path() {
#if defined(TESKARON_LINUX_CALLS) || defined(TESKARON_APPLE_CALLS)
  return false;
#else
  return true;
#endif
}

}  // namespace app_lib::base
