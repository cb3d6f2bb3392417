// The relay's upstream client on an event loop, against upstreams that answer in every
// way HTTP/1.1 allows, close kept connections, speak TLS or sit behind a proxy.
#include "http/upstream_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_cloud.h"
#include "fakes/fake_proxy.h"
#include "fakes/test_ca.h"
#include "http/upstream.h"
#include "support/test_support.h"

namespace app_lib::http {
namespace {

using namespace std::chrono_literals;

// A TCP socket bound to an ephemeral port of 127.0.0.1 (not listening yet), and that port.
int bound_loopback_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// An upstream that answers every request with the same bytes, one connection at a time,
// and closes the connection after each answer when told to. An answer given in pieces is
// sent in as many writes, 20 ms apart, so that each arrives in a read of its own. Given a
// list of answers, it answers the requests with them in turn; an answer of no pieces
// closes the connection without a byte of answer.
class ScriptedUpstream {
 public:
  ScriptedUpstream(std::string answer, bool close_after)
      : ScriptedUpstream(std::vector<std::string>{std::move(answer)}, close_after) {}
  ScriptedUpstream(std::vector<std::string> pieces, bool close_after)
      : ScriptedUpstream(std::vector<std::vector<std::string>>{std::move(pieces)}, close_after) {}
  ScriptedUpstream(std::vector<std::vector<std::string>> answers, bool close_after)
      : answers_(std::move(answers)), close_after_(close_after) {
    listener_ = bound_loopback_socket(port_);
    ::listen(listener_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedUpstream() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  int accepted() const { return accepted_.load(); }
  int requests() const { return requests_.load(); }
  // Requests dealt with: their answer wholly sent, and the connection closed when it closes
  // after it (or on the request). The next transfer waits for this, so that what the
  // upstream does after an answer has reached the engine's side before it starts.
  int settled() const { return settled_.load(); }

 private:
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void serve() {
    while (readable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Each piece goes out when written, not held back for the acknowledgement of the last.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ++accepted_;
      std::string in;
      char buf[4096];
      bool closing = false;
      while (readable(fd)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        const auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        in.erase(0, end + 4);
        ++requests_;
        const auto& pieces = answers_[served_++ % answers_.size()];
        closing = pieces.empty() || close_after_;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          (void)!::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
        }
        if (closing) break;
        ++settled_;
      }
      ::close(fd);
      if (closing) ++settled_;
    }
  }

  std::vector<std::vector<std::string>> answers_;
  std::size_t served_ = 0;  // on the upstream's thread
  bool close_after_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> settled_{0};
  std::thread thread_;
};

struct Outcome {
  int status = 0;
  std::string fields;  // of the final head, "name: value" lines in order
  std::string body;
  std::string error;
};

// How the owner of a transfer takes its body: at every notice, or only at every n-th and
// when the transfer has paused; whether it says it could send at once; whether it also
// takes what is there every millisecond, between notices, as an owner does whose client
// has taken the last bytes.
struct Pace {
  int take_every = 1;
  bool ready = false;
  bool between = false;
};

// Runs one transfer on `io` to its end, taking its body as it comes.
Outcome run(boost::asio::io_context& io, UpstreamEngine& engine, const UpstreamRequest& request,
            const UpstreamOptions& options = {}, Pace pace = {}) {
  Outcome out;
  boost::beast::flat_buffer taken;
  bool finished = false;
  int notices = 0;
  std::shared_ptr<AsyncTransfer> t;
  const auto take_body = [&] {
    if (!t->has_body()) return;
    t->take_body_into(taken);
    out.body += boost::beast::buffers_to_string(taken.data());
    taken.clear();
  };
  boost::asio::steady_timer tick(io);
  std::function<void()> take_between = [&] {
    tick.expires_after(1ms);
    tick.async_wait([&](boost::system::error_code ec) {
      if (ec || finished) return;
      take_body();
      if (t->paused()) t->resume();
      take_between();
    });
  };
  t = engine.start(request, options, [&] {
    if (++notices % pace.take_every == 0 || t->paused() || t->done()) take_body();
    if (t->done()) {
      finished = true;
    } else if (t->paused()) {
      t->resume();
    }
  });
  if (pace.ready) t->set_ready([] { return true; });
  if (pace.between) take_between();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(50ms);
  }
  tick.cancel();  // its handler sees this call's locals: it runs before they go
  io.restart();
  io.poll();
  if (t->head_complete()) {
    out.status = t->head().status;
    for (const auto& [name, value] : t->head().headers) out.fields += name + ": " + value + "\n";
  }
  out.error = finished ? t->error() : "did not finish";
  return out;
}

TEST(UpstreamEngine, TakesEveryFormOfAnswerAndKeepsTheConnectionWhenItMay) {
  const std::string big(600 * 1024, 'b');  // more than the largest single read
  struct Case {
    const char* name;
    std::vector<std::string> answer;
    bool close_after;
    int status;
    std::string body;
    int connections;  // for two transfers in a row
    const char* fields = nullptr;  // of the final head, when checked
  };
  const Case cases[] = {
      {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, false, 200, "hello", 1},
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n"}, false,
       200, "hello", 1},
      {"interim answer first",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello"}, false, 201, "hello",
       1},
      // The fields of an interim answer are not the final answer's.
      {"interim answer with fields",
       {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Length: 2\r\n"
        "x-two:  two \r\n\r\nok"},
       false, 200, "ok", 1, "X-One: 1\nContent-Length: 2\nx-two: two\n"},
      {"no body", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, 204, "", 1},
      // A head that takes more than one read, all of it there at once.
      {"long head",
       {"HTTP/1.1 200 OK\r\nX-Long: " + std::string(40 * 1024, 'l') + "\r\nContent-Length: 2\r\n\r\nok"}, false,
       200, "ok", 1},
      {"until the close", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello"}, true, 200, "hello", 2},
      // Kept, then closed by the upstream unannounced: the next request goes on a new one.
      {"closed while kept", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, true, 200, "hello", 2},
      // Reads that end inside a chunk's framing, and bodies that come after their head.
      {"chunked in pieces",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n", "he\r\n3\r", "\nllo\r\n0\r\n", "\r\n"}, false, 200,
       "hello", 1},
      {"length in pieces", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "he", "llo"}, false, 200, "hello", 1},
      {"long length", {"HTTP/1.1 200 OK\r\nContent-Length: 614400\r\n\r\n" + big.substr(0, 1000), big.substr(1000)},
       false, 200, big, 1},
      // More than announced: the rest is not read as the next answer's head, whether it came
      // with the answer or a moment after it (the connection is looked at when it is taken).
      {"more than its length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "helloHTTP/1.1 200 OK\r\n\r\n"}, false,
       200, "hello", 2},
      {"more than its length, a moment later",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"}, false,
       200, "hello", 2},
      {"more than its length at once", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\n\r\n"},
       false, 200, "hello", 2},
      {"more after the last chunk, a moment later",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"},
       false, 200, "hello", 2},
      {"more after no body, a moment later",
       {"HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"}, false, 204, "", 2},
      // More than a chunk's framing may hold, behind a whole answer: not framing, the answer
      // is whole.
      {"much more than its length at once",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + std::string(6000, 'x')}, false, 200, "hello", 2},
      {"much more after the last chunk at once",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + std::string(6000, 'x')},
       false, 200, "hello", 2},
      // Bytes of a next answer right behind a body of known length, in the same write.
      {"long length with more",
       {"HTTP/1.1 200 OK\r\nContent-Length: 614400\r\n\r\n" + big.substr(0, 1000),
        big.substr(1000) + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"},
       false, 200, big, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream upstream(c.answer, c.close_after);
    boost::asio::io_context io;
    UpstreamEngine engine(io);
    for (int i = 0; i < 2; ++i) {
      const Outcome out = run(io, engine, {"GET", upstream.url(), {}, ""});
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.status, c.status);
      EXPECT_EQ(out.body, c.body);
      if (c.fields) {
        EXPECT_EQ(out.fields, c.fields);
      }
      // What the upstream does after the answer (more bytes, a close) comes before the next
      // transfer.
      ASSERT_TRUE(testing::eventually([&] { return upstream.settled() == i + 1; }));
    }
    EXPECT_EQ(upstream.accepted(), c.connections);
    EXPECT_EQ(engine.running(), 0u);
  }
}

