// Blocking sends on a connection's socket and its descriptor flags, for the loopback
// server's connections. Internal to this module.
// Thread contract: any thread; a socket is used by one thread at a time.
#pragma once

#include <chrono>
#include <string_view>

namespace app_lib::http::detail {

// Sends all of `data` (blocking; `extra_flags` such as MSG_DONTWAIT add to the send's
// own). False when the client is gone, reset, or the send time limit passed.
bool send_all(int fd, std::string_view data, int extra_flags = 0);
// The time limit of each blocking send on the socket (0: none).
void set_send_timeout(int fd, std::chrono::milliseconds limit);
void set_blocking(int fd, bool blocking);

}  // namespace app_lib::http::detail
