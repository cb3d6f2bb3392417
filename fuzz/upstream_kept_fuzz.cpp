// The relay's upstream client over kept connections, with an upstream on loopback (on the
// same loop) whose answers are followed by stray bytes: with the answer, or a moment after
// the transfer has ended, on a connection that then stays open or is closed. Transfers run
// one after another on one engine, each with one of two credentials, by GET or POST; the
// upstream may also close a connection on taking a request, without a byte of answer.
//
// Every transfer must end; one that completes has exactly its own answer (status 200 and a
// body naming the transfer and a value of this run the input cannot guess), so bytes
// beyond another answer are never delivered as this one's; one fails only when the upstream
// closed on taking its request. The upstream checks that a connection only ever carries
// one credential's requests, and that no POST reaches it twice.
//
// The input: per transfer a byte of choices and the stray bytes (up to 512, or 16 times
// those, past the engine's bound on a chunk's framing).
#include <fuzzer/FuzzedDataProvider.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/upstream.h"
#include "http/upstream_engine.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "upstream_kept_fuzz: %s\n", what.c_str());
  std::abort();
}

struct Script {
  bool chunked = false;
  bool post = false;
  bool second_credential = false;
  bool close_after = false;        // the upstream closes the connection after the answer (and the stray bytes)
  bool close_on_request = false;   // the upstream closes on the first arrival of the request, without answering
  bool stray_later = false;        // the stray bytes come after the transfer has ended, not with the answer
  std::string stray;
};

struct Loop {
  Loop() { ::signal(SIGPIPE, SIG_IGN); }
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/mcp";
};

std::string credential_of(const Script& s) { return s.second_credential ? "Bearer tsk_b" : "Bearer tsk_a"; }

std::string body_of(std::size_t transfer, const std::string& nonce) {
  return "answer-" + std::to_string(transfer) + "-" + nonce;
}

std::string answer_of(const Script& s, const std::string& body) {
  if (!s.chunked) return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  char size[24];
  const int n = std::snprintf(size, sizeof size, "%zx", body.size());
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size, n) + "\r\n" + body +
         "\r\n0\r\n\r\n";
}

// The value of a request field, from a head whose lines end with CRLF.
std::string field(std::string_view head, std::string_view name) {
  const std::string key = "\r\n" + std::string(name) + ": ";
  const auto at = head.find(key);
  if (at == std::string_view::npos) return {};
  const auto from = at + key.size();
  return std::string(head.substr(from, head.find("\r\n", from) - from));
}

struct Upstream;

// One accepted connection: it reads requests and answers each as the script says.
struct Session : std::enable_shared_from_this<Session> {
  Session(asio::io_context& io, Upstream& u) : socket(io), upstream(u) {}
  void read();
  void take(std::string_view head, std::size_t head_size, std::size_t body_size);
  void close() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
  tcp::socket socket;
  Upstream& upstream;
  std::string in;
  char room[4096];
  std::string credential;  // of the first request on it
  bool first = true;
};

struct Upstream {
  Upstream(Loop& l, std::vector<Script> s, std::string n) : loop(l), scripts(std::move(s)), nonce(std::move(n)) {}
  void accept() {
    auto session = std::make_shared<Session>(loop.io, *this);
    loop.acceptor.async_accept(session->socket, [this, session](boost::system::error_code ec) {
      if (ec) return;
      // Each write goes out at once: stray bytes are on the engine's side before the next
      // transfer starts, never held back for an acknowledgement.
      boost::system::error_code ignored;
      session->socket.set_option(tcp::no_delay(true), ignored);
      sessions.push_back(session);
      session->read();
      accept();
    });
  }
  Loop& loop;
  std::vector<Script> scripts;
  std::string nonce;
  std::vector<std::shared_ptr<Session>> sessions;
  std::set<std::size_t> closed_on;          // transfers whose first arrival was closed on
  std::set<std::size_t> posts;              // POSTs that arrived
  int in_progress = 0;                      // arrivals whose answer is being written
  // Stray bytes to send after the transfer has ended, and where.
  std::map<std::size_t, std::weak_ptr<Session>> later;
};

void Session::read() {
  socket.async_read_some(asio::buffer(room), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
    if (ec) return;
    self->in.append(self->room, n);
    const auto end = self->in.find("\r\n\r\n");
    if (end == std::string::npos) return self->read();
    const std::string head = self->in.substr(0, end + 2);
    const std::string length = field(head, "Content-Length");
    const std::size_t body = length.empty() ? 0 : std::stoul(length);
    if (self->in.size() < end + 4 + body) return self->read();
    self->take(head, end + 4, body);
  });
}