// The answers on a kept connection are parsed into the room of the ones before: each
// transfer's head holds exactly its own answer's fields, fewer, more or longer.
// Bytes that differ from their neighbours far apart: a piece put in the wrong place, lost
// or given twice changes the body.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<char>(x >> 24);
  }
  return bytes;
}

TEST(UpstreamEngine, ABodyTakenAtAnyPaceArrivesWholeAndInOrder) {
  const std::string body = patterned(3 * 1024 * 1024 + 777);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0, size = 1; at < body.size(); at += size, size = size * 3 % 200003 + 1) {
    size = std::min(size, body.size() - at);
    char line[24];
    chunked += std::string_view(line, std::snprintf(line, sizeof line, "%zx\r\n", size));
    chunked += body.substr(at, size) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string length = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // In pieces, so that reads find the socket empty between them and hold what came before.
  std::vector<std::string> by_length{length};
  for (std::size_t at = 0; at < body.size(); at += 700 * 1024) by_length.push_back(body.substr(at, 700 * 1024));
  const struct {
    const char* name;
    std::vector<std::string> answer;
  } answers[] = {{"length", by_length}, {"length at once", {length + body}}, {"chunked", {chunked}}};
  const Pace paces[] = {{1, false}, {1, true}, {3, false}, {3, true}, {1000, false}, {1000, false, true},
                        {1000, true, true}};
  for (const auto& a : answers) {
    for (const Pace& pace : paces) {
      SCOPED_TRACE(std::string(a.name) + ", taken every " + std::to_string(pace.take_every) +
                   (pace.ready ? ", ready" : "") + (pace.between ? ", between" : ""));
      ScriptedUpstream upstream(a.answer, false);
      boost::asio::io_context io;
      UpstreamEngine engine(io);
      for (int i = 0; i < 2; ++i) {  // the second on the kept connection
        const Outcome out = run(io, engine, {"GET", upstream.url(), {}, ""}, {}, pace);
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.body.size(), body.size());
        EXPECT_TRUE(out.body == body) << "the body differs";
      }
    }
  }
}

