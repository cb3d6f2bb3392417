#include "http/blocking_exchange.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "base/result.h"
#include "base/text.h"
#include "http/response_writer.h"
#include "http/socket_io.h"

namespace app_lib::http::detail {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using Clock = std::chrono::steady_clock;

class BlockingExchange final : public BodyReader {
 public:
  // `body_error`: why the body, read on the loop, could not be read whole.
  BlockingExchange(ServerCore& core, int fd, Input& input, std::optional<std::string> body_error)
      : core_(core), fd_(fd), in_(input), body_error_(std::move(body_error)) {}

  // The body of the current request, read on demand.
  base::Result<std::size_t> read(char* buffer, std::size_t size) override {
    RequestParser& parser = *in_.parser;
    while (parser.body.size() == body_pos_) {
      if (parser.is_done()) return std::size_t{0};
      if (body_error_) return base::fail(*body_error_);
      if (expect_continue_ && !continue_sent_) {
        continue_sent_ = true;
        if (!send_all(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) {
          body_error_ = "the client closed the connection";
          continue;
        }
      }
      if (in_.unread() > 0) {
        parser.body.clear();
        body_pos_ = 0;
        error_code ec;
        in_.pos += parser.put(asio::const_buffer(in_.bytes.data() + in_.pos, in_.unread()), ec);
        if (!ec) continue;
        if (ec != bhttp::error::need_more) {
          body_error_ = "malformed request body: " + ec.message();
          continue;
        }
      }
      const Fill f = fill(Clock::now() + core_.options.body_idle_timeout);
      if (f != Fill::ok) body_error_ = body_failure(f);
    }
    const std::size_t n = std::min(size, parser.body.size() - body_pos_);
    std::memcpy(buffer, parser.body.data() + body_pos_, n);
    body_pos_ += n;
    return n;
  }

  // Serves the request whose head the loop has read. True when the connection stays open
  // for the next one.
  bool run(Request& request) {
    RequestParser& parser = *in_.parser;
    set_send_timeout(fd_, core_.options.request_timeout);
    if (auto expect = find_header(request.headers, "Expect"); expect && base::iequals(*expect, "100-continue")) {
      expect_continue_ = parser.version >= 11;
    }
    request.body = this;

    const bool head = request.method == "HEAD";
    Response response;
    try {
      response = core_.handler(request);
    } catch (const std::exception& e) {
      refuse(failed_request(e.what()));
      return false;
    }
    if (response.relay) {
      // Relays are performed on the loop; a route that relays must not block.
      refuse(failed_request("a relay answered off the loop"));
      return false;
    }

    bool keep_alive = parser.keep_alive() && !body_error_;
    if (!parser.is_done()) {
      if (expect_continue_ && !continue_sent_) {
        keep_alive = false;  // the client may be waiting to send a body nobody reads
      } else if (keep_alive) {
        keep_alive = drain_body();
      }
    }
    // A malformed or unfinished body leaves bytes we cannot frame: close after answering.
    keep_alive = keep_alive && parser.is_done() && !body_error_;

    if (!send_all(fd_, complete_response_bytes(response, keep_alive, parser.version, head))) return false;
    if (!keep_alive) linger();
    return keep_alive;
  }

  // Sends a complete answer and closes (for requests that cannot be handled).
  void refuse(const Response& r) {
    if (send_all(fd_, complete_response_bytes(r, false, 11, false))) linger();
  }

 private:
  // Reads more bytes into the input before the deadline.
  Fill fill(Clock::time_point deadline) {
    in_.compact();
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fill::timeout;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (r < 0 && errno != EINTR) return Fill::error;
      if (r <= 0) continue;
      char buffer[16384];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        in_.bytes.append(buffer, static_cast<std::size_t>(n));
        return Fill::ok;
      }
      if (n == 0) return Fill::closed;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return Fill::error;
    }
  }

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

  // Reads and discards the rest of the body. False when that fails or is too much.
  bool drain_body() {
    char buf[16384];
    std::size_t total = 0;
    for (;;) {
      auto n = read(buf, sizeof buf);
      if (!n) return false;
      if (*n == 0) return true;
      total += *n;
      if (total > kDrainLimit) return false;
    }
  }

  ServerCore& core_;
  int fd_;
  Input& in_;
  std::size_t body_pos_ = 0;
  std::optional<std::string> body_error_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
};

}  // namespace

bool serve_blocking(ServerCore& core, int fd, Input& input, std::optional<std::string> body_error,
                    Request& request) {
  BlockingExchange exchange(core, fd, input, std::move(body_error));
  return exchange.run(request);
}

}  // namespace app_lib::http::detail
