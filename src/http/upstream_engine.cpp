// The relay's upstream transfers on the loop: a request written in one piece, the answer
// read with Beast's parser straight from the socket, the connection kept for the next
// transfer to the same upstream with the same credential when the answer allows it.
#include "http/upstream_engine.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/platform.h"
#include "base/text.h"
#include "http/field_room.h"
#include "http/keep_alive_pool.h"
#include "http/http_message.h"
#include "http/connect.h"
#include "http/transport_detail.h"

namespace app_lib::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using namespace std::string_view_literals;

namespace {

// Body bytes held for an owner that waits for its client before the transfer stops
// reading, and for one that could send them now (a fast answer then moves in large
// writes). The larger stays within a core's second-level cache: a write of bytes read
// just before copies them from there, and 1 MiB writes relayed a 256 MiB answer more
// slowly than 512 KiB ones.
constexpr std::size_t kPassOnSize = 256 * 1024;
constexpr std::size_t kReadyHold = 512 * 1024;
// The most read from a socket at a time for the parser (a head, a chunked body or one
// that ends with the connection), and how much short of it a read may stop and still
// count as one that filled its room.
constexpr std::size_t kParseRead = 64 * 1024;
constexpr std::size_t kReadSlack = 512;
// The most bytes of a body of known length read at a time, past the parser.
constexpr std::size_t kRawRead = 256 * 1024;
// Bytes read at a time until the head has come.
constexpr std::size_t kHeadRead = 16 * 1024;
// The most bytes of an answer's head.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
// The most bytes of a chunk's size line with its extensions, and of the trailer section
// after the last chunk: past them the answer is broken (an upstream that never ends a
// line must not grow the buffer without end).
constexpr std::size_t kChunkLineLimit = 4 * 1024;
constexpr std::size_t kTrailerLimit = 64 * 1024;
const int kSendFlags = base::send_nosignal_flags() | MSG_DONTWAIT;
// Request buffers kept for reuse, and the largest kept.
constexpr std::size_t kSpareRequests = 64;
constexpr std::size_t kSpareRequestSize = 16 * 1024;
// The most memory the kept fields of one answer may hold.
constexpr std::size_t kSpareFieldsSize = 4096;
// Idle connections kept per upstream, and for how long at most.
constexpr std::size_t kIdlePerUpstream = 64;
constexpr auto kIdleLimit = std::chrono::seconds(50);

// The bytes a header name may hold, by value.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> table{};
  const std::string_view separators = "\"(),/:;<=>?@[\\]{}";
  for (int c = 0x21; c < 0x7F; ++c) {
    table[c] = separators.find(static_cast<char>(c)) == std::string_view::npos;
  }
  return table;
}();

// How much a read for the parser asks for: what the buffer has room for without growing,
// within bounds.
std::size_t parse_room(const beast::flat_buffer& buffer) {
  return std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 512, kParseRead);
}

