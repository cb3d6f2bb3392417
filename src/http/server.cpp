// The socket side of the loopback API. Boost.Beast's parser reads the requests; the
// sockets are plain POSIX ones so that every descriptor is close-on-exec from its
// creation and every wait has its own time limit.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <map>
#include <set>
#include <memory>
#include <vector>
#include <system_error>

#include "base/log.h"
#include "base/panic.h"
#include "base/platform.h"
#include "base/text.h"

namespace app_lib::http {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using Clock = std::chrono::steady_clock;

struct HttpServer::Shared {
  Handler handler;
  ServerOptions options;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  std::condition_variable all_closed;
  std::set<int> open;  // sockets of the connections being served
  bool stopping = false;
  // The connection threads, by serial number; a thread that has finished its work puts
  // its number in `finished`, and the listener (or stop) joins it.
  std::map<std::uint64_t, std::thread> threads;
  std::vector<std::uint64_t> finished;
  std::uint64_t next_serial = 0;
  // Account lookups not in use. A connection takes one (or makes one) for the check of its
  // client's account and gives it back, so the checks run on the connections' own threads,
  // side by side, and each lookup's netlink socket is opened once, not per connection.
  std::vector<std::unique_ptr<base::PeerAccountLookup>> idle_lookups;

  std::unique_ptr<base::PeerAccountLookup> take_lookup() {
    {
      std::lock_guard lock(mutex);
      if (!idle_lookups.empty()) {
        auto lookup = std::move(idle_lookups.back());
        idle_lookups.pop_back();
        return lookup;
      }
    }
    return std::make_unique<base::PeerAccountLookup>();
  }
  void give_back(std::unique_ptr<base::PeerAccountLookup> lookup) {
    constexpr std::size_t kKept = 8;
    std::lock_guard lock(mutex);
    if (idle_lookups.size() < kKept) idle_lookups.push_back(std::move(lookup));
  }

