#include "http/socket_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "base/platform.h"

namespace app_lib::http::detail {

namespace {

const int kSendFlags = base::send_nosignal_flags();

}  // namespace

bool send_all(int fd, std::string_view data, int extra_flags) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), kSendFlags | extra_flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // gone, reset, or the send time limit passed
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}


void set_send_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

}  // namespace app_lib::http::detail
