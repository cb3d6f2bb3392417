/*
 * Runs a blocking HTTP/1.1 server with one thread that accepts and one thread per connection. A
 * connection thread does the TLS handshake if a certificate was given, then loops: read a request,
 * record it, find the handler for its path, and send the reply whole or piece by piece through a
 * stream writer. Routes, recorded requests, counters and the thread list share one mutex, and a
 * condition variable wakes callers waiting for a counter to change. Shutdown has a fixed order:
 * the accept thread ends first, so that no connection can be added while the live ones are shut
 * down and joined.
 */
#include "fakes/fake_cloud.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <stdexcept>

namespace app_lib::fakes {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative values, which a plain char
    // above 0x7F can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Works the same over a plain socket and a TLS stream, but polls the raw descriptor to see the
// client leave. Once gone_ is set it stays set, so later calls return false without touching the
// connection.
template <class Stream>
class ChunkWriter final : public StreamWriter {
 public:
  ChunkWriter(Stream& stream, int fd, bool chunked) : stream_(stream), fd_(fd), chunked_(chunked) {}

  bool write(std::string_view chunk) override {
    if (gone_) return false;
    if (chunk.empty()) return true;  // an empty chunk would end the body
    beast::error_code ec;
    if (chunked_) {
      net::write(stream_, http::make_chunk(net::buffer(chunk.data(), chunk.size())), ec);
    } else {
      net::write(stream_, net::buffer(chunk.data(), chunk.size()), ec);
    }
    if (ec) gone_ = true;
    return !gone_;
  }

  bool wait(std::chrono::milliseconds d) override {
    if (gone_) return false;
    // Only the peer's close is asked for, so request bytes that arrive during the wait do not cut
    // it short. POLLHUP and POLLERR are reported by poll without being requested. A client that
    // shuts down just its sending side counts as gone too.
    pollfd p{fd_, POLLRDHUP, 0};
    const int n = ::poll(&p, 1, static_cast<int>(d.count()));
    if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) gone_ = true;
    return !gone_;
  }

  bool gone() const { return gone_; }

 private:
  Stream& stream_;
  int fd_;
  bool chunked_;
  bool gone_ = false;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

// mu guards the routes, the request log, the counters, live_fds and threads. tls is set before the
// accept thread starts and is not replaced afterwards. stopping is atomic because the accept loop
// also reads it without the lock.
struct FakeCloud::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<ssl::context> tls;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Handler> routes;
  std::vector<RecordedRequest> requests;
  // accepted and abandoned only grow, while open falls again when a connection thread finishes.
  std::size_t accepted = 0, open = 0, abandoned = 0;
  std::vector<int> live_fds;
  std::vector<std::thread> threads;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};

  // Returns a copy of the handler, so it runs without the lock: a slow handler does not block
  // other connections, and replacing the route meanwhile does not disturb it.
  Handler handler_for(const std::string& path) {
    std::lock_guard lock(mu);
    auto it = routes.find(path);
    if (it != routes.end()) return it->second;
    return [](const RecordedRequest&) { return json_reply(404, R"({"error":"not found"})"); };
  }

  void accept_loop() {
    for (;;) {
      // accept4 so that the socket is close-on-exec from the start.
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping.load()) return;
        // A signal, or a client that gave up before it was accepted, says nothing about the
        // listening socket, so the loop goes on. Other errors end it.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mu);
      // Covers a connection that got in just as shutdown began: it is closed without being counted
      // or given a thread.
      if (stopping.load()) {
        ::close(fd);
        return;
      }
      ++accepted;
      ++open;
      live_fds.push_back(fd);
      // Started under the lock, so even a connection that ends at once cannot remove its
      // descriptor before this bookkeeping is complete.
      threads.emplace_back([this, fd] { serve_connection(fd); });
    }
  }

  void serve_connection(int fd) {
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (!ec) {
      if (tls) {
        // The TLS stream only refers to the socket, which therefore stays usable for the close at
        // the end.
        beast::ssl_stream<tcp::socket&> stream(socket, *tls);
        stream.handshake(ssl::stream_base::server, ec);
        if (!ec) serve_requests(stream, fd);
      } else {
        serve_requests(socket, fd);
      }
    }
    {
      std::lock_guard lock(mu);
      // Must come before the close. After it the system may give the same number to a new
      // connection, and the destructor could then shut down the wrong one.
      std::erase(live_fds, fd);
      --open;
    }
    socket.close(ec);
    cv.notify_all();
  }

  template <class Stream>
  void serve_requests(Stream& stream, int fd) {
    // Lives across requests because a read may take in bytes of the next request, which the next
    // round needs.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises the limit to 4 GiB, since Beast otherwise refuses request bodies above 1 MiB.
      parser.body_limit(1ull << 32);
      beast::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      auto& req = parser.get();

      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& field : req) rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      rec.body = req.body();
      // True for "Content-Length: 0" as well: it tells whether a body was announced, not whether
      // it held bytes.
      rec.had_body = req.has_content_length() || req.chunked();
      if (auto auth = rec.header("authorization"); auth && auth->starts_with("Bearer ")) rec.bearer = auth->substr(7);
      // Without a '?' find returns npos and substr keeps the whole target; "/mcp?x=1" becomes
      // "/mcp".
      const std::string path = rec.target.substr(0, rec.target.find('?'));
      {
        std::lock_guard lock(mu);
        // Recorded before the handler runs, so a client that has its answer can count on finding
        // the request in requests().
        requests.push_back(rec);
      }
      cv.notify_all();

      Reply reply = handler_for(path)(rec);
      const bool keep_alive = req.keep_alive();
      if (reply.stream) {
        // Only the header is sent from this response; the stream function then writes the body
        // bytes itself.
        http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
        for (const auto& [k, v] : reply.headers) res.insert(k, v);
        // A given length wins over close_delimited, so the three framings exclude each other:
        // length, end of connection, or chunks.
        const bool close_delimited = reply.close_delimited && !reply.stream_length;
        if (reply.stream_length) {
          res.content_length(*reply.stream_length);
        } else if (!close_delimited) {
          res.chunked(true);
        }
        res.keep_alive(keep_alive && !close_delimited);
        http::response_serializer<http::empty_body> sr{res};
        http::write_header(stream, sr, ec);
        if (ec) return;
        ChunkWriter<Stream> writer(stream, fd, !reply.stream_length && !close_delimited);
        reply.stream(writer);
        // Seen only if a write or wait of the stream function noticed it. The reply cannot be
        // completed then, so the connection ends here.
        if (writer.gone()) {
          {
            std::lock_guard lock(mu);
            ++abandoned;
          }
          cv.notify_all();
          return;
        }
        // Returning makes serve_connection close the socket. For a close-delimited body that is
        // the regular end; for a cut one the client misses the final chunk.
        if (reply.cut_after_stream || close_delimited) return;
        if (!reply.stream_length) {
          net::write(stream, http::make_chunk_last(), ec);
          if (ec) return;
        }
      } else {
        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        for (const auto& [k, v] : reply.headers) res.insert(k, v);
        res.body() = std::move(reply.body);
        res.keep_alive(keep_alive);
        res.prepare_payload();
        http::write(stream, res, ec);
        if (ec) return;
      }
      if (!keep_alive) return;
    }
  }
};

