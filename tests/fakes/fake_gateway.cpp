/*
 * Runs a WebSocket server whose network work all happens on one thread. Each accepted socket
 * becomes a session that does the TLS handshake if needed, reads the HTTP request, and then
 * upgrades it, refuses it with 401, or answers it as plain HTTP. An upgraded session reads
 * messages into a shared log and sends queued frames one at a time. Callers on other threads do
 * not touch a session directly: they look it up under the mutex and post the work to the network
 * thread. The same mutex guards the logs and counters, and a condition variable wakes the wait
 * functions when these change.
 */
#include "fakes/fake_gateway.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>
#include <variant>

namespace app_lib::fakes {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

// data counts only for text and binary; ping and close frames are sent without it.
struct Frame {
  enum Kind { text, binary, ping, close } kind;
  std::string data;
};

}  // namespace

// mu guards everything from tokens to on_open. options and tls are filled in before the thread
// starts and only read afterwards.
struct FakeGateway::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;
  FakeGatewayOptions options;

  // The connection objects, as seen from the gateway's thread.
  struct Conn {
    virtual ~Conn() = default;
    virtual void push(Frame frame) = 0;
    virtual void drop() = 0;
    // Stays 0 until the WebSocket handshake is complete; real ids start at 1, so 0 marks a session
    // that is not in the open map.
    std::size_t id = 0;
    std::string token;
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::set<std::string> tokens;
  std::vector<GatewayHandshake> handshakes;
  std::vector<GatewayEvent> events;
  std::vector<GatewayClose> closes;
  std::map<std::size_t, std::shared_ptr<Conn>> open;  // accepted and not yet ended
  std::size_t next_id = 1;
  std::size_t accepted = 0;
  std::size_t pongs = 0;
  std::function<void(const std::string&)> on_open;
  std::thread thread;

  // A session has no fixed owner: each pending operation holds a shared pointer to it, and so does
  // the open map once it is accepted. It is destroyed when the last of these goes.
  template <class Stream>
  struct Session : Conn, std::enable_shared_from_this<Session<Stream>> {
    Impl& gw;
    websocket::stream<Stream> ws;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // Beast allows one message write at a time, so frames wait here while writing is true.
    std::deque<Frame> queue;
    bool writing = false;
    bool ended = false;

    template <class... Args>
    Session(Impl& gw, Args&&... args) : gw(gw), ws(std::forward<Args>(args)...) {}

    tcp::socket& socket() { return beast::get_lowest_layer(ws).socket(); }

    void start() {
      // Has to be decided at compile time, because a plain TCP stream has no TLS handshake to
      // call.
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        read_request();
      } else {
        ws.next_layer().async_handshake(ssl::stream_base::server,
                                        [self = this->shared_from_this()](beast::error_code ec) {
                                          if (ec) return self->end();
                                          self->read_request();
                                        });
      }
    }

    void read_request() {
      // The request is read as ordinary HTTP first, so that its path and token can be judged
      // before any upgrade and plain requests can be answered too.
      http::async_read(ws.next_layer(), buffer, request,
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->end();
                         self->on_request();
                       });
    }

    void on_request() {
      GatewayHandshake hs;
      hs.target = std::string(request.target());
      if (auto it = request.find(http::field::authorization); it != request.end()) {
        const std::string value(it->value());
        if (value.starts_with("Bearer ")) hs.bearer = value.substr(7);
      }
      if (auto it = request.find(http::field::host); it != request.end()) hs.host = std::string(it->value());
      const bool upgrade = websocket::is_upgrade(request);
      const std::string path = hs.target.substr(0, hs.target.find('?'));
      {
        std::lock_guard lock(gw.mu);
        // The bearer is tested before it is dereferenced. The token set is read under the lock
        // because tests may allow or refuse tokens at any time.
        hs.accepted = upgrade && path == "/runner" && hs.bearer && gw.tokens.contains(*hs.bearer);
        // Refused upgrades are recorded as well, with accepted false; plain HTTP requests are not.
        if (upgrade) gw.handshakes.push_back(hs);
      }
      gw.cv.notify_all();
      if (!upgrade) return answer_http();
      if (!hs.accepted) {
        // Shared with the completion handler, because the asynchronous write only refers to the
        // response and would outlive a local one.
        auto res = std::make_shared<http::response<http::string_body>>(http::status::unauthorized, 11);
        res->set(http::field::content_type, "application/json");
        res->body() = R"({"error":"unauthorized"})";
        res->keep_alive(false);
        res->prepare_payload();
        return http::async_write(ws.next_layer(), *res,
                                 [self = this->shared_from_this(), res](beast::error_code, std::size_t) { self->end(); });
      }
      token = *hs.bearer;
      // Runs while a read is in progress, on the gateway's thread. It captures plain this because
      // the stream that stores it belongs to the session; a shared pointer would keep the session
      // alive for good.
      ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) {
          std::lock_guard lock(gw.mu);
          ++gw.pongs;
        }
      });
      ws.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->end();
        std::function<void(const std::string&)> callback;
        {
          // Registered only after the handshake succeeded, so whoever finds the connection in the
          // map can send frames on it.
          std::lock_guard lock(self->gw.mu);
          self->id = self->gw.next_id++;
          ++self->gw.accepted;
          self->gw.open[self->id] = self;
          // Copied so that it is called without the lock and may itself use the gateway, for
          // instance to send a first job. It runs on the gateway's thread, so it must not wait for
          // anything that thread has to do.
          callback = self->gw.on_open;
        }
        self->gw.cv.notify_all();
        if (callback) callback(self->token);
        self->read_message();
      });
    }

    // Gives the fallback the full target, query included; without a fallback the answer is 404.
    // The connection closes after the one reply.
    void answer_http() {
      std::pair<int, std::string> answer{404, R"({"error":"not found"})"};
      if (gw.options.http_fallback) answer = gw.options.http_fallback(std::string(request.target()));
      auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.first), 11);
      res->set(http::field::content_type, "application/json");
      res->body() = std::move(answer.second);
      res->keep_alive(false);
      res->prepare_payload();
      http::async_write(ws.next_layer(), *res,
                        [self = this->shared_from_this(), res](beast::error_code, std::size_t) { self->end(); });
    }

    void read_message() {
      // async_read appends to the buffer, so the previous message has to be cleared first.
      buffer.clear();
      ws.async_read(buffer, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
        // Reported only when a close frame ended the connection. One that simply breaks off gives
        // another error and leaves no entry in closes, but both end the session.
        if (ec == websocket::error::closed) {
          {
            std::lock_guard lock(self->gw.mu);
            self->gw.closes.push_back(GatewayClose{self->id, self->token, static_cast<unsigned>(self->ws.reason().code),
                                                   std::chrono::steady_clock::now()});
          }
          self->gw.cv.notify_all();
        }
        if (ec) return self->end();
        // Binary messages are read and discarded; only text becomes an event.
        if (self->ws.got_text()) {
          {
            std::lock_guard lock(self->gw.mu);
            self->gw.events.push_back(GatewayEvent{self->id, self->token, beast::buffers_to_string(self->buffer.data()),
                                                   std::chrono::steady_clock::now()});
          }
          self->gw.cv.notify_all();
        }
        self->read_message();
      });
    }

    // If a write is under way its completion picks up the new frame; otherwise sending starts
    // here. Frames for an ended session are dropped silently.
    void push(Frame frame) override {
      if (ended) return;
      queue.push_back(std::move(frame));
      if (!writing) write_next();
    }

    // Sends one frame and is called again by its completion, so writing stays true until the queue
    // is empty.
    void write_next() {
      if (queue.empty() || ended) {
        writing = false;
        return;
      }
      writing = true;
      // The write only points at the frame's data, so the completion handler keeps the frame alive
      // until it is done.
      auto frame = std::make_shared<Frame>(std::move(queue.front()));
      queue.pop_front();
      // The extra arguments let one handler serve all kinds: writes also report a byte count, ping
      // and close only the error.
      auto done = [self = this->shared_from_this(), frame](beast::error_code ec, auto&&...) {
        if (ec) return self->end();
        self->write_next();
      };
      switch (frame->kind) {
        case Frame::text:
          ws.text(true);
          ws.async_write(net::buffer(frame->data), done);
          break;
        case Frame::binary:
          ws.binary(true);
          ws.async_write(net::buffer(frame->data), done);
          break;
        case Frame::ping:
          ws.async_ping({}, done);
          break;
        case Frame::close:
          ws.async_close(websocket::close_code::normal, done);
          if (gw.options.close_timeout) {
            // A peer that does not answer the close frame loses the connection.
            auto timer = std::make_shared<net::steady_timer>(ws.get_executor(), *gw.options.close_timeout);
            // The handler holds the timer, which would otherwise be cancelled at the end of this
            // block. A session that ended in time is left alone.
            timer->async_wait([self = this->shared_from_this(), timer](beast::error_code ec) {
              if (!ec && !self->ended) self->drop();
            });
          }
          break;
      }
    }

    // Breaks the connection without a close frame. Operations still pending fail and call end()
    // again, which does nothing the second time.
    void drop() override {
      beast::error_code ec;
      socket().shutdown(tcp::socket::shutdown_both, ec);
      socket().close(ec);
      end();
    }

    // Reached from failed reads, failed writes, finished HTTP answers and drop(), often more than
    // once for one session, so only the first call acts.
    void end() {
      if (ended) return;
      ended = true;
      {
        std::lock_guard lock(gw.mu);
        if (id != 0) gw.open.erase(id);
      }
      gw.cv.notify_all();
      beast::error_code ec;
      // Makes operations that are still pending finish with an error and give up their hold on the
      // session.
      socket().shutdown(tcp::socket::shutdown_both, ec);
    }
  };

  // Keeps one accept pending by calling itself after each connection. It stops only when the
  // listening socket is closed; other errors are passed over.
  void accept_next() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        return accept_next();
      }
      (void)::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      if (tls) {
        auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket), *tls);
        s->start();
      } else {
        // s may go out of scope right away, because the operation begun by start() holds the
        // session.
        auto s = std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket));
        s->start();
      }
      accept_next();
    });
  }

  // The map is ordered by id, so walking it backwards finds the latest connection when a device
  // has reconnected with the same token.
  std::shared_ptr<Conn> newest(const std::string& token) {
    std::lock_guard lock(mu);
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      if (it->second->token == token) return it->second;
    }
    return nullptr;
  }

  // True means that a connection was found and the work was posted, not that it was carried out.
  // The posted work holds the connection; if that ends in the meantime, a frame pushed to it is
  // ignored.
  bool command(const std::string& token, std::function<void(Conn&)> fn) {
    auto conn = newest(token);
    if (!conn) return false;
    net::post(ioc, [conn, fn = std::move(fn)] { fn(*conn); });
    return true;
  }
};