TEST(UpstreamEngine, EachAnswerOnAKeptConnectionHasOnlyItsOwnFields) {
  const std::string long_value(3000, 'v');
  const std::vector<std::string> fields = {
      "A: 1\nBee: a value longer than a short string\nContent-Length: 2\n",
      "Content-Length: 2\n",
      "C: " + long_value + "\nD: 4\nE: 5\nF: 6\nG: 7\nH: 8\nI: 9\nJ: 10\nContent-Length: 2\n",
      "A: 1\nBee: again\nContent-Length: 2\n",
  };
  std::vector<std::vector<std::string>> answers;
  for (std::string f : fields) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (std::size_t at; (at = f.find('\n')) != std::string::npos; f.erase(0, at + 1)) head += f.substr(0, at) + "\r\n";
    answers.push_back({head + "\r\nok"});
  }
  ScriptedUpstream upstream(answers, false);
  boost::asio::io_context io;
  UpstreamEngine engine(io);
  for (std::size_t i = 0; i < 2 * fields.size(); ++i) {
    const Outcome out = run(io, engine, {"GET", upstream.url(), {}, ""});
    EXPECT_EQ(out.error, "") << i;
    EXPECT_EQ(out.body, "ok") << i;
    EXPECT_EQ(out.fields, fields[i % fields.size()]) << "transfer " << i;
  }
  EXPECT_EQ(upstream.accepted(), 1);
}

TEST(UpstreamEngine, AnAnswerCutShortIsAnError) {
  struct Case {
    const char* name;
    std::string answer;
    int status;  // 0: no head came
    std::string body;
    std::string error;  // a part of the error text
  } cases[] = {
      {"within the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel", 200, "hel", "the answer broke off"},
      {"within a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 200, "hel",
       "the answer broke off: partial message"},
      {"before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n", 200, "hel",
       "the answer broke off: partial message"},
      {"within the head", "HTTP/1.1 200 OK\r\nContent-Len", 0, "", "could not read the answer: partial message"},
      {"a head past the limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n", 0, "",
       "could not read the answer: header limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream upstream(c.answer, true);
    boost::asio::io_context io;
    UpstreamEngine engine(io);
    const Outcome out = run(io, engine, {"GET", upstream.url(), {}, ""});
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.body);
    EXPECT_THAT(out.error, ::testing::HasSubstr(c.error));
    EXPECT_EQ(engine.idle_connections(), 0u);
  }
}