void Session::take(std::string_view head, std::size_t head_size, std::size_t body_size) {
  const std::size_t id = std::stoul(field(head, "X-Transfer"));
  const std::string auth = field(head, "Authorization");
  in.erase(0, head_size + body_size);
  if (id >= upstream.scripts.size()) fault("a request of no transfer");
  const Script& s = upstream.scripts[id];
  if (auth != credential_of(s)) fault("a request with another credential than its own");
  if (first) credential = auth;
  first = false;
  if (auth != credential) fault("a connection carried requests of two credentials");
  if (head.starts_with("POST ") && !upstream.posts.insert(id).second) fault("a POST arrived twice");
  if (s.close_on_request && upstream.closed_on.insert(id).second) return close();
  std::string out = answer_of(s, body_of(id, upstream.nonce));
  if (!s.stray_later) out += s.stray;
  auto bytes = std::make_shared<std::string>(std::move(out));
  ++upstream.in_progress;
  asio::async_write(socket, asio::buffer(*bytes), [self = shared_from_this(), bytes, id](boost::system::error_code ec, std::size_t) {
    --self->upstream.in_progress;
    if (ec) return;
    const Script& s = self->upstream.scripts[id];
    if (s.stray_later) {
      self->upstream.later[id] = self;
    } else if (s.close_after) {
      return self->close();
    }
    self->read();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Loop loop;
  static std::uint64_t runs = 0;
  FuzzedDataProvider in(data, size);
  std::vector<Script> scripts;
  while (in.remaining_bytes() > 0 && scripts.size() < 6) {
    const std::uint8_t choice = in.ConsumeIntegral<std::uint8_t>();
    Script s;
    s.chunked = choice & 1;
    s.post = choice & 2;
    s.second_credential = choice & 4;
    s.close_after = choice & 8;
    s.close_on_request = choice & 16;
    s.stray_later = choice & 32;
    s.stray = in.ConsumeRandomLengthString(512);
    if (choice & 64) {
      const std::string once = s.stray;
      for (int k = 1; k < 16; ++k) s.stray += once;
    }
    scripts.push_back(std::move(s));
  }
  if (scripts.empty()) return 0;
  const std::string nonce = std::to_string(++runs) + "x" + std::to_string(reinterpret_cast<std::uintptr_t>(&in) % 9973);

  Upstream upstream(loop, scripts, nonce);
  upstream.accept();
  {
    app_lib::http::UpstreamEngine engine(loop.io);
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      const Script& s = scripts[i];
      app_lib::http::UpstreamRequest request{s.post ? "POST" : "GET", loop.url,
                                             {{"Authorization", credential_of(s)}, {"X-Transfer", std::to_string(i)}},
                                             s.post ? "{}" : ""};
      std::string body;
      boost::beast::flat_buffer out;
      std::shared_ptr<app_lib::http::AsyncTransfer> t;
      const auto take = [&] {
        if (!t->has_body()) return;
        t->take_body_into(out);
        body += boost::beast::buffers_to_string(out.data());
        out.clear();
      };
      t = engine.start(request, {}, [&] {
        take();
        if (!t->done() && t->paused()) t->resume();
      });
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while ((!t->done() || upstream.in_progress > 0) && std::chrono::steady_clock::now() < deadline) {
        if (loop.io.stopped()) loop.io.restart();
        loop.io.run_one_for(20ms);
      }
      if (!t->done()) fault("transfer " + std::to_string(i) + " did not end");
      loop.io.restart();
      loop.io.poll();
      take();
      if (t->error().empty()) {
        if (t->head().status != 200 || body != body_of(i, nonce)) {
          fault("transfer " + std::to_string(i) + " completed with status " + std::to_string(t->head().status) +
                " and a body of another: " + body.substr(0, 200));
        }
      } else if (!s.close_on_request) {
        fault("transfer " + std::to_string(i) + " failed: " + t->error());
      }
      // The stray bytes that come a moment later, and the close after them.
      if (auto it = upstream.later.find(i); it != upstream.later.end()) {
        if (auto session = it->second.lock()) {
          boost::system::error_code ignored;
          if (!s.stray.empty()) asio::write(session->socket, asio::buffer(s.stray), ignored);
          if (s.close_after) session->close();
        }
        upstream.later.erase(it);
      }
      loop.io.restart();
      loop.io.poll();
    }
  }
  // The engine is gone: the upstream's connections and its last handlers go too.
  loop.acceptor.cancel();
  for (auto& session : upstream.sessions) session->close();
  loop.io.restart();
  loop.io.poll();
  return 0;
}