FakeGateway::FakeGateway(FakeGatewayOptions options) : impl_(std::make_unique<Impl>()) {
  tls_ = !options.tls_cert_pem.empty();
  if (tls_) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(options.tls_cert_pem));
    impl_->tls->use_private_key(net::buffer(options.tls_key_pem), ssl::context::pem);
  }
  // Read from options before they are moved away below.
  impl_->tokens.insert(options.tokens.begin(), options.tokens.end());
  impl_->options = std::move(options);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  impl_->acceptor.assign(tcp::v4(), fd);
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), impl_->options.port));
  impl_->acceptor.listen(512);
  port_ = impl_->acceptor.local_endpoint().port();
  // Must come before the thread starts: run() returns at once when there is nothing pending.
  impl_->accept_next();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

FakeGateway::~FakeGateway() {
  // Closing is posted because the listening socket and the sessions belong to the gateway's
  // thread.
  net::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    std::map<std::size_t, std::shared_ptr<Impl::Conn>> open;
    {
      std::lock_guard lock(impl_->mu);
      // Iterates over a copy without the lock, because drop() takes the same mutex and erases the
      // session from the map.
      open = impl_->open;
    }
    for (auto& [id, conn] : open) conn->drop();
    // Makes run() return even with operations still pending, so the join below does not wait for
    // them.
    impl_->ioc.stop();
  });
  impl_->thread.join();
  std::lock_guard lock(impl_->mu);
  impl_->open.clear();
}

