// The connections of the loopback server: the state machine of each on its event loop,
// which reads a request (request_input.h) and answers it there, relays an upstream answer
// as it arrives (relayed_answer.h), or lends the connection to a worker
// (blocking_exchange.h).
#include "http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

#include "base/log.h"
#include "base/platform.h"
#include "base/text.h"
#include "http/blocking_exchange.h"
#include "http/lazy_deadline.h"
#include "http/relayed_answer.h"
#include "http/request_input.h"
#include "http/response_writer.h"
#include "http/socket_io.h"
#include "http/upstream.h"

namespace app_lib::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::beast::error_code;
using Clock = std::chrono::steady_clock;

namespace {

using namespace detail;

const int kSendFlags = base::send_nosignal_flags();

// What one receive of a connection takes at most (a request's head and a small body).
constexpr std::size_t kReceiveSize = 4096;
// Unparsed input a connection reads ahead at most before the parser takes it: a client
// that sends faster than we parse fills its socket buffer, not our memory.
constexpr std::size_t kReadAhead = 256 * 1024;
}  // namespace

// One accepted connection, a state machine on its loop's thread.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Loop& loop, int fd)
      : loop_(loop), core_(loop.core), socket_(loop.io), deadline_(loop.io, Due::nothing), fd_(fd) {
    boost::system::error_code ec;
    socket_.assign(asio::ip::tcp::v4(), fd, ec);
  }
  ~Connection() {
    if (!closed_) ended();
  }

  void start() {
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The client's account was checked as it was accepted.
    next_request();
  }

  // Closes the socket at once (an answer in progress is cut short; a relayed transfer is
  // aborted). Not for a connection lent to a worker.
  void close() {
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::closed;
    ++gen_;
    relayed_.abort();
    boost::system::error_code ec;
    deadline_.cancel();
    socket_.close(ec);
    ended();
    auto self = shared_from_this();  // the map's reference may be the last
    loop_.connections.erase(this);
  }

  bool lent() const { return phase_ == Phase::worker; }
  bool closed() const { return closed_; }

 private:
  // Counted out of the open connections, and the program told (see on_connection_ended).
  void ended() {
    core_.open.fetch_sub(1);
    if (core_.options.on_connection_ended) core_.options.on_connection_ended();
  }

  enum class Phase { idle, head, body, answer, relay, worker, linger, closed };
  // What is due at the connection's deadline: its time limit, or a look at its client.
  enum class Due { nothing, timeout, first_look, look };

  // ---- reading ----

  void next_request() {
    in_.compact();
    if (out_.capacity() > kKeptInput) std::string().swap(out_);
    if (RelayedBytes& relayed = relayed_.bytes(); relayed.body.capacity() > kKeptInput) {
      relayed.body = boost::beast::flat_buffer();
    }
    // The parser in the room of the last one, the fields in the room of the last request's
    // while that room is small: a connection that waits holds little.
    HttpHeaders kept = std::move(request_.headers);
    if (detail::field_room(kept) > kKeptInput) kept = HttpHeaders();
    in_.parser.emplace(std::move(kept));
    in_.parser->header_limit(core_.options.max_header_bytes);
    in_.parser->body_limit(boost::none);
    request_ = Request{};
    body_error_.reset();
    blocks_ = false;
    if (core_.stopping.load()) return close();
    if (in_.unread() == 0) {
      phase_ = Phase::idle;
      set_deadline(Clock::now() + core_.options.idle_timeout, Due::timeout);
      // The next request is read once the loop has gone through what is ready now: a
      // client sends it only once it has our answer, so a read started at once would
      // mostly find nothing yet, a system call for nothing.
      asio::post(loop_.io, [self = shared_from_this(), gen = gen_] {
        if (gen == self->gen_ && !self->closed_ && self->phase_ == Phase::idle) self->await_readable();
      });
      return;
    }
    begin_head();
  }

  void begin_head() {
    phase_ = Phase::head;
    head_deadline_ = Clock::now() + core_.options.request_timeout;
    parse_head();
  }

  // Waits for the socket to be readable for at most `limit`, then on_input.
  void await_input(std::chrono::milliseconds limit) {
    set_deadline(Clock::now() + limit, Due::timeout);
    await_readable();
  }
  void await_input_until(Clock::time_point deadline) {
    set_deadline(deadline, Due::timeout);
    await_readable();
  }

  // Reads the client with a receive the loop starts at once when the socket may hold more
  // (otherwise it only queues it): waiting for readiness instead would re-arm the socket
  // with the system (one call per request). The receive lands in the connection's own
  // buffer, which outlives any pending receive (the handler holds the connection); a
  // receive whose wait no longer counts is dropped with what it read, which only happens
  // on the way to the close.
  void await_readable() {
    if (!receive_buffer_) receive_buffer_ = std::make_unique_for_overwrite<char[]>(kReceiveSize);
    socket_.async_receive(asio::buffer(receive_buffer_.get(), kReceiveSize),
                          [self = shared_from_this(), gen = gen_](const boost::system::error_code& ec,
                                                                  std::size_t n) {
                            if (gen != self->gen_ || self->closed_) return;
                            self->received(ec, n);
                          });
  }

  void received(const boost::system::error_code& ec, std::size_t n) {
    if (ec == asio::error::eof) return on_input(Fill::closed);
    if (ec) return on_input(Fill::error);
    if (!take(receive_buffer_.get(), n)) return;
    // A full buffer: what else is there already (a large body) is read in larger pieces,
    // up to what the parser may take next.
    for (bool more = n == kReceiveSize; more && in_.unread() < kReadAhead;) {
      const ssize_t got = ::recv(fd_, loop_.buffer, sizeof loop_.buffer, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // nothing more now; the next receive finds a close or an error
      if (!take(loop_.buffer, static_cast<std::size_t>(got))) return;
      more = static_cast<std::size_t>(got) == sizeof loop_.buffer;
    }
    if (phase_ == Phase::linger) return await_readable();
    on_input(Fill::ok);
  }

  // Keeps bytes read from the client (discards them while lingering). False when the
  // connection closed on them.
  bool take(const char* bytes, std::size_t n) {
    if (phase_ != Phase::linger) {
      in_.bytes.append(bytes, n);
      return true;
    }
    linger_budget_ -= std::min(linger_budget_, n);
    if (linger_budget_ > 0) return true;
    close();
    return false;
  }

  void on_input(Fill f) {
    switch (phase_) {
      case Phase::idle:
        if (f != Fill::ok) return close();
        return begin_head();
      case Phase::head:
        if (f != Fill::ok) return close();
        return parse_head();
      case Phase::body:
        if (f != Fill::ok) {
          body_error_ = body_failure(f);
          return body_complete();
        }
        return parse_body();
      case Phase::linger:
        return close();
      default:
        return;
    }
  }

  void parse_head() {
    RequestParser& parser = *in_.parser;
    while (!parser.is_header_done()) {
      error_code ec;
      if (in_.unread() > 0) {
        in_.pos += parser.put(asio::const_buffer(in_.bytes.data() + in_.pos, in_.unread()), ec);
      } else {
        ec = bhttp::error::need_more;
      }
      if (!ec) continue;
      if (ec == bhttp::error::need_more) return await_input_until(head_deadline_);
      keep_alive_ = false;
      if (ec == bhttp::error::header_limit) {
        return answer(json_response(431, base::Json{{"error", "request header too large"}}), 11, false);
      }
      return answer(json_response(400, base::Json{{"error", "bad request"}}), 11, false);
    }
    clear_deadline();
    request_ = Request{.method = std::move(parser.method),
                       .target = std::move(parser.target),
                       .headers = std::move(parser.headers),
                       .body = nullptr,
                       .local_port = core_.port};
    const bool head = request_.method == "HEAD";
    // A coding after "chunked", or none of it: where the body ends is unknown, and its
    // bytes must not be taken for a next request.
    if (!parser.chunked() && find_header(request_.headers, "Transfer-Encoding")) {
      keep_alive_ = false;
      return answer(json_response(400, base::Json{{"error", "bad request"}}), 11, false);
    }
    HeadDecision decision;
    if (core_.head_rule) {
      try {
        decision = core_.head_rule(request_);
      } catch (const std::exception& e) {
        return answer_failed(e.what());
      }
    }
    if (decision.answer) {
      // Not a byte of the body is read: a connection with one to follow ends.
      keep_alive_ = parser.keep_alive() && parser.is_done();
      return answer(*decision.answer, parser.version, head);
    }
    if (const auto length = parser.content_length(); length && *length > decision.body_limit) {
      return too_large(parser.version, head);
    }
    if (decision.body_limit != UINT64_MAX) parser.body_limit(decision.body_limit);
    parser.body_room = decision.body_limit;
    blocks_ = decision.blocks;
    body_deadline_ = Clock::now() + core_.options.body_timeout;
    expect_continue_ = false;
    if (auto expect = find_header(request_.headers, "Expect"); expect && base::iequals(*expect, "100-continue")) {
      expect_continue_ = parser.version >= 11;
    }
    if (expect_continue_ && !parser.is_done()) {
      // Small enough for any socket buffer; a client that cannot take it is gone.
      if (!send_all(fd_, "HTTP/1.1 100 Continue\r\n\r\n", MSG_DONTWAIT)) return close();
    }
    phase_ = Phase::body;
    parse_body();
  }

  void parse_body() {
    RequestParser& parser = *in_.parser;
    while (!parser.is_done()) {
      if (in_.unread() == 0) return await_body();
      error_code ec;
      in_.pos += parser.put(asio::const_buffer(in_.bytes.data() + in_.pos, in_.unread()), ec);
      if (ec == bhttp::error::need_more) return await_body();
      if (ec == bhttp::error::body_limit) return too_large(parser.version, request_.method == "HEAD");
      if (ec) {
        body_error_ = "malformed request body: " + ec.message();
        break;
      }
    }
    body_complete();
  }

  // Waits for more of the body: for the next bytes at most body_idle_timeout, for the whole
  // of it until its deadline. What was parsed already is dropped from the input.
  void await_body() {
    in_.compact();
    await_input_until(std::min(Clock::now() + core_.options.body_idle_timeout, body_deadline_));
  }

  // A body past the route's limit: answered without the handler, and the connection
  // closed (what follows is the rest of that body).
  void too_large(int version, bool head) {
    keep_alive_ = false;
    in_.parser->body = std::string();
    answer(json_response(413, base::Json{{"error", "request body too large"}}), version, head);
  }

  // The whole body is here (or its error): the handler answers on the loop, or on a worker
  // when it may block.
  void body_complete() {
    clear_deadline();
    RequestParser& parser = *in_.parser;
    if (blocks_) return lend(std::move(body_error_));
    StringBodyReader body(std::move(parser.body), body_error_);
    parser.body.clear();
    request_.body = &body;
    Response response;
    try {
      response = core_.handler(request_);
    } catch (const std::exception& e) {
      return answer_failed(e.what());
    }
    request_.body = nullptr;
    keep_alive_ = parser.keep_alive() && !body_error_ && parser.is_done();
    const bool head = request_.method == "HEAD";
    if (response.relay) return relay(std::move(response.relay), parser.version, head);
    answer(response, parser.version, head);
  }

  // ---- answering ----

  // Sends a complete answer, then the next request or the close.
  void answer(const Response& response, int version, bool head) {
    phase_ = Phase::answer;
    out_ = complete_response_bytes(response, keep_alive_, version, head);
    out_pos_ = 0;
    set_deadline(Clock::now() + core_.options.request_timeout, Due::timeout);
    write_out([](Connection& c) {
      c.clear_deadline();
      c.after_answer();
    });
  }

  // The head rule or the handler failed (`why`): 500, and the connection closes.
  void answer_failed(std::string_view why) {
    keep_alive_ = false;
    answer(failed_request(why), 11, false);
  }

  void after_answer() {
    if (keep_alive_) return next_request();
    linger_then_close();
  }

  // Sends what is still to go of out_ and then of the relayed answer's bytes (its body and
  // the framing after it), in that order and without blocking: what the socket does not
  // take now is sent when it is writable again. Then `done`.
  void write_out(void (*done)(Connection&)) {
    RelayedBytes& relayed = relayed_.bytes();
    for (;;) {
      iovec pieces[3];
      std::size_t count = 0;
      const std::string_view body = relayed.body_view();
      for (auto [bytes, pos] : {std::pair{std::string_view(out_), out_pos_}, std::pair{body, relayed.body_pos},
                                std::pair{std::string_view(relayed.tail), relayed.tail_pos}}) {
        if (pos < bytes.size()) pieces[count++] = {const_cast<char*>(bytes.data()) + pos, bytes.size() - pos};
      }
      if (count == 0) break;
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = count;
      const ssize_t n = ::sendmsg(fd_, &message, kSendFlags | MSG_DONTWAIT);
      if (n > 0) {
        std::size_t sent = static_cast<std::size_t>(n);
        for (auto [bytes, pos] :
             {std::pair{std::string_view(out_), &out_pos_}, std::pair{body, &relayed.body_pos},
              std::pair{std::string_view(relayed.tail), &relayed.tail_pos}}) {
          const std::size_t step = std::min(sent, bytes.size() - *pos);
          *pos += step;
          sent -= step;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        writing_ = true;
        await_socket(asio::socket_base::wait_write, [done](Connection& c, const boost::system::error_code& ec) {
          c.writing_ = false;
          if (ec) return c.close();
          c.write_out(done);
        });
        return;
      }
      return close();  // the client is gone
    }
    // Their buffers serve the rest of this answer.
    out_.clear();
    out_pos_ = 0;
    relayed.clear();
    done(*this);
  }

  // Whether everything given to write_out has been sent.
  bool all_sent() const { return !writing_ && out_pos_ >= out_.size() && relayed_.bytes().all_sent(); }

  void linger_then_close() {
    phase_ = Phase::linger;
    ::shutdown(fd_, SHUT_WR);
    linger_budget_ = kDrainLimit;
    await_input(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  }

  // ---- a worker's turn ----

  // Lends the socket to a worker thread, which serves the request with blocking calls
  // and gives it back. Past the bound of workers the request is answered busy at once.
  void lend(std::optional<std::string> body_error) {
    clear_deadline();
    if (core_.lent_count.fetch_add(1) >= core_.options.max_workers) {
      core_.lent_count.fetch_sub(1);
      return refuse_busy_here();
    }
    phase_ = Phase::worker;
    ++gen_;  // nothing of the loop's waits applies any more
    {
      std::lock_guard lock(core_.mutex);
      if (core_.stopping.load()) {
        core_.lent_count.fetch_sub(1);
        phase_ = Phase::head;
        return close();
      }
      core_.lent.insert(fd_);
    }
    set_blocking(fd_, true);
    auto work = [self = shared_from_this(), body_error = std::move(body_error)]() mutable {
      const bool keep = serve_blocking(self->core_, self->fd_, self->in_, std::move(body_error), self->request_);
      give_back(std::move(self), keep);  // the worker keeps no reference
    };
    if (!core_.workers.spawn("http request", work)) {
      {
        std::lock_guard lock(core_.mutex);
        core_.lent.erase(fd_);
      }
      core_.lent_count.fetch_sub(1);
      set_blocking(fd_, false);
      phase_ = Phase::head;
      refuse_busy_here();
    }
  }

  // On the worker, when it is done with the socket.
  static void give_back(std::shared_ptr<Connection> self, bool keep_alive) {
    {
      std::lock_guard lock(self->core_.mutex);
      self->core_.lent.erase(self->fd_);
    }
    self->core_.lent_count.fetch_sub(1);
    set_blocking(self->fd_, false);
    asio::io_context& io = self->loop_.io;
    asio::post(io, [self = std::move(self), keep_alive] {
      self->phase_ = Phase::head;
      if (!keep_alive) return self->close();  // the worker lingered already
      self->next_request();
    });
  }

  void refuse_busy_here() {
    keep_alive_ = false;
    phase_ = Phase::head;
    answer(json_response(503, base::Json{{"error", "busy"}}), 11, false);
  }

  // ---- relaying (relayed_answer.h) ----

  void relay(std::shared_ptr<const Relay> relay, int version, bool head) {
    phase_ = Phase::relay;
    relayed_.start(*this, *loop_.engine, std::move(relay), version, head);
  }

  // What the relayed answer uses of its connection besides its writer (write_out,
  // all_sent), its ends (answer, after_answer, close), its waits and its deadline.
  friend class RelayedAnswer<Connection>;
  bool relaying() const { return phase_ == Phase::relay; }
  RelayedAnswer<Connection>& relayed() { return relayed_; }
  int fd() const { return fd_; }
  std::string& out() { return out_; }
  bool& keep_alive() { return keep_alive_; }
  bool writing() const { return writing_; }

  // ---- waiting ----

  // Waits until the socket is ready for `what`, then `then(*this, error)`, unless the
  // connection has closed or its waits stopped counting by then.
  template <class Then>
  void await_socket(asio::socket_base::wait_type what, Then then) {
    socket_.async_wait(what, [self = shared_from_this(), gen = gen_, then](const boost::system::error_code& ec) {
      if (gen != self->gen_ || self->closed_) return;
      then(*self, ec);
    });
  }

  // The waits pending stop counting (and the socket's end at once).
  void cancel_waits() {
    ++gen_;
    boost::system::error_code ec;
    socket_.cancel(ec);
  }

  // ---- timing ----

  // A connection has one deadline at a time, and what is due then (lazy_deadline.h).
  void set_deadline(Clock::time_point at, Due what) { deadline_.set(*this, at, what); }
  void clear_deadline() { deadline_.clear(); }

  template <class>
  friend class detail::LazyDeadline;
  void deadline_due(Due due) {
    switch (due) {
      case Due::timeout:
        return on_timeout();
      case Due::first_look:
        if (phase_ == Phase::relay) relayed_.first_look(*this);
        return;
      case Due::look:
        if (phase_ == Phase::relay) relayed_.look_at_client(*this);
        return;
      case Due::nothing:
        return;
    }
  }

  void on_timeout() {
    cancel_waits();  // the pending wait no longer counts
    switch (phase_) {
      case Phase::body:
        body_error_ = body_failure(Fill::timeout);
        return body_complete();
      case Phase::idle:
      case Phase::head:
      case Phase::answer:
      case Phase::linger:
        return close();
      default:
        return;
    }
  }

  Loop& loop_;
  ServerCore& core_;
  asio::ip::tcp::socket socket_;
  detail::LazyDeadline<Due> deadline_;
  const int fd_;
  Phase phase_ = Phase::idle;
  bool closed_ = false;
  unsigned gen_ = 0;  // bumped when pending waits stop counting
  Input in_;
  Request request_;
  std::optional<std::string> body_error_;
  bool expect_continue_ = false;
  bool keep_alive_ = true;
  bool blocks_ = false;  // the request's handler runs on a worker
  Clock::time_point head_deadline_;
  Clock::time_point body_deadline_;
  std::string out_;
  std::size_t out_pos_ = 0;
  bool writing_ = false;
  std::size_t linger_budget_ = 0;
  std::unique_ptr<char[]> receive_buffer_;  // kReceiveSize, from the first read on
  // The relay in progress, and the bytes of its answer sent after out_.
  RelayedAnswer<Connection> relayed_;
};

// ---- Loop ----

Loop::Loop(ServerCore& c) : core(c), engine(std::make_unique<UpstreamEngine>(io)) {}

Loop::~Loop() {
  close_all();
  connections.clear();
  engine.reset();
}

void Loop::adopt(int fd) {
  auto connection = std::make_shared<Connection>(*this, fd);
  connections.emplace(connection.get(), connection);
  connection->start();
}

void Loop::close_all() {
  std::vector<std::shared_ptr<Connection>> open;
  for (auto& [raw, c] : connections) {
    if (!c->lent()) open.push_back(c);
  }
  for (auto& c : open) c->close();
}

// ---- free functions ----

void refuse_busy(int fd) {
  static const std::string bytes =
      complete_response_bytes(json_response(503, base::Json{{"error", "busy"}}), false, 11, false);
  refuse_now(fd, bytes);
}

void refuse_now(int fd, std::string_view bytes) {
  (void)send_all(fd, bytes, MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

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