  // Joins the threads that have finished. Called with `mutex` held; each of them has
  // nothing left to do but return.
  void join_finished() {
    for (const auto serial : finished) {
      auto it = threads.find(serial);
      if (it == threads.end()) continue;
      it->second.join();
      threads.erase(it);
    }
    finished.clear();
  }
};

namespace {

// How long stop waits for the connection threads to end.
constexpr auto kStopWait = std::chrono::milliseconds(900);
// Unread request body the server reads and discards to keep a connection alive.
constexpr std::size_t kDrainLimit = 1 << 20;
// How long a socket we close is read for what the client still sends, so that closing
// does not reset the connection before the client has read our answer.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);

std::string errno_text(int err) {
  return std::system_category().message(err);
}

const int kSendFlags = base::send_nosignal_flags();
int accept_cloexec(int listen_fd) { return base::accept_cloexec(listen_fd); }
int socket_cloexec() { return base::socket_cloexec_nonblock(AF_INET, SOCK_STREAM, 0); }
int pipe_cloexec(int fds[2]) { return base::pipe_cloexec(fds); }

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

bool has_body_status(int status) {
  return status >= 200 && status != 204 && status != 304;
}

bool safe_header_text(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Status line and header block. `length` is the Content-Length to declare, if any.
std::string response_head(const Response& r, std::optional<std::size_t> length, bool chunked,
                          bool keep_alive, int request_version) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(r.status)));
  out += "\r\n";
  for (const auto& h : r.headers) {
    if (h.name.empty() || !safe_header_text(h.name) || !safe_header_text(h.value)) continue;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (length) {
    out += "Content-Length: ";
    out += std::to_string(*length);
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (request_version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

std::string complete_response_bytes(const Response& r, bool keep_alive, int request_version,
                                    bool head) {
  const bool body = has_body_status(r.status);
  std::string out = response_head(r, body ? std::optional(r.body.size()) : std::nullopt, false,
                                  keep_alive, request_version);
  if (body && !head) out += r.body;
  return out;
}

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

// Sends a streamed body. The status and headers are held back until the first piece,
// flush() or finish(), and go out in the same system call (and packet) as what follows.
class ChunkSink final : public ChunkWriter {
 public:
  ChunkSink(int fd, bool chunked, std::string head)
      : fd_(fd), chunked_(chunked), head_(std::move(head)) {}
  bool write(std::string_view data) override {
    if (failed_) return false;
    if (data.empty()) return true;
    char size_line[24];
    char crlf[] = "\r\n";
    iovec pieces[4];
    std::size_t count = 0;
    pieces[count++] = {head_.data(), head_.size()};
    if (chunked_) {
      const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
      pieces[count++] = {size_line, static_cast<std::size_t>(n)};
    }
    pieces[count++] = {const_cast<char*>(data.data()), data.size()};
    if (chunked_) pieces[count++] = {crlf, 2};
    return sent(send_all(fd_, pieces, count));
  }
  bool write_last(std::string_view data) override {
    if (failed_) return false;
    if (!chunked_) return write(data);
    char size_line[24];
    char end[] = "\r\n0\r\n\r\n";
    iovec pieces[4];
    std::size_t count = 0;
    pieces[count++] = {head_.data(), head_.size()};
    if (!data.empty()) {
      const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
      pieces[count++] = {size_line, static_cast<std::size_t>(n)};
      pieces[count++] = {const_cast<char*>(data.data()), data.size()};
      pieces[count++] = {end, sizeof end - 1};
    } else {
      pieces[count++] = {end + 2, sizeof end - 3};  // "0\r\n\r\n" alone
    }
    ended_ = true;
    return sent(send_all(fd_, pieces, count));
  }
  bool flush() override {
    if (failed_) return false;
    if (head_.empty()) return true;
    return sent(send_all(fd_, head_));
  }
  // Ends the body: the last chunk for chunked encoding (with the head if still held).
  bool finish() {
    if (failed_) return false;
    if (ended_) return true;
    if (!chunked_) return flush();
    head_ += "0\r\n\r\n";
    return sent(send_all(fd_, head_));
  }
  bool failed() const { return failed_; }
  void abort() override { aborted_ = true; }
  bool aborted() const { return aborted_; }

 private:
  bool sent(bool ok) {
    head_.clear();
    failed_ = !ok;
    return ok;
  }

  int fd_;
  bool chunked_;
  std::string head_;  // status and headers not sent yet
  bool failed_ = false;
  bool aborted_ = false;
  bool ended_ = false;  // write_last sent the end of the body
};

enum class Fill { ok, closed, timeout, error };

// One accepted connection, served on its own thread until either side closes it.
class Connection final : public BodyReader, public ClientLink {
 public:
  // `refusal`: the connection is not served; its client gets 403 with this text.
  Connection(std::shared_ptr<HttpServer::Shared> shared, int fd, std::optional<std::string> refusal)
      : shared_(std::move(shared)), fd_(fd), refusal_(std::move(refusal)) {}

  ~Connection() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->open.erase(fd_);
    }
    ::close(fd_);
    shared_->all_closed.notify_all();
  }

  void serve() {
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_send_timeout(fd_, shared_->options.request_timeout);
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
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->stopping) return true;
    }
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
    const Fill f = fill(Clock::now() + shared_->options.body_idle_timeout);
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
    set_send_timeout(fd_, on ? shared_->options.request_timeout : std::chrono::milliseconds(0));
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
    const ServerOptions& options = shared_->options;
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
        .local_port = shared_->port,
        .client = this,
    };

    const bool head = request.method == "HEAD";
    Response response;
    try {
      response = shared_->handler(request);
    } catch (const std::exception& e) {
      base::log_warn(shared_->options.log_target, std::string("teskaron daemon: request failed: ") + e.what());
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
    ChunkSink sink(fd_, chunked, std::move(head_bytes));
    response.stream(sink);
    if (sink.aborted()) {
      sink.flush();  // the status at least, then the connection ends mid-body
      return false;
    }
    if (!sink.finish()) return false;
    if (!keep_alive) linger();
    return keep_alive;
  }

