#include "http/blocking_exchange.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

#include "base/result.h"
#include "http/response_writer.h"
#include "http/socket_io.h"

namespace app_lib::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

class BlockingExchange {
 public:
  // `body_error`: why the body, read on the loop, could not be read whole.
  BlockingExchange(ServerCore& core, int fd, Input& input, std::optional<std::string> body_error)
      : core_(core), fd_(fd), in_(input), body_error_(std::move(body_error)) {}

  // Serves the request whose head and body the loop has read (the whole body, or what came
  // of it before body_error). True when the connection stays open for the next one.
  bool run(Request& request) {
    RequestParser& parser = *in_.parser;
    set_send_timeout(fd_, core_.options.request_timeout);
    StringBodyReader body(std::move(parser.body), body_error_);
    parser.body.clear();
    request.body = &body;

    const bool head = request.method == "HEAD";
    Response response;
    try {
      response = core_.handler(request);
    } catch (const std::exception& e) {
      request.body = nullptr;
      refuse(failed_request(e.what()));
      return false;
    }
    request.body = nullptr;
    if (response.relay) {
      // Relays are performed on the loop; a route that relays must not block.
      refuse(failed_request("a relay answered off the loop"));
      return false;
    }

    // A malformed or unfinished body leaves bytes we cannot frame: close after answering.
    const bool keep_alive = parser.keep_alive() && parser.is_done() && !body_error_;
    if (!send_all(fd_, complete_response_bytes(response, keep_alive, parser.version, head))) return false;
    if (!keep_alive) linger();
    return keep_alive;
  }

  // Sends a complete answer and closes (for requests that cannot be handled).
  void refuse(const Response& r) {
    if (send_all(fd_, complete_response_bytes(r, false, 11, false))) linger();
  }

 private:
  // Half-closes and reads what the client still sends for a moment, so that the final
  // close does not discard our answer.
  void linger() {
    ::shutdown(fd_, SHUT_WR);
    const auto until = Clock::now() + kLingerTime;
    std::size_t budget = kDrainLimit;
    while (budget > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      budget -= std::min(budget, static_cast<std::size_t>(n));
    }
  }

  ServerCore& core_;
  int fd_;
  Input& in_;
  std::optional<std::string> body_error_;
};

}  // namespace

bool serve_blocking(ServerCore& core, int fd, Input& input, std::optional<std::string> body_error,
                    Request& request) {
  BlockingExchange exchange(core, fd, input, std::move(body_error));
  return exchange.run(request);
}

}  // namespace app_lib::http::detail
