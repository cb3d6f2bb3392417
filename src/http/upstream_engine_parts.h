// The upstream engine's parts, shared by its files: the bounds, the answer parser, a
// connection, the engine's state, one transfer's exchange and the steps of a transfer
// (sending in upstream_engine.cpp, reading the answer in upstream_answer.cpp). Internal to
// this module.
// Thread contract: as upstream_engine.h (everything here belongs to the engine's thread).
#pragma once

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

namespace detail {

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
inline const int kSendFlags = base::send_nosignal_flags() | MSG_DONTWAIT;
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
inline std::size_t parse_room(const beast::flat_buffer& buffer) {
  return std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 512, kParseRead);
}

inline bool is_token_char(unsigned char c) {
  return kTokenChars[c];
}

inline bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// The error a failed read of the answer's head reports, when nothing of it arrived on a
// connection that had already carried a transfer: the upstream closed it meanwhile, and
// the request is worth sending once more on a new one.
inline bool closed_before_answer(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// Methods whose request sent twice does what it does once: only such a request goes once
// more when the upstream may have received it. An MCP call (a POST) is not one of them.
inline bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

// Statuses that end an exchange and can be passed on to a client: 101 hands the connection
// to another protocol, and what lies outside 100-599 is no HTTP status.
inline bool relayable_status(int status) {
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
    put_field(head.headers, fields_, {name.data(), name.size()}, {value.data(), value.size()});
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

}  // namespace detail

using namespace detail;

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

namespace detail {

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

}  // namespace detail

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

}  // namespace app_lib::http