std::string FakeGateway::url() const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/runner";
}

std::string FakeGateway::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeGateway::allow_token(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens.insert(token);
}

void FakeGateway::refuse_token(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens.erase(token);
}

std::vector<GatewayHandshake> FakeGateway::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

std::size_t FakeGateway::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t FakeGateway::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open.size();
}

std::size_t FakeGateway::open_connections(const std::string& token) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& [id, conn] : impl_->open) n += conn->token == token;
  return n;
}

std::vector<std::string> FakeGateway::open_tokens() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [id, conn] : impl_->open) out.push_back(conn->token);
  return out;
}

bool FakeGateway::wait_open(const std::string& token, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Waits for exactly count, so 0 waits until the device has gone. Connections come and go, and a
  // state that passes between two checks can be missed.
  return impl_->cv.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& [id, conn] : impl_->open) n += conn->token == token;
    return n == count;
  });
}

bool FakeGateway::wait_open_total(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->open.size() == count; });
}

bool FakeGateway::wait_accepted(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts every accepted connection, including ended ones, so it never falls and suits waiting
  // for a reconnect.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->accepted >= count; });
}

bool FakeGateway::send_text(const std::string& token, std::string text) {
  // mutable lets the text be moved out of the capture into the frame; the work runs once.
  return impl_->command(token, [text = std::move(text)](Impl::Conn& c) mutable { c.push({Frame::text, std::move(text)}); });
}