FakeCloud::FakeCloud() : FakeCloud(FakeCloudOptions{}) {}

FakeCloud::FakeCloud(FakeCloudOptions options) : impl_(std::make_unique<Impl>()) {
  if (!options.tls_cert_pem.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(options.tls_cert_pem));
    impl_->tls->use_private_key(net::buffer(options.tls_key_pem), ssl::context::pem);
  }
  // Created by hand to set close-on-exec at once, so that child processes do not inherit the
  // listening socket.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  impl_->acceptor.assign(tcp::v4(), fd);
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  // Port 0 lets the system choose a free port, which is read back below.
  impl_->acceptor.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  impl_->acceptor.listen(512);
  port_ = impl_->acceptor.local_endpoint().port();

  route("/mcp", [](const RecordedRequest&) {
    return json_reply(200, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  });
  route("/agents", [](const RecordedRequest&) {
    return json_reply(200, R"({"agents":[{"id":"agent-1","title":"리뷰어"}]})");
  });
  // Started last, because the loop uses the listening socket, the TLS context and the routes set
  // up above.
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

// stopping is set before the shutdown wakes accept4, so the loop takes the failure as its end.
// Shutting down the live sockets then makes blocked reads and polls return. The threads are joined
// outside the lock because each needs it to sign off. A handler that blocks for long delays the
// destructor by as much.
FakeCloud::~FakeCloud() {
  impl_->stopping.store(true);
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accept_thread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->live_fds) ::shutdown(fd, SHUT_RDWR);
    threads = std::move(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

std::string FakeCloud::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeCloud::route(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(handler);
}

std::vector<RecordedRequest> FakeCloud::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t FakeCloud::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t FakeCloud::connections_open() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

std::size_t FakeCloud::streams_abandoned() const {
  std::lock_guard lock(impl_->mu);
  return impl_->abandoned;
}

bool FakeCloud::wait_streams_abandoned(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // At least count, as this number never falls; the open connections below go both ways and are
  // compared exactly.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->abandoned >= count; });
}

bool FakeCloud::wait_connections_open(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->open == count; });
}

Reply json_reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The first event goes out at once and the interval lies only between events, so 3 events at 100
// ms take about 200 ms. payload gets the indexes 0 to count - 1. When the client leaves, the
// function returns early.
Reply event_stream_reply(int count, std::chrono::milliseconds interval, std::function<std::string(int)> payload) {
  Reply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.stream = [count, interval, payload = std::move(payload)](StreamWriter& w) {
    for (int i = 0; i < count; ++i) {
      if (i > 0 && !w.wait(interval)) return;
      if (!w.write("data: " + payload(i) + "\n\n")) return;
    }
  };
  return r;
}

}  // namespace app_lib::fakes