// Framing that never ends must not grow the engine's buffer: past its bound the answer is
// broken, and framing within the bounds is taken as before. The upstream keeps the
// connection open, so that only the bound can end the transfer.
TEST(UpstreamEngine, ChunkFramingHasBounds) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Trailer fields of 64 KiB and more in all, each in a write of its own.
  std::vector<std::string> fields{head + "5\r\nhello\r\n0\r\n"};
  for (int i = 0; i < 8; ++i) fields.push_back("X-T" + std::to_string(i) + ": " + std::string(9000, 'v') + "\r\n");
  struct Case {
    const char* name;
    std::vector<std::string> answer;
    std::string body;
    std::string error;  // a part of the error text; empty: completes
  } cases[] = {
      {"a size line that does not end", {head + "5;ext=" + std::string(100 * 1024, 'e')}, "",
       "the answer broke off: a chunk's size line is longer than 4096 bytes"},
      {"a size line that does not end, in pieces",
       {head + "5\r\nhello\r\n", "5;" + std::string(3000, 'e'), std::string(3000, 'e'), std::string(3000, 'e')}, "hello",
       "the answer broke off: a chunk's size line is longer than 4096 bytes"},
      {"the last chunk's line that does not end", {head + "0;" + std::string(10 * 1024, 'e')}, "",
       "the answer broke off: a chunk's size line is longer than 4096 bytes"},
      {"a trailer section that does not end",
       {head + "5\r\nhello\r\n0\r\nX-Trailer: " + std::string(100 * 1024, 't')}, "hello",
       "the answer broke off: its trailer section is longer than 65536 bytes"},
      {"many trailer fields", fields, "hello", "the answer broke off: its trailer section is longer than 65536 bytes"},
      {"an extension within the bound", {head + "5;" + std::string(4000, 'e') + "\r\nhello\r\n0\r\n\r\n"}, "hello", ""},
      {"a trailer section within the bound",
       {head + "5\r\nhello\r\n0\r\nX-Trailer: " + std::string(60 * 1024, 't') + "\r\n\r\n"}, "hello", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream upstream(c.answer, false);
    boost::asio::io_context io;
    UpstreamEngine engine(io);
    UpstreamOptions options;
    options.total_timeout = 5s;  // without a bound the transfer would wait for ever
    const Outcome out = run(io, engine, {"GET", upstream.url(), {}, ""}, options);
    EXPECT_EQ(out.body, c.body);
    if (c.error.empty()) {
      EXPECT_EQ(out.error, "");
    } else {
      EXPECT_THAT(out.error, ::testing::HasSubstr(c.error));
      EXPECT_EQ(engine.idle_connections(), 0u);
    }
  }
}

// 101 hands the connection over to another protocol, and a status outside 100-599 is no
// HTTP status: neither is an answer the relay can pass on.
TEST(UpstreamEngine, AStatusThatCannotBeRelayedIsAnError) {
  struct Case {
    std::string answer;
    int status;  // 0: refused
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 0},
      {"HTTP/1.1 600 Beyond\r\nContent-Length: 2\r\n\r\nok", 0},
      {"HTTP/1.1 999 Far\r\nContent-Length: 2\r\n\r\nok", 0},
      {"HTTP/1.1 000 None\r\nContent-Length: 2\r\n\r\nok", 0},
      {"HTTP/1.1 099 Low\r\nContent-Length: 2\r\n\r\nok", 0},
      {"HTTP/1.1 599 Last\r\nContent-Length: 2\r\n\r\nok", 599},
      {"HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 20));
    ScriptedUpstream upstream(c.answer, false);
    boost::asio::io_context io;
    UpstreamEngine engine(io);
    const Outcome out = run(io, engine, {"GET", upstream.url(), {}, ""});
    EXPECT_EQ(out.status, c.status);
    if (c.status == 0) {
      EXPECT_THAT(out.error, ::testing::MatchesRegex("the upstream answered with status [0-9]+, which cannot be relayed"));
      EXPECT_EQ(engine.idle_connections(), 0u);
    } else {
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.body, "ok");
    }
  }
}

