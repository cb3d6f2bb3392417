// One accepted connection of the loopback server: reads its requests with Boost.Beast's
// parser, hands each to the handler and sends the answer, until either side closes it.
#include "http/connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

#include "base/log.h"
#include "base/platform.h"
#include "base/text.h"
#include "http/response_writer.h"

namespace app_lib::http {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Unread request body the server reads and discards to keep a connection alive.
constexpr std::size_t kDrainLimit = 1 << 20;
// How long a socket we close is read for what the client still sends, so that closing
// does not reset the connection before the client has read our answer.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);

const int kSendFlags = base::send_nosignal_flags();

bool send_all(int fd, std::string_view data, int extra_flags = 0) {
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

// Sends the pieces in order with as few system calls as the socket allows, without
// gathering them into one buffer first.
bool send_all(int fd, iovec* pieces, std::size_t count) {
  while (count > 0) {
    if (pieces->iov_len == 0) {
      ++pieces, --count;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = pieces;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &msg, kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // gone, reset, or the send time limit passed
    }
    while (count > 0 && static_cast<std::size_t>(n) >= pieces->iov_len) {
      n -= static_cast<ssize_t>(pieces->iov_len);
      ++pieces, --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + n;
      pieces->iov_len -= static_cast<std::size_t>(n);
    }
  }
  return true;
}

void set_send_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connection's socket as the destination of its answers.
class SocketSink final : public ByteSink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  bool send(std::span<const std::string_view> pieces) override {
    iovec vec[8];
    std::size_t count = 0;
    for (const auto piece : pieces) {
      if (count == std::size(vec)) {
        if (!send_all(fd_, vec, count)) return false;
        count = 0;
      }
      vec[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    return send_all(fd_, vec, count);
  }

 private:
  int fd_;
};

// Reads the lines of a request and the bytes of its body as they are parsed.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  HttpHeaders headers;
  std::string body;  // parsed body bytes not yet handed to the route

 private:
  using sv = boost::beast::string_view;
  void on_request_impl(bhttp::verb, sv m, sv t, int v, error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, sv, int, error_code&) override {}
  void on_field_impl(bhttp::field, sv name, sv value, error_code&) override {
    headers.push_back(
        {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(sv s, error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv s, error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
  void on_finish_impl(error_code&) override {}
};

enum class Fill { ok, closed, timeout, error };

// One accepted connection, served on its own thread until either side closes it.
class Connection final : public BodyReader, public ClientLink {
 public:
  // `refusal`: the connection is not served; its client gets 403 with this text.
  Connection(const ConnectionContext& context, int fd, std::optional<std::string> refusal)
      : context_(context), sink_(fd), fd_(fd), refusal_(std::move(refusal)) {}

  void serve() {
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_send_timeout(fd_, context_.options.request_timeout);
    sends_limited_ = true;
    if (refusal_) {
      refuse(403, *refusal_);
      return;
    }
    while (serve_one()) {
    }
  }

  int watch_fd() const override { return fd_; }

  bool gone() override {
    if (context_.stopping.stop_requested()) return true;
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;  // the client sent more (a next request): still there
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  // The body of the current request, read on demand.
  base::Result<std::size_t> read(char* buffer, std::size_t size) override {
    while (parser_->body.size() == body_pos_) {
      if (parser_->is_done()) return std::size_t{0};
      if (body_error_) return base::fail(*body_error_);
      if (expect_continue_ && !continue_sent_) {
        continue_sent_ = true;
        limit_sends(true);
        if (!send_all(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) {
          body_error_ = "the client closed the connection";
          continue;
        }
      }
      if (in_pos_ < in_.size()) {
        parser_->body.clear();
        body_pos_ = 0;
        error_code ec;
        in_pos_ +=
            parser_->put(boost::asio::const_buffer(in_.data() + in_pos_, in_.size() - in_pos_), ec);
        if (!ec) continue;
        if (ec != bhttp::error::need_more) {
          body_error_ = "malformed request body: " + ec.message();
          continue;
        }
      }
      (void)fill_or_fail();
    }
    const std::size_t n = std::min(size, parser_->body.size() - body_pos_);
    std::memcpy(buffer, parser_->body.data() + body_pos_, n);
    body_pos_ += n;
    return n;
  }

 private:
  // Reads more bytes into the input buffer before the deadline.
  Fill fill(Clock::time_point deadline) {
    if (in_pos_ > 0 && in_pos_ == in_.size()) in_.clear(), in_pos_ = 0;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Fill::timeout;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
      if (r < 0 && errno != EINTR) return Fill::error;
      if (r <= 0) continue;
      const ssize_t n = ::recv(fd_, read_buffer_, sizeof read_buffer_, 0);
      if (n > 0) {
        in_.append(read_buffer_, static_cast<std::size_t>(n));
        return Fill::ok;
      }
      if (n == 0) return Fill::closed;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return Fill::error;
    }
  }

  // fill() for the body: a failure becomes the body's error.
  Fill fill_or_fail() {
    const Fill f = fill(Clock::now() + context_.options.body_idle_timeout);
    switch (f) {
      case Fill::ok:
        break;
      case Fill::closed:
        body_error_ = "the client closed the connection before the end of the body";
        break;
      case Fill::timeout:
        body_error_ = "the request body did not arrive in time";
        break;
      case Fill::error:
        body_error_ = "the request body could not be received";
        break;
    }
    return f;
  }

  // The send time limit holds for complete answers; a streamed body has none. Changed
  // only when it differs: on a relay's connection, streamed answers follow one another.
  void limit_sends(bool on) {
    if (on == sends_limited_) return;
    set_send_timeout(fd_, on ? context_.options.request_timeout : std::chrono::milliseconds(0));
    sends_limited_ = on;
  }

  // Sends a complete answer and closes (for requests that cannot be handled).
  void refuse(int status, std::string_view message) {
    Response r = json_response(status, base::Json{{"error", message}});
    limit_sends(true);
    if (send_all(fd_, complete_response_bytes(r, false, 11, false))) linger();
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

  // Serves one request. False when the connection is to be closed.
  bool serve_one() {
    const ServerOptions& options = context_.options;
    RequestParser parser;
    parser.header_limit(options.max_header_bytes);
    parser.body_limit(boost::none);
    parser_ = &parser;
    body_pos_ = 0;
    body_error_.reset();
    expect_continue_ = continue_sent_ = false;
    if (in_pos_ > 0) in_.erase(0, in_pos_), in_pos_ = 0;

    // Idle until the first byte of the next request.
    if (in_.empty() && fill(Clock::now() + options.idle_timeout) != Fill::ok) return false;
    deadline_ = Clock::now() + options.request_timeout;

    while (!parser.is_header_done()) {
      error_code ec;
      if (in_pos_ < in_.size()) {
        in_pos_ +=
            parser.put(boost::asio::const_buffer(in_.data() + in_pos_, in_.size() - in_pos_), ec);
      } else {
        ec = bhttp::error::need_more;
      }
      if (!ec) continue;
      if (ec == bhttp::error::need_more) {
        if (fill(deadline_) != Fill::ok) return false;
        continue;
      }
      if (ec == bhttp::error::header_limit) {
        refuse(431, "request header too large");
      } else {
        refuse(400, "bad request");
      }
      return false;
    }

    if (auto expect = find_header(parser.headers, "Expect");
        expect && base::iequals(*expect, "100-continue")) {
      expect_continue_ = parser.version >= 11;
    }
    Request request{
        .method = std::move(parser.method),
        .target = std::move(parser.target),
        .headers = std::move(parser.headers),
        .body = this,
        .local_port = context_.local_port,
        .client = this,
    };

    const bool head = request.method == "HEAD";
    Response response;
    try {
      response = context_.handler(request);
    } catch (const std::exception& e) {
      base::log_warn(kLogTarget, std::string("teskaron daemon: request failed: ") + e.what());
      refuse(500, "internal error");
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

    if (!response.stream) {
      limit_sends(true);
      if (!send_all(fd_, complete_response_bytes(response, keep_alive, parser.version, head)))
        return false;
      if (!keep_alive) linger();
      return keep_alive;
    }

    // Streamed body of unknown length: chunked for HTTP/1.1, up to the close otherwise.
    const bool chunked = parser.version >= 11;
    if (!chunked) keep_alive = false;
    const bool body_allowed = has_body_status(response.status);
    std::string head_bytes =
        response_head(response, std::nullopt, body_allowed && chunked, keep_alive, parser.version);
    limit_sends(!body_allowed || head);  // no limit while a body streams
    if (!body_allowed || head) return send_all(fd_, head_bytes) && keep_alive;
    StreamWriter sink(sink_, chunked, std::move(head_bytes));
    response.stream(sink);
    if (sink.aborted()) {
      sink.flush();  // the status at least, then the connection ends mid-body
      return false;
    }
    if (!sink.finish()) return false;
    if (!keep_alive) linger();
    return keep_alive;
  }

  const ConnectionContext& context_;
  SocketSink sink_;
  int fd_;
  std::optional<std::string> refusal_;
  std::string in_;
  std::size_t in_pos_ = 0;
  char read_buffer_[65536];
  bool sends_limited_ = false;
  RequestParser* parser_ = nullptr;
  std::size_t body_pos_ = 0;
  std::optional<std::string> body_error_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  Clock::time_point deadline_;
};

}  // namespace

void serve_connection(const ConnectionContext& context, int fd, std::optional<std::string> refusal) {
  Connection connection(context, fd, std::move(refusal));
  connection.serve();
}

// Answers 503 busy on a connection that is not served, and closes it.
void refuse_busy(int fd) {
  static const std::string bytes =
      complete_response_bytes(json_response(503, base::Json{{"error", "busy"}}), false, 11, false);
  (void)send_all(fd, bytes, MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

// Why a new connection is not served (its text for the client), or nothing. Asked
// before the connection's first byte is read.
std::optional<std::string> refusal_for(const ServerOptions& options, base::PeerAccountLookup& lookup,
                                       int fd) {
  if (!options.only_account) return std::nullopt;
  using Kind = base::PeerAccountLookup::Answer::Kind;
  const auto owner = lookup.owner_of(fd);
  switch (owner.kind) {
    case Kind::found:
      if (owner.uid == *options.only_account) return std::nullopt;
      return options.other_account_error;
    case Kind::unsupported:
      return std::nullopt;  // said once at start
    case Kind::failed:
      break;
  }
  base::log_warn(kLogTarget,
                 "teskaron daemon: refused a connection whose account could not be determined: " +
                     owner.detail);
  return options.unknown_account_error;
}

}  // namespace app_lib::http