  std::shared_ptr<HttpServer::Shared> shared_;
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
  base::log_warn(options.log_target,
                 "teskaron daemon: refused a connection whose account could not be determined: " +
                     owner.detail);
  return options.unknown_account_error;
}

void listen_loop(const std::shared_ptr<HttpServer::Shared>& shared, int listen_fd, int wake_fd) {
  bool warned = false;
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = accept_cloexec(listen_fd);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (!warned)
          base::log_warn(shared->options.log_target, "teskaron daemon: cannot accept a connection: " + errno_text(errno));
        warned = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    bool admitted = false;
    {
      std::lock_guard lock(shared->mutex);
      shared->join_finished();
      if (!shared->stopping && shared->open.size() < shared->options.max_connections) {
        const std::uint64_t serial = shared->next_serial++;
        try {
          shared->threads.emplace(serial, std::thread([shared, fd, serial] {
            base::run_thread_body(shared->options.log_target, [&] {
              // The client's account is checked before a byte of its request is read.
              std::optional<std::string> refusal;
              if (shared->options.only_account) {
                auto lookup = shared->take_lookup();
                refusal = refusal_for(shared->options, *lookup, fd);
                shared->give_back(std::move(lookup));
              }
              Connection connection(shared, fd, std::move(refusal));
              connection.serve();
            });
            std::lock_guard done(shared->mutex);
            shared->finished.push_back(serial);
            shared->all_closed.notify_all();
          }));
          shared->open.insert(fd);
          admitted = true;
        } catch (const std::system_error&) {
        }
      }
    }
    if (!admitted) refuse_busy(fd);
  }
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<Shared> shared, int listen_fd, int wake_read, int wake_write,
                       std::uint16_t port)
    : shared_(std::move(shared)),
      listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      port_(port) {}

base::Result<std::shared_ptr<HttpServer>> HttpServer::start(Handler handler,
                                                            const ServerOptions& options) {
  const int fd = socket_cloexec();
  if (fd < 0) return base::fail(errno_text(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return base::fail(errno_text(err));
  }
  int wake[2];
  if (pipe_cloexec(wake) != 0) {
    const int err = errno;
    ::close(fd);
    return base::fail(errno_text(err));
  }

  if (options.only_account && !base::PeerAccountLookup::supported()) {
    base::log_warn(options.log_target,
                   "teskaron daemon: this system has no lookup of a connection's account; "
                   "the loopback port serves every account of this machine");
  }
  auto shared = std::make_shared<Shared>();
  shared->handler = std::move(handler);
  shared->options = options;
  shared->port = ntohs(addr.sin_port);
  std::shared_ptr<HttpServer> server(new HttpServer(shared, fd, wake[0], wake[1], shared->port));
  try {
    server->listener_ = std::thread([shared, fd, wake_fd = wake[0]] {
      base::run_thread_body(shared->options.log_target, [&] { listen_loop(shared, fd, wake_fd); });
    });
  } catch (const std::system_error&) {
    return base::fail("failed to spawn thread");
  }
  return server;
}

HttpServer::~HttpServer() {
  stop();
}

std::size_t HttpServer::open_connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->open.size();
}

void HttpServer::stop() {
  if (!listener_.joinable()) return;
  const char byte = 1;
  while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
  listener_.join();
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);

  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  // Every connection thread is woken: a waiting one sees its socket end, and a relay
  // watching its client gives up its upstream transfer.
  for (const int fd : shared_->open) ::shutdown(fd, SHUT_RDWR);
  shared_->all_closed.wait_for(lock, kStopWait,
                               [&] { return shared_->finished.size() == shared_->threads.size(); });
  shared_->join_finished();
  if (!shared_->threads.empty()) {
    // A handler that does not return (it waits on something no stop reaches) is left to
    // end with the process; it holds the shared state, not the server.
    base::log_warn(shared_->options.log_target,
                   "teskaron daemon: " + std::to_string(shared_->threads.size()) +
                       " request(s) still running at stop");
    for (auto& [serial, thread] : shared_->threads) thread.detach();
    shared_->threads.clear();
  }
}

}  // namespace app_lib::http