bool FakeGateway::send_binary(const std::string& token, std::string data) {
  return impl_->command(token, [data = std::move(data)](Impl::Conn& c) mutable { c.push({Frame::binary, std::move(data)}); });
}

bool FakeGateway::send_ping(const std::string& token) {
  return impl_->command(token, [](Impl::Conn& c) { c.push({Frame::ping, {}}); });
}

// Queued behind frames already waiting, so these go out first, unlike drop(), which cuts them off.
bool FakeGateway::close(const std::string& token) {
  return impl_->command(token, [](Impl::Conn& c) { c.push({Frame::close, {}}); });
}

bool FakeGateway::drop(const std::string& token) {
  return impl_->command(token, [](Impl::Conn& c) { c.drop(); });
}

// Returns before the connections are gone; wait_open_total(0, ...) tells when they are.
void FakeGateway::drop_all() {
  std::map<std::size_t, std::shared_ptr<Impl::Conn>> open;
  {
    std::lock_guard lock(impl_->mu);
    open = impl_->open;
  }
  for (auto& [id, conn] : open) net::post(impl_->ioc, [conn] { conn->drop(); });
}

std::size_t FakeGateway::pongs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pongs;
}

std::vector<GatewayEvent> FakeGateway::events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->events;
}

std::vector<GatewayClose> FakeGateway::closes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closes;
}

// done is called with the mutex held, so it must judge by the list it is given. Calling a gateway
// method that locks would deadlock.
bool FakeGateway::wait_events(const std::function<bool(const std::vector<GatewayEvent>&)>& done,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return done(impl_->events); });
}

// Applies to connections that open from now on; those already open do not trigger it.
void FakeGateway::on_open(std::function<void(const std::string& token)> callback) {
  std::lock_guard lock(impl_->mu);
  impl_->on_open = std::move(callback);
}

// The JSON library escapes quotes and line breaks in the prompt. dump() throws if a string is not
// valid UTF-8.
std::string job_message(const std::string& session_id, const std::string& runtime_kind, const std::string& lease_token,
                        const std::string& prompt, const std::string& cwd) {
  nlohmann::json job = {{"type", "job"},         {"session_id", session_id}, {"runtime_kind", runtime_kind},
                        {"lease_token", lease_token}, {"prompt", prompt},         {"cwd", cwd}};
  return job.dump();
}

}  // namespace app_lib::fakes