bool is_token_char(unsigned char c) {
  return kTokenChars[c];
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// The error a failed read of the answer's head reports, when nothing of it arrived on a
// connection that had already carried a transfer: the upstream closed it meanwhile, and
// the request is worth sending once more on a new one.
bool closed_before_answer(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// Methods whose request sent twice does what it does once: only such a request goes once
// more when the upstream may have received it. An MCP call (a POST) is not one of them.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

// Statuses that end an exchange and can be passed on to a client: 101 hands the connection
// to another protocol, and what lies outside 100-599 is no HTTP status.
bool relayable_status(int status) {
  return status >= 100 && status <= 599 && status != 101;
}

using Fields = decltype(UpstreamHead::headers);

// Reads an upstream's answer: its status and fields straight into the head handed to the
// owner, its body bytes into the room the reader gives (as Beast's buffer_body would,
// without keeping a copy of the fields in between).
class AnswerParser final : public bhttp::basic_parser<false> {
 public:
  // `kept`: the fields of an earlier answer, whose room this one's are written into.
  explicit AnswerParser(Fields kept = {}) {
    head.headers = std::move(kept);
    if (head.headers.capacity() == 0) head.headers.reserve(8);  // a usual answer's, in one allocation
  }

  UpstreamHead head;
  // Where body bytes go next, and the room left there.
  char* body_data = nullptr;
  std::size_t body_room = 0;

 private:
  using sv = beast::string_view;
  void on_request_impl(bhttp::verb, sv, sv, int, error_code&) override {}
  void on_response_impl(int code, sv, int, error_code&) override { head.status = code; }
  void on_field_impl(bhttp::field, sv name, sv value, error_code&) override {
    detail::put_field(head.headers, fields_, {name.data(), name.size()}, {value.data(), value.size()});
  }
  void on_header_impl(error_code&) override { head.headers.resize(fields_); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(sv bytes, error_code& ec) override { return take(bytes, ec); }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, sv bytes, error_code& ec) override {
    return take(bytes, ec);
  }
  void on_finish_impl(error_code&) override {}

  // What fits; the parser stops with need_buffer when not all of it did.
  std::size_t take(sv bytes, error_code& ec) {
    const std::size_t n = body_data == nullptr ? 0 : std::min(bytes.size(), body_room);
    if (n > 0) std::memcpy(body_data, bytes.data(), n);
    body_data += n;
    body_room -= n;
    if (n < bytes.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  std::size_t fields_ = 0;  // of head.headers, this answer's
};

}  // namespace

// One connection to an upstream, directly or through a proxy's tunnel.
struct UpstreamEngine::Conn {
  Conn(asio::io_context& io, std::string to, std::string with)
      : upstream(std::move(to)), credential(std::move(with)), plain(std::in_place, io) {}

  tcp::socket& lowest() { return tls ? tls->next_layer() : *plain; }
  template <class F>
  void with_stream(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(*plain);
    }
  }
  void close() {
    error_code ignored;
    lowest().close(ignored);
  }
  // As it is kept: the buffer lets go of what a large answer grew.
  void kept() {
    buffer.clear();
    if (buffer.capacity() > kHeadRead) buffer.shrink_to_fit();
  }
  // Whether nothing waits on the connection: no byte (of an upstream that sent more than
  // its answer, then or a moment later, which must never be taken for the next answer) and
  // no close. Asked before a connection is kept (where a short last read has told already)
  // and again when it is taken for a transfer.
  bool quiet() {
    if (tls && ::SSL_pending(tls->native_handle()) > 0) return false;
    if (drained) return true;
    char byte;
    const ssize_t n = ::recv(lowest().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  std::string upstream;    // the upstream (and proxy) it reaches
  std::string credential;  // the Authorization of every request it carries
  std::optional<tcp::socket> plain;
  std::shared_ptr<TlsTrust::Loaded> trust;  // outlives `tls`
  std::optional<ssl::stream<tcp::socket>> tls;
  // What a pending read works on: the connection outlives it, as every handler of an
  // operation on the connection holds the connection.
  beast::flat_buffer buffer;
  std::optional<AnswerParser> parser;
  std::string out;      // a request being written (see TransferSteps::send)
  bool reused = false;  // carried a transfer before this one
  // The last read got less than it asked for: the socket held nothing more at that moment
  // (said of plain sockets only: a read through TLS does not tell what the socket holds).
  // A connection kept right after such a read needs no look at its socket; one taken again
  // later always gets one.
  bool drained = false;
  void read_short(std::size_t got, std::size_t asked) { drained = !tls && got < asked; }
  std::chrono::steady_clock::time_point idle_since;
};

struct UpstreamEngine::Impl {
  explicit Impl(asio::io_context& context) : io(context), idle(context, kIdlePerUpstream, kIdleLimit) {}

  ~Impl() { *alive = false; }

  std::shared_ptr<TlsTrust> trust_for(const std::string& ca_file) {
    auto& t = trusts[ca_file];
    if (!t) t = std::make_shared<TlsTrust>(ca_file);
    return t;
  }

  // The news of the transfers, to their owners. During a completion handler the news
  // waits for its end (`in_io`); otherwise it goes from the loop's queue.
  void deliver() {
    delivery_posted = false;
    while (!news.empty()) {
      // The list's room is kept from one delivery to the next (a nested delivery, from a
      // notification, just finds none to reuse).
      std::vector<std::weak_ptr<AsyncTransfer>> now = std::exchange(news, std::move(spare_news));
      for (auto& weak : now) {
        auto t = weak.lock();
        if (!t) continue;
        t->queued_ = false;
        if (t->notify_) t->notify_();
      }
      now.clear();
      if (spare_news.capacity() < now.capacity()) spare_news = std::move(now);
    }
  }

  asio::io_context& io;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  detail::KeepAlivePool<Conn> idle;  // the kept connections
  std::unordered_map<std::string, std::shared_ptr<TlsTrust>> trusts;  // by CA file
  // An upstream address taken apart, with its proxy, shared by the transfers to it.
  struct Target {
    std::string url;
    std::string ca_file;
    WebSocketUrl where;
    std::optional<ProxyTarget> proxy;
    std::string key;  // the connections that may carry it: upstream, proxy and CA file
    std::string after_method;  // the rest of the request line, and the Host field
  };
  // The last one: the relay sends every request to the same upstream, and the process's
  // proxy settings do not change while it runs.
  std::shared_ptr<const Target> last;
  std::vector<std::weak_ptr<AsyncTransfer>> news;
  std::vector<std::weak_ptr<AsyncTransfer>> spare_news;  // empty; room for the next news
  // Room for requests, kept from transfers that ended for the next ones.
  std::vector<std::string> spare_requests;
  std::string take_spare() {
    if (spare_requests.empty()) return {};
    std::string room = std::move(spare_requests.back());
    spare_requests.pop_back();
    room.clear();
    return room;
  }
  void give_spare(std::string room) {
    if (spare_requests.size() < kSpareRequests && room.capacity() <= kSpareRequestSize) {
      spare_requests.push_back(std::move(room));
    }
  }
  // Room for answers' fields, kept from transfers that ended for the next ones.
  std::vector<Fields> spare_fields;
  Fields take_spare_fields() {
    if (spare_fields.empty()) return {};
    Fields room = std::move(spare_fields.back());
    spare_fields.pop_back();
    return room;
  }
  void give_spare_fields(Fields room) {
    if (spare_fields.size() < kSpareRequests && detail::field_room(room) <= kSpareFieldsSize) {
      spare_fields.push_back(std::move(room));
    }
  }
  bool in_io = false;
  bool delivery_posted = false;
};

// ---- one exchange ----

struct AsyncTransfer::Io {
  Io(asio::io_context& io, std::shared_ptr<bool> engine_alive)
      : context(io), alive(std::move(engine_alive)) {}

  asio::io_context& context;
  std::shared_ptr<bool> alive;  // the engine's
  std::shared_ptr<const UpstreamEngine::Impl::Target> target;
  std::string out;  // the request, head and body
  bool head_request = false;
  bool idempotent = false;  // may go twice (see retry_on_new_connection)
  bool sent_any = false;    // a byte of the request went out on the connection
  std::shared_ptr<TlsTrust> trust;
  std::shared_ptr<UpstreamEngine::Conn> conn;
  std::unique_ptr<tcp::resolver> resolver;
  // Made when needed: most transfers take a kept connection and have no time limit.
  std::optional<asio::steady_timer> connect_timer;
  std::optional<asio::steady_timer> total_timer;
  asio::steady_timer& timer(std::optional<asio::steady_timer>& t) {
    if (!t) t.emplace(context);
    return *t;
  }
  void connected() {
    if (connect_timer) connect_timer->cancel();
  }
  bool reading = false;
  bool retried = false;
  // Body bytes still to come of an answer of known length. Once the head is in, these are
  // read straight from the socket in large reads: the parser would take them 64 KiB at a
  // time and copy each once more.
  std::uint64_t raw_left = 0;
  bool raw = false;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};

  void stop() {
    connected();
    if (total_timer) total_timer->cancel();
    if (resolver) resolver->cancel();
    if (conn) {
      conn->close();
      conn.reset();
    }
  }
};

namespace {

// Runs a completion handler of `t` when the transfer is still wanted: the news it makes
// reaches the owners at the handler's end.
template <class Fn>
auto on_transfer(const std::shared_ptr<AsyncTransfer>& t, std::shared_ptr<bool> alive, Fn fn) {
  return [weak = std::weak_ptr<AsyncTransfer>(t), alive = std::move(alive), fn = std::move(fn)](auto&&... args) mutable {
    if (!*alive) return;
    auto self = weak.lock();
    if (!self) return;
    fn(*self, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace

// The steps of a transfer, each run on the loop.
class TransferSteps {
 public:
  using Conn = UpstreamEngine::Conn;

  // `credential`: the request's Authorization (empty without one), which chooses the
  // kept connections it may take.
  static void begin(AsyncTransfer& t, const std::string& credential);
  static void read_body(AsyncTransfer& t);
  // Hands what arrived to the owner now, before the next read starts (after the head, and
  // in a body of known length): that read's first attempt is a system call that usually
  // finds nothing yet.
  static void deliver_before_reading(AsyncTransfer& t) {
    if (t.queued_) impl(t).deliver();
  }

 private:
  static UpstreamEngine::Impl& impl(AsyncTransfer& t) { return *t.engine_->impl_; }
  struct Scope {  // news waits for the end of a completion handler
    explicit Scope(AsyncTransfer& t) : engine(impl(t)) { engine.in_io = true; }
    ~Scope() {
      engine.in_io = false;
      engine.deliver();
    }
    UpstreamEngine::Impl& engine;
  };
  template <class Fn>
  static auto handler(AsyncTransfer& t, Fn fn) {
    return on_transfer(t.shared_from_this(), t.io_->alive, [fn = std::move(fn)](AsyncTransfer& self, auto&&... args) mutable {
      if (self.done_) return;
      Scope scope(self);
      fn(self, std::forward<decltype(args)>(args)...);
    });
  }

  static void obtain(AsyncTransfer& t, const std::string& credential);
  static void open(AsyncTransfer& t, std::string credential);
  static void send(AsyncTransfer& t);
  static void sent_request(AsyncTransfer& t, error_code ec);
  enum class Retry { sent_again, no, may_have_arrived };
  static Retry retry_on_new_connection(AsyncTransfer& t, error_code ec);
  static void read_head(AsyncTransfer& t);
  static void parse_head(AsyncTransfer& t);
  static void head_failed(AsyncTransfer& t, error_code ec);
  static void head_read(AsyncTransfer& t);
  // Parses the body bytes already read with the head; false when the transfer failed.
  static bool take_buffered(AsyncTransfer& t);
  static bool more_waiting(AsyncTransfer::Io& io, std::size_t last_read, std::size_t asked);
  static void read_raw(AsyncTransfer& t, std::size_t room);
  // Where a read of at most `size` body bytes goes: the held body's room.
  static char* read_into(AsyncTransfer& t, std::size_t size);
  // Once that read has ended: adds the `n` bytes it got to the held body.
  static void read_ended(AsyncTransfer& t, std::size_t n);
  // False (and the transfer failed) when a chunk's framing held in the buffer is past its
  // bound.
  static bool framing_within_bounds(AsyncTransfer& t);
  static void complete(AsyncTransfer& t);
};

void TransferSteps::begin(AsyncTransfer& t, const std::string& credential) {
  AsyncTransfer::Io& io = *t.io_;
  if (io.total_timeout.count() > 0) {
    io.timer(io.total_timer).expires_after(io.total_timeout);
    io.total_timer->async_wait(handler(t, [](AsyncTransfer& self, error_code ec) {
      if (ec) return;
      self.fail("Operation timed out after " + std::to_string(self.io_->total_timeout.count()) + " milliseconds");
    }));
  }
  obtain(t, credential);
}

void TransferSteps::obtain(AsyncTransfer& t, const std::string& credential) {
  AsyncTransfer::Io& io = *t.io_;
  if (auto kept = impl(t).idle.take(io.target->key, credential)) {
    io.conn = std::move(kept);
    return send(t);
  }
  open(t, credential);
}

void TransferSteps::open(AsyncTransfer& t, std::string credential) {
  AsyncTransfer::Io& io = *t.io_;
  io.conn = std::make_shared<Conn>(impl(t).io, io.target->key, std::move(credential));
  Conn& conn = *io.conn;
  if (io.target->where.tls) {
    auto loaded = io.trust->get();
    if (!loaded) return t.fail(loaded.error());
    conn.trust = std::move(*loaded);
    conn.tls.emplace(std::move(*conn.plain), conn.trust->context);
    conn.plain.reset();
  }
  detail::add_connections_opened(1);
  io.timer(io.connect_timer).expires_after(io.connect_timeout);
  io.connect_timer->async_wait(handler(t, [](AsyncTransfer& self, error_code ec) {
    if (ec) return;
    self.fail("Connection timed out after " + std::to_string(self.io_->connect_timeout.count()) + " milliseconds");
  }));
  if (!io.resolver) io.resolver = std::make_unique<tcp::resolver>(impl(t).io);
  detail::OpenSteps steps;
  steps.abandoned = [weak = std::weak_ptr<AsyncTransfer>(t.shared_from_this()), alive = io.alive] {
    auto self = weak.lock();
    return !*alive || !self || self->done_;
  };
  steps.done = handler(t, [](AsyncTransfer& self, const std::string& error) {
    if (!error.empty()) return self.fail(error);
    self.io_->connected();
    send(self);
  });
  steps.keep = io.conn;
  steps.keep_alive = true;
  detail::open_connection(conn.lowest(), conn.tls ? &*conn.tls : nullptr, *io.resolver,
                          {io.target->where.host, io.target->where.port, io.target->where.tls, io.target->proxy},
                          std::move(steps));
}

void TransferSteps::send(AsyncTransfer& t) {
  AsyncTransfer::Io& io = *t.io_;
  std::size_t sent = 0;
  io.sent_any = false;
  if (!io.conn->tls) {
    // A request usually fits the socket's buffer: it is sent here and now, and the loop
    // is asked only to wait for the answer.
    const int fd = io.conn->plain->native_handle();
    while (sent < io.out.size()) {
      const ssize_t n = ::send(fd, io.out.data() + sent, io.out.size() - sent, kSendFlags);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        io.sent_any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // the rest when it has room
      return sent_request(t, error_code(n < 0 ? errno : EPIPE, boost::system::system_category()));
    }
    if (sent == io.out.size()) {
      // The answer is read once the loop has gone through what is ready now: a read started
      // at once would mostly find nothing yet, a system call for nothing.
      asio::post(impl(t).io, handler(t, [](AsyncTransfer& self) { read_head(self); }));
      return;
    }
  }
  // The bytes stay with the connection while the write is pending (they come back at its
  // end, in case the request has to go once more on another connection).
  std::swap(io.conn->out, io.out);
  io.conn->with_stream([&](auto& stream) {
    asio::async_write(
        stream, asio::buffer(io.conn->out) + sent,
        handler(t, [held = io.conn](AsyncTransfer& self, error_code ec, std::size_t n) {
          std::swap(held->out, self.io_->out);
          // (Over TLS, none counted means that at most a part of the first record went out,
          // of which the upstream cannot read a byte.)
          if (n > 0) self.io_->sent_any = true;
          sent_request(self, ec);
        }));
  });
}

void TransferSteps::sent_request(AsyncTransfer& t, error_code ec) {
  if (!ec) return read_head(t);
  switch (retry_on_new_connection(t, ec)) {
    case Retry::sent_again:
      return;
    case Retry::may_have_arrived:
      return t.fail("could not send the request: the upstream closed the connection (" + ec.message() +
                    "); the request was not sent again, as the upstream may have received a part of it");
    case Retry::no:
      return t.fail("could not send the request: " + ec.message());
  }
}

// A kept connection the upstream closed meanwhile fails before any answer. A close that had
// arrived is seen before the connection is taken; one that crosses the request on its way
// is not, and then the upstream may have received the request and acted on it before it
// closed (a server that ends or restarts). The request goes once more on a new connection
// only when that cannot do harm: when no byte of it went out, or when it may go twice (see
// idempotent). Says whether it went again, and when not, whether it is for that reason.
TransferSteps::Retry TransferSteps::retry_on_new_connection(AsyncTransfer& t, error_code ec) {
  AsyncTransfer::Io& io = *t.io_;
  if (!io.conn->reused || io.retried || !closed_before_answer(ec) || io.conn->buffer.size() > 0) {
    return Retry::no;
  }
  if (io.sent_any && !io.idempotent) return Retry::may_have_arrived;
  io.retried = true;
  std::string credential = std::move(io.conn->credential);
  io.conn->close();
  io.conn.reset();
  open(t, std::move(credential));
  return Retry::sent_again;
}

void TransferSteps::read_head(AsyncTransfer& t) {
  AsyncTransfer::Io& io = *t.io_;
  io.conn->drained = false;
  io.conn->parser.emplace(impl(t).take_spare_fields());
  io.conn->buffer.reserve(kHeadRead);
  io.conn->parser->header_limit(kHeadLimit);
  io.conn->parser->body_limit(boost::none);
  if (io.head_request) io.conn->parser->skip(true);
  parse_head(t);
}

// Parses what the buffer holds of the answer's head, and reads more while it is not whole
// (a read and a parse of the buffer each time, as Beast's reading of a head does).
void TransferSteps::parse_head(AsyncTransfer& t) {
  AsyncTransfer::Io& io = *t.io_;
  Conn& conn = *io.conn;
  while (conn.buffer.size() > 0 && !conn.parser->is_header_done()) {
    error_code ec;
    conn.buffer.consume(conn.parser->put(conn.buffer.data(), ec));
    if (ec == bhttp::error::need_more) break;
    if (ec) return head_failed(t, ec);
  }
  if (conn.parser->is_header_done()) return head_read(t);
  const std::size_t room = parse_room(conn.buffer);
  conn.with_stream([&](auto& stream) {
    stream.async_read_some(
        conn.buffer.prepare(room),
        handler(t, [held = io.conn, room](AsyncTransfer& self, error_code ec, std::size_t n) {
          AnswerParser& parser = *held->parser;
          held->buffer.commit(n);
          held->read_short(n, room);
          if (ec == asio::error::eof) {
            // The upstream closed: before any byte of an answer, or within its head.
            ec = bhttp::error::end_of_stream;
            if (parser.got_some()) parser.put_eof(ec);
            if (!ec) ec = bhttp::error::partial_message;
          }
          if (ec) return head_failed(self, ec);
          parse_head(self);
        }));
  });
}

void TransferSteps::head_failed(AsyncTransfer& t, error_code ec) {
  switch (retry_on_new_connection(t, ec)) {
    case Retry::sent_again:
      return;
    case Retry::may_have_arrived:
      return t.fail("could not read the answer: the upstream closed the connection before answering (" +
                    ec.message() + "); the request was not sent again, as the upstream may have received it");
    case Retry::no:
      return t.fail("could not read the answer: " + ec.message());
  }
}

void TransferSteps::head_read(AsyncTransfer& t) {
  AsyncTransfer::Io& io = *t.io_;
  AnswerParser& parser = *io.conn->parser;
  const int status = parser.head.status;
  if (status >= 100 && status < 200 && status != 101) return read_head(t);  // interim
  if (!relayable_status(status)) {
    return t.fail("the upstream answered with status " + std::to_string(status) + ", which cannot be relayed");
  }
  t.head_ = std::move(parser.head);
  t.head_complete_ = true;
  t.engine_->has_news(t);
  if (parser.is_done()) return complete(t);
  // Body bytes that came with the head go out with it, in one write.
  if (!take_buffered(t)) return;
  if (parser.is_done()) return complete(t);
  if (const auto left = parser.content_length_remaining(); left && !parser.chunked()) {
    io.raw = true;  // what was buffered is taken; the rest is in the socket
    io.raw_left = *left;
  }
  deliver_before_reading(t);
  if (t.done_) return;  // the owner let go of it meanwhile
  read_body(t);
}

// Whether more of the answer can be read at once: after a read that got (nearly) all it
// asked for, bytes waiting in the socket. What the buffer still holds does not count: it has
// been parsed as far as it goes (a piece of framing that needs more), and nothing says that
// more has come.
bool TransferSteps::more_waiting(AsyncTransfer::Io& io, std::size_t last_read, std::size_t asked) {
  if (last_read + kReadSlack < asked) return false;
  int waiting = 0;
  return ::ioctl(io.conn->lowest().native_handle(), FIONREAD, &waiting) == 0 && waiting > 0;
}

bool TransferSteps::take_buffered(AsyncTransfer& t) {
  AsyncTransfer::Io& io = *t.io_;
  beast::flat_buffer& buffer = io.conn->buffer;
  while (buffer.size() > 0 && !io.conn->parser->is_done()) {
    // Straight into the body held for the owner: it cannot take more than is buffered.
    const std::size_t room = buffer.size();
    AnswerParser& parser = *io.conn->parser;
    parser.body_data = static_cast<char*>(t.body_.prepare(room).data());
    parser.body_room = room;
    error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    const std::size_t n = room - parser.body_room;
    t.body_.commit(n);
    if (ec == bhttp::error::need_more) break;
    if (ec && ec != bhttp::error::need_buffer) {
      t.fail("the answer broke off: " + ec.message());
      return false;
    }
    if (used == 0 && n == 0) break;
  }
  return framing_within_bounds(t);
}

// In a chunked body, what the buffer holds once parsed is a piece of framing that needs
// more (a chunk's bytes always go on): the end of the chunk before, then a size line that
// has not ended, or the last chunk's line and a trailer section that has not.
bool TransferSteps::framing_within_bounds(AsyncTransfer& t) {
  const Conn& conn = *t.io_->conn;
  const beast::flat_buffer& buffer = conn.buffer;
  // (What is left after a whole answer is more than it: the connection is not kept.)
  if (buffer.size() <= kChunkLineLimit || !conn.parser->chunked() || conn.parser->is_done()) return true;
  std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (held.starts_with("\r\n")) held.remove_prefix(2);
  const auto line_end = held.find('\n');
  if (line_end == std::string_view::npos) {
    if (held.size() <= kChunkLineLimit) return true;
    t.fail("the answer broke off: a chunk's size line is longer than " + std::to_string(kChunkLineLimit) + " bytes");
    return false;
  }
  if (held.size() - line_end - 1 <= kTrailerLimit) return true;
  t.fail("the answer broke off: its trailer section is longer than " + std::to_string(kTrailerLimit) + " bytes");
  return false;
}

void TransferSteps::read_body(AsyncTransfer& t) {
  AsyncTransfer::Io& io = *t.io_;
  if (io.reading || t.done_ || t.paused_) return;
  const std::size_t hold = t.ready_ && t.ready_() ? kReadyHold : kPassOnSize;
  if (t.body_size() >= hold) {
    t.paused_ = true;
    t.engine_->has_news(t);
    return;
  }
  if (io.raw) return read_raw(t, hold - t.body_size());
  // A plain read into the connection's buffer, parsed here (as the head is): the answer's
  // bytes go through the parser once, straight into the body held for the owner.
  io.reading = true;
  Conn& conn = *io.conn;
  conn.buffer.reserve(kParseRead);
  const std::size_t room = parse_room(conn.buffer);
  conn.with_stream([&](auto& stream) {
    stream.async_read_some(
        conn.buffer.prepare(room),
        handler(t, [held = io.conn, room](AsyncTransfer& self, error_code ec, std::size_t got) {
          AsyncTransfer::Io& x = *self.io_;
          x.reading = false;
          held->buffer.commit(got);
          held->read_short(got, room);
          const std::size_t before = self.body_.size();
          if (!take_buffered(self)) return;
          AnswerParser& parser = *held->parser;
          if (ec == asio::error::eof && !parser.is_done()) {
            // The upstream closed: the end of an answer delimited by the close, else a
            // broken one.
            ec = {};
            parser.put_eof(ec);
          }
          if (self.body_.size() > before) {
            // While the owner could send at once and more of the answer is already here, the
            // next reads are gathered into one write. Anything else goes on now: an event
            // must not wait for the next one.
            if (!self.ready_ || !self.ready_() || !more_waiting(x, got, room)) self.engine_->has_news(self);
          }
          if (parser.is_done()) return complete(self);
          if (ec) return self.fail("the answer broke off: " + ec.message());
          // The next read starts before the owner is told (at the handler's end), so that the
          // owner's write is the last thing the loop does before it waits again. The client
          // that write wakes is mostly woken on this core, and runs only once the loop
          // waits: a read started after the write would keep it waiting for that read's
          // first attempt, a system call that mostly finds nothing.
          read_body(self);
        }));
  });
}

void TransferSteps::read_raw(AsyncTransfer& t, std::size_t room) {
  AsyncTransfer::Io& io = *t.io_;
  io.reading = true;
  const std::size_t asked = static_cast<std::size_t>(std::min<std::uint64_t>({io.raw_left, kRawRead, room}));
  char* into = read_into(t, asked);
  io.conn->with_stream([&](auto& stream) {
    stream.async_read_some(
        asio::buffer(into, asked),
        handler(t, [held = io.conn, asked](AsyncTransfer& self, error_code ec, std::size_t n) {
          AsyncTransfer::Io& x = *self.io_;
          x.reading = false;
          read_ended(self, n);
          held->read_short(n, asked);
          if (n > 0) {
            x.raw_left -= n;
            if (!self.ready_ || !self.ready_() || !more_waiting(x, n, asked)) self.engine_->has_news(self);
          }
          if (x.raw_left == 0) return complete(self);
          if (ec == asio::error::eof) ec = bhttp::error::partial_message;
          if (ec) return self.fail("the answer broke off: " + ec.message());
          deliver_before_reading(self);
          if (self.done_) return;  // the owner let go of it meanwhile
          read_body(self);
        }));
  });
}

char* TransferSteps::read_into(AsyncTransfer& t, std::size_t size) {
  t.filling_ = true;
  return static_cast<char*>(t.body_.prepare(size).data());
}

void TransferSteps::read_ended(AsyncTransfer& t, std::size_t n) {
  t.filling_ = false;
  t.body_.commit(n);
  t.body_.consume(std::exchange(t.given_, 0));
}

void TransferSteps::complete(AsyncTransfer& t) {
  AsyncTransfer::Io& io = *t.io_;
  t.done_ = true;
  io.connected();
  if (io.total_timer) io.total_timer->cancel();
  auto conn = std::move(io.conn);
  // Kept only when nothing is left unread on it (and looked at again when it is taken).
  const bool reusable = conn->parser->keep_alive() && conn->buffer.size() == 0 && conn->quiet();
  impl(t).give_spare(std::move(io.out));
  conn->parser.reset();
  if (reusable) {
    impl(t).idle.keep(std::move(conn));
  } else {
    conn->close();
  }
  --t.engine_->running_;
  t.engine_->has_news(t);
}

// ---- AsyncTransfer ----

AsyncTransfer::AsyncTransfer(Private, UpstreamEngine& engine, std::function<void()> notify)
    : engine_(&engine), notify_(std::move(notify)) {}

AsyncTransfer::~AsyncTransfer() {
  abort();
  // The answer's fields leave their room to the next transfer's (the engine may be gone
  // already, at a stop).
  if (io_ && *io_->alive) engine_->impl_->give_spare_fields(std::move(head_.headers));
}

void AsyncTransfer::take_body_into(beast::flat_buffer& out) {
  if (!has_body()) return;
  if (out.size() == 0 && !filling_) {
    swap(out, body_);  // no copy; the owner's spent buffer takes the next bytes
    body_.clear();
    return;
  }
  // Copied: after what `out` still holds, or out of a body whose room a read is filling
  // (the bytes stay in place until the read ends, and are dropped then).
  const auto held = asio::buffer(static_cast<const char*>(body_.data().data()) + given_, body_size());
  out.commit(asio::buffer_copy(out.prepare(held.size()), held));
  if (filling_) {
    given_ = body_.size();
  } else {
    body_.clear();
  }
}

void AsyncTransfer::resume() {
  if (!paused_ || done_) return;
  paused_ = false;
  TransferSteps::read_body(*this);
}

void AsyncTransfer::abort() {
  notify_ = nullptr;
  ready_ = nullptr;
  if (done_) return;
  done_ = true;
  if (error_.empty()) error_ = "aborted";
  if (io_) {
    // The engine may be gone already (at a stop); only this transfer's own parts go.
    const bool engine_alive = *io_->alive;
    io_->stop();
    if (engine_alive) --engine_->running_;
  }
}

void AsyncTransfer::fail(std::string error) {
  if (done_) return;
  done_ = true;
  error_ = std::move(error);
  if (io_) io_->stop();
  --engine_->running_;
  engine_->has_news(*this);
}

// ---- UpstreamEngine ----

UpstreamEngine::UpstreamEngine(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}

UpstreamEngine::~UpstreamEngine() = default;

std::size_t UpstreamEngine::idle_connections() const { return impl_->idle.size(); }

std::shared_ptr<AsyncTransfer> UpstreamEngine::start(const UpstreamRequest& request,
                                                     const UpstreamOptions& options,
                                                     std::function<void()> notify) {
  auto t = std::make_shared<AsyncTransfer>(AsyncTransfer::Private{}, *this, std::move(notify));
  t->io_ = std::make_unique<AsyncTransfer::Io>(impl_->io, impl_->alive);
  ++running_;
  AsyncTransfer::Io& io = *t->io_;
  if (!impl_->last || impl_->last->url != request.url || impl_->last->ca_file != options.ca_file) {
    auto parts = detail::parse_url(request.url, "http", "https");
    if (!parts) {
      t->fail("invalid upstream URL: " + parts.error());
      return t;
    }
    auto proxy = proxy_for(*parts, process_env());
    if (!proxy) {
      t->fail(proxy.error());
      return t;
    }
    auto target = std::make_shared<Impl::Target>();
    target->url = request.url;
    target->ca_file = options.ca_file;
    target->where = std::move(*parts);
    target->proxy = std::move(*proxy);
    const WebSocketUrl& w = target->where;
    target->key = (w.tls ? "https://" : "http://") + detail::host_port(w.host, w.port);
    if (target->proxy) {
      const ProxyTarget& p = *target->proxy;
      target->key +=
          " via " + detail::host_port(p.host, p.port) + " " + p.authorization.value_or("");
    }
    target->key += " " + options.ca_file;
    target->after_method = " " + w.target + " HTTP/1.1\r\nHost: " + detail::host_header(w) + "\r\n";
    impl_->last = std::move(target);
  }
  io.target = impl_->last;
  io.connect_timeout = options.connect_timeout;
  io.total_timeout = options.total_timeout;
  if (io.target->where.tls) io.trust = impl_->trust_for(options.ca_file);
  io.head_request = request.method == "HEAD";
  io.idempotent = idempotent(request.method);

  // The request in one piece: its head, then the body when there is one. Its size is known
  // before a byte of it is written, so it is laid out at once and filled with plain copies.
  std::size_t size = request.method.size() + io.target->after_method.size() + 2 + request.body.size();
  static const std::string kNoCredential;
  const std::string* credential = &kNoCredential;
  for (const auto& [name, value] : request.headers) {
    if (!is_header_name(name) || !is_valid_header_value(value)) {
      t->fail("invalid request header: " + name);
      return t;
    }
    if (credential == &kNoCredential && base::iequals(name, "authorization")) credential = &value;
    size += name.size() + value.size() + 4;
  }
  constexpr std::string_view kLengthName = "Content-Length: ";
  char length[24];
  std::size_t length_size = 0;
  if (!request.body.empty()) {
    length_size = static_cast<std::size_t>(
        std::to_chars(length, length + sizeof length, request.body.size()).ptr - length);
    size += kLengthName.size() + length_size + 2;
  }
  io.out = impl_->take_spare();
  std::string& out = io.out;
  out.resize(size);
  char* at = out.data();
  const auto put = [&at](std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  };
  put(request.method);
  put(io.target->after_method);
  for (const auto& [name, value] : request.headers) {
    put(name);
    put(": "sv);
    put(value);
    put("\r\n"sv);
  }
  if (length_size > 0) {
    put(kLengthName);
    put({length, length_size});
    put("\r\n"sv);
  }
  put("\r\n"sv);
  put(request.body);
  TransferSteps::begin(*t, *credential);
  return t;
}

void UpstreamEngine::has_news(AsyncTransfer& t) {
  if (t.queued_) return;
  t.queued_ = true;
  // An owner that drops its transfer aborts it; the weak pointer then expires.
  impl_->news.push_back(t.weak_from_this());
  if (impl_->in_io || impl_->delivery_posted) return;
  impl_->delivery_posted = true;
  asio::post(impl_->io, [impl = impl_.get(), alive = impl_->alive] {
    if (*alive) impl->deliver();
  });
}

}  // namespace app_lib::http