// Connections are kept apart per credential: a request never goes on a connection that
// carried another credential's requests.
TEST(UpstreamEngine, EachCredentialHasItsOwnConnections) {
  fakes::FakeCloud cloud;
  boost::asio::io_context io;
  UpstreamEngine engine(io);
  const std::vector<std::pair<std::string, std::string>> a{{"Authorization", "Bearer tsk_a"}};
  const std::vector<std::pair<std::string, std::string>> b{{"authorization", "Bearer tsk_b"}};
  const std::vector<std::pair<std::string, std::string>> none{};
  const std::vector<std::pair<std::string, std::string>>* order[] = {&a, &b, &a, &none, &b, &none, &a};
  for (const auto* headers : order) {
    const Outcome out = run(io, engine, {"POST", cloud.mcp_url(), *headers, "{}"});
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.status, 200);
  }
  EXPECT_EQ(cloud.connections_accepted(), 3u);
  EXPECT_EQ(engine.idle_connections(), 3u);
}

// A kept connection closed by the upstream: a close that has arrived is seen before the
// connection is taken, and any request then goes on a new one. A close that comes only
// after the request has gone (the upstream took it and ended without answering) leaves a
// request that may have been acted on: it goes again only when its method allows that.
TEST(UpstreamEngine, ARequestTheUpstreamMayHaveReceivedIsNotSentTwice) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* method;
    bool closed_before;  // the upstream closes after each answer; else it closes on taking the second request
    bool completes;      // the second transfer
    int requests;        // that the upstream received
  } cases[] = {
      {"POST", true, true, 2}, {"GET", true, true, 2},   {"DELETE", true, true, 2},
      {"POST", false, false, 2}, {"GET", false, true, 3}, {"DELETE", false, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.closed_before ? ", closed before" : ", closed on the request"));
    std::unique_ptr<ScriptedUpstream> upstream =
        c.closed_before ? std::make_unique<ScriptedUpstream>(ok, true)
                        : std::make_unique<ScriptedUpstream>(std::vector<std::vector<std::string>>{{ok}, {}, {ok}}, false);
    boost::asio::io_context io;
    UpstreamEngine engine(io);
    const std::string body = c.method == std::string("POST") ? "{}" : "";
    ASSERT_EQ(run(io, engine, {c.method, upstream->url(), {}, body}).error, "");
    ASSERT_TRUE(testing::eventually([&] { return upstream->settled() == 1; }));  // the close, when it comes first
    const Outcome second = run(io, engine, {c.method, upstream->url(), {}, body});
    if (c.completes) {
      EXPECT_EQ(second.error, "");
      EXPECT_EQ(second.body, "ok");
    } else {
      EXPECT_THAT(second.error, ::testing::HasSubstr("the request was not sent again"));
    }
    EXPECT_EQ(upstream->requests(), c.requests);
  }
}

TEST(UpstreamEngine, ARequestThatCouldSmuggleAnotherIsNotSent) {
  ScriptedUpstream upstream("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false);
  boost::asio::io_context io;
  UpstreamEngine engine(io);
  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"Mcp-Session-Id", "a\r\nX-Other: b"}, {"Bad Name", "x"}, {"", "x"}}) {
    const Outcome out = run(io, engine, {"POST", upstream.url(), {header}, "{}"});
    EXPECT_EQ(out.error.rfind("invalid request header", 0), 0u) << out.error;
  }
  const Outcome bad_url = run(io, engine, {"GET", "ftp://127.0.0.1/x", {}, ""});
  EXPECT_NE(bad_url.error, "");
  EXPECT_EQ(upstream.accepted(), 0);
}

