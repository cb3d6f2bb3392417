// The relay's upstream client reading arbitrary answers: an upstream on loopback, on the
// same loop, answers the engine's request with the input and then closes its side. The
// transfer must end once the answer has ended, and it must agree with Beast's own parser
// given the whole answer at once: completed with the same final status and the same body
// exactly when that parser finds a whole answer (interim ones skipped) whose status can be
// relayed (not 101, within 100-599), failed otherwise. Inputs are at most 4 KiB (libFuzzer's
// default), within the engine's bound on a chunk's framing, which Beast's parser lacks.
//
// The first byte splits the answer into two writes (the second one sent a millisecond
// after the first, so that a head or a chunk line is cut at every place); the second byte
// chooses how the owner takes the body (at every notice or every third, ready to send or
// not), as the relay does for clients that keep up and clients that do not.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/upstream.h"
#include "http/upstream_engine.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Loop {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/mcp";
};

// One answer on one accepted connection: the request's head is read, the first part sent,
// then after a pause the second, then the sending side is shut.
struct Upstream : std::enable_shared_from_this<Upstream> {
  Upstream(asio::io_context& io, std::string first, std::string second)
      : socket(io), pause(io), first(std::move(first)), second(std::move(second)) {}
  void serve() {
    asio::async_read_until(socket, request, "\r\n\r\n", [self = shared_from_this()](auto ec, std::size_t) {
      if (ec) return;
      asio::async_write(self->socket, asio::buffer(self->first), [self](auto ec, std::size_t) {
        if (ec) return;
        if (self->second.empty()) return self->end();
        self->pause.expires_after(1ms);
        self->pause.async_wait([self](auto ec) {
          if (ec) return;
          asio::async_write(self->socket, asio::buffer(self->second), [self](auto, std::size_t) { self->end(); });
        });
      });
    });
  }
  void end() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
  tcp::socket socket;
  asio::steady_timer pause;
  asio::streambuf request;
  std::string first, second;
};

// What Beast's parser makes of the whole answer given at once, with the engine's limits:
// the final status and the body, or nothing for an answer that is broken or cut short.
std::optional<std::pair<int, std::string>> reference(std::string_view in) {
  namespace http = boost::beast::http;
  for (;;) {
    http::response_parser<http::string_body> p;
    p.header_limit(64 * 1024);
    p.body_limit(boost::none);
    p.eager(true);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (!p.is_done()) {
      const std::size_t n = p.put(asio::buffer(in.data() + used, in.size() - used), ec);
      used += n;
      if (ec && ec != http::error::need_more) return std::nullopt;
      if (p.is_done()) break;
      if (n == 0 || used == in.size()) {  // nothing more to give: the upstream closed here
        if (!p.got_some()) return std::nullopt;  // not even the start of an answer
        ec = {};
        p.put_eof(ec);
        if (ec) return std::nullopt;
        break;
      }
    }
    const int status = p.get().result_int();
    if (status >= 100 && status < 200 && status != 101) {  // interim: the next answer follows
      in.remove_prefix(used);
      continue;
    }
    if (status == 101 || status < 100 || status > 599) return std::nullopt;  // not to be relayed
    return std::make_pair(status, std::move(p.get().body()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Loop loop;
  if (size < 2 || size > 4096) return 0;
  const std::string answer(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t cut = answer.empty() ? 0 : data[0] % (answer.size() + 1);
  const int take_every = (data[1] & 1) ? 3 : 1;
  const bool ready = (data[1] & 2) != 0;

  auto upstream = std::make_shared<Upstream>(loop.io, answer.substr(0, cut), answer.substr(cut));
  loop.acceptor.async_accept(upstream->socket, [upstream](auto ec) {
    if (!ec) upstream->serve();
  });

  std::string body;
  bool finished = false;
  {
    app_lib::http::UpstreamEngine engine(loop.io);
    boost::beast::flat_buffer out;
    int notices = 0;
    std::shared_ptr<app_lib::http::AsyncTransfer> t;
    const auto take = [&] {
      if (!t->has_body()) return;
      t->take_body_into(out);
      body += boost::beast::buffers_to_string(out.data());
      out.clear();
    };
    t = engine.start({.method = "GET", .url = loop.url, .headers = {}, .body = {}}, {}, [&] {
      if (++notices % take_every == 0 || t->paused() || t->done()) take();
      if (t->done()) {
        finished = true;
      } else if (t->paused()) {
        t->resume();
      }
    });
    if (ready) t->set_ready([] { return true; });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      if (loop.io.stopped()) loop.io.restart();
      loop.io.run_one_for(50ms);
    }
    if (!finished) std::abort();  // the answer has ended, so must the transfer
    const auto expected = reference(answer);
    if (t->error().empty() != expected.has_value() ||
        (expected && (t->head().status != expected->first || body != expected->second))) {
      std::fprintf(stderr, "engine: %s, status %d, %zu body bytes; Beast's parser: %s, status %d, %zu body bytes\n",
                   t->error().empty() ? "completed" : t->error().c_str(), t->head_complete() ? t->head().status : 0,
                   body.size(), expected ? "whole" : "broken", expected ? expected->first : 0,
                   expected ? expected->second.size() : 0);
      std::abort();
    }
  }
  // The engine is gone: let the upstream's and the engine's last handlers run.
  boost::system::error_code ignored;
  upstream->socket.close(ignored);
  upstream->pause.cancel();
  loop.acceptor.cancel();
  loop.io.restart();
  loop.io.poll();
  return 0;
}