TEST(UpstreamEngine, RequestCarriesItsHeadersAndBody) {
  fakes::FakeCloud cloud;
  boost::asio::io_context io;
  UpstreamEngine engine(io);
  // A body the socket takes at once, one it takes only in parts (the rest is written as
  // the upstream reads), then a small one again on the same kept connection.
  const std::string bodies[] = {R"({"jsonrpc":"2.0","id":1})", std::string(8 << 20, 'x'), R"({"id":2})"};
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    SCOPED_TRACE(i);
    const Outcome out = run(io, engine,
                            {"POST", cloud.mcp_url(), {{"Authorization", "Bearer tsk_x"}, {"Content-Type", "application/json"}},
                             bodies[i]});
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.status, 200);
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "/mcp");
    EXPECT_TRUE(requests[i].body == bodies[i]) << requests[i].body.size() << " bytes";
    EXPECT_EQ(requests[i].bearer, "tsk_x");
    EXPECT_EQ(requests[i].header("Host"), "127.0.0.1:" + std::to_string(cloud.port()));
  }
}

// https is verified against the given authorities, directly and through a proxy's tunnel.
TEST(UpstreamEngine, TlsIsVerifiedDirectlyAndThroughTheProxy) {
  testing::TempDir dir;
  const auto certs = fakes::make_test_certificates(dir.path());
  fakes::FakeCloud cloud(fakes::FakeCloudOptions{certs.server_cert_pem, certs.server_key_pem});
  ASSERT_TRUE(cloud.mcp_url().starts_with("https://"));
  fakes::FakeProxy proxy;
  UpstreamOptions trusting;
  trusting.ca_file = certs.ca_file.string();
  UpstreamOptions other;
  const auto other_dir = dir.path() / "other";
  std::filesystem::create_directories(other_dir);
  other.ca_file = fakes::make_test_certificates(other_dir).ca_file.string();

  const char* saved = std::getenv("https_proxy");
  const std::string kept = saved ? saved : "";
  for (const bool through_proxy : {false, true}) {
    SCOPED_TRACE(through_proxy ? "through the proxy" : "directly");
    if (through_proxy) {
      ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    } else {
      ::unsetenv("https_proxy");
    }
    boost::asio::io_context io;
    UpstreamEngine engine(io);
    const Outcome refused = run(io, engine, {"POST", cloud.mcp_url(), {}, "{}"}, other);
    EXPECT_NE(refused.error.find("TLS handshake failed"), std::string::npos) << refused.error;
    const Outcome trusted = run(io, engine, {"POST", cloud.mcp_url(), {}, "{}"}, trusting);
    EXPECT_EQ(trusted.error, "");
    EXPECT_EQ(trusted.status, 200);
  }
  if (saved) {
    ::setenv("https_proxy", kept.c_str(), 1);
  } else {
    ::unsetenv("https_proxy");
  }
  const auto tunnels = proxy.requests();
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[0].rfind("CONNECT 127.0.0.1:" + std::to_string(cloud.port()) + " HTTP/1.1\r\n", 0), 0u)
      << tunnels[0];
}

// Nothing of TLS itself (a record after the handshake) makes a kept connection look as if
// bytes were left on it: https connections are reused.
TEST(UpstreamEngine, KeptTlsConnectionsAreReused) {
  testing::TempDir dir;
  const auto certs = fakes::make_test_certificates(dir.path());
  fakes::FakeCloud cloud(fakes::FakeCloudOptions{certs.server_cert_pem, certs.server_key_pem});
  UpstreamOptions trusting;
  trusting.ca_file = certs.ca_file.string();
  boost::asio::io_context io;
  UpstreamEngine engine(io);
  for (int i = 0; i < 4; ++i) {
    const Outcome out = run(io, engine, {"POST", cloud.mcp_url(), {{"Authorization", "Bearer tsk_x"}}, "{}"}, trusting);
    ASSERT_EQ(out.error, "");
    std::this_thread::sleep_for(20ms);  // what the upstream sends after an answer, if anything
  }
  EXPECT_EQ(cloud.connections_accepted(), 1u);
}

TEST(UpstreamEngine, AnUpstreamThatIsNotThereFailsWithTheReason) {
  std::uint16_t port = 0;
  const int fd = bound_loopback_socket(port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";  // bound, not listening
  boost::asio::io_context io;
  UpstreamEngine engine(io);
  const Outcome out = run(io, engine, {"GET", url, {}, ""});
  ::close(fd);
  EXPECT_EQ(out.error.rfind("could not connect to 127.0.0.1:", 0), 0u) << out.error;
  EXPECT_EQ(engine.running(), 0u);
}

}  // namespace
}  // namespace app_lib::http
