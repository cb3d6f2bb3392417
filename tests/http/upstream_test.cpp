/*
 * Exercises the upstream HTTP client against a local fake server, in two ways. Blocking tests call
 * fetch() and inspect the result or its error text. Streaming tests start a transfer on an
 * UpstreamEngine through Followed, whose callback drains the body and records times while
 * run_until pumps the io_context on the test's own thread. The test then reads what Followed
 * gathered, so checks come after run_until has returned. The server's side is checked too, through
 * the requests, connections and abandoned streams that FakeCloud counts.
 */
#include "http/upstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_cloud.h"
#include "fakes/test_ca.h"
#include "http/upstream_engine.h"
#include "support/test_support.h"

namespace app_lib::http {
namespace {

using namespace std::chrono_literals;
using fakes::FakeCloud;
using Clock = std::chrono::steady_clock;

// A transfer on an engine, its body collected with the time of each piece; its owner may
// abort it after a number of pieces.
struct Followed {
  // The callback reads this member, so it must be assigned before the first callback runs: the
  // engine may not call back from inside start().
  std::shared_ptr<AsyncTransfer> transfer;
  std::string body;
  // One entry for each callback that found body bytes, not for each event the server wrote: events
  // that arrive together count as one piece.
  std::vector<Clock::time_point> pieces;
  std::optional<Clock::time_point> head_at;
  bool finished = false;
  int abort_after = 0;  // 0: never

  // The callback captures this, so a Followed must stay alive and at the same address for as long
  // as the engine may call back.
  void start(UpstreamEngine& engine, const UpstreamRequest& request) {
    transfer = engine.start(request, {}, [this] {
      // Noted before the body is looked at, so head_at is never later than the first piece, even
      // when both arrive in one callback.
      if (transfer->head_complete() && !head_at) head_at = Clock::now();
      if (transfer->has_body()) {
        boost::beast::flat_buffer taken;
        transfer->take_body_into(taken);
        body += boost::beast::buffers_to_string(taken.data());
        pieces.push_back(Clock::now());
        // After an abort, finished is set here so that run_until ends without needing another
        // callback. The return keeps the aborted transfer from being resumed below.
        if (abort_after > 0 && static_cast<int>(pieces.size()) >= abort_after) {
          transfer->abort();
          finished = true;
          return;
        }
      }
      // Checked after the body was taken, because the last bytes and the end may be reported by
      // the same callback. A transfer that paused goes on only once it is resumed, and by then its
      // bytes have been drained.
      if (transfer->done()) {
        finished = true;
      } else if (transfer->paused()) {
        transfer->resume();
      }
    });
  }
};

// Runs `io` until `done` holds (at most 20 s).
template <class Done>
void run_until(boost::asio::io_context& io, Done done) {
  // Each wait lasts at most 50 ms, so the condition and the deadline are looked at again even when
  // no handler runs. Passing the deadline is not reported: callers must check for themselves that
  // the transfer finished.
  const auto deadline = Clock::now() + 20s;
  while (!done() && Clock::now() < deadline) io.run_one_for(50ms);
}

TEST(Upstream, SendsOnlyTheGivenHeadersAndNoBodyWhenEmpty) {
  FakeCloud cloud;
  UpstreamRequest req{"POST", cloud.mcp_url(), {{"authorization", "Bearer tsk_x"}, {"mcp-session-id", "s"}}, ""};
  auto r = fetch(req, UpstreamOptions{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->head.header("content-type"), std::optional<std::string>("application/json"));
  const auto got = cloud.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_FALSE(got.had_body);
  std::vector<std::string> names;
  for (const auto& h : got.headers) names.push_back(h.first);
  // The whole list is compared in order, so a header added by the client, such as User-Agent or
  // Content-Length, fails the test. Host is the only one it may add.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "authorization", "mcp-session-id"}));
}

TEST(Upstream, MethodAndBodyPassUnchanged) {
  FakeCloud cloud;
  for (const char* method : {"GET", "DELETE", "PUT", "OPTIONS", "PATCH"}) {
    // GET goes out without a body; the others carry one naming their method, for example
    // {"m":"DELETE"}, so a body left over from an earlier request would be noticed.
    const std::string body = std::string(method) == "GET" ? "" : std::string("{\"m\":\"") + method + "\"}";
    ASSERT_TRUE(fetch({method, cloud.mcp_url(), {}, body}, {}).ok()) << method;
    const auto got = cloud.requests().back();
    EXPECT_EQ(got.method, method);
    EXPECT_EQ(got.body, body);
  }
}

// ok() tells only that an HTTP answer arrived. Judging its status is left to the caller, who gets
// the error body as well.
TEST(Upstream, ErrorStatusIsAnAnswerNotAFailure) {
  FakeCloud cloud;
  cloud.route("/mcp", [](const fakes::RecordedRequest&) { return fakes::json_reply(404, R"({"error":"gone"})"); });
  auto r = fetch({"POST", cloud.mcp_url(), {}, "{}"}, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->head.status, 404);
  EXPECT_EQ(r->body, R"({"error":"gone"})");
}

TEST(Upstream, UnreachableGivesTheClientErrorText) {
  // The port is borrowed from a server that is destroyed at the end of the inner block, so nothing
  // listens there when the fetch connects.
  std::uint16_t port;
  { FakeCloud closed; port = closed.port(); }
  auto r = fetch({"GET", "http://127.0.0.1:" + std::to_string(port) + "/mcp", {}, ""}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
}

TEST(Upstream, StreamsBodyBeforeTheUpstreamFinishes) {
  FakeCloud cloud;
  cloud.route("/mcp", [](const fakes::RecordedRequest&) {
    return fakes::event_stream_reply(5, 200ms, [](int i) { return std::to_string(i); });
  });
  boost::asio::io_context io;
  UpstreamEngine engine(io);
  const auto start = Clock::now();
  Followed f;
  f.start(engine, {"GET", cloud.mcp_url(), {}, ""});
  run_until(io, [&] { return f.finished; });
  const auto total = Clock::now() - start;
  ASSERT_TRUE(f.finished);
  EXPECT_EQ(f.transfer->error(), "");
  EXPECT_EQ(f.transfer->head().header("content-type"), std::optional<std::string_view>("text/event-stream"));
  ASSERT_FALSE(f.pieces.empty());
  ASSERT_TRUE(f.head_at.has_value());
  // The whole stream takes 800 ms; the first event must not wait for its end.
  EXPECT_GE(total, 700ms);
  // With a total of 800 ms the first piece must come before 300 ms. A client that held the body
  // back until the end would deliver it at about 800 ms and fail.
  EXPECT_LT(f.pieces.front() - start, total - 500ms);
  EXPECT_LE(*f.head_at, f.pieces.front());
}

TEST(Upstream, AbortingStopsTheTransferAndTheServerSeesIt) {
  FakeCloud cloud;
  cloud.route("/mcp", [](const fakes::RecordedRequest&) {
    // Left alone, this stream would run for about 1000 s (100000 events, 10 ms apart), so only the
    // abort can end it within the test.
    return fakes::event_stream_reply(100000, 10ms, [](int i) { return std::to_string(i); });
  });
  boost::asio::io_context io;
  UpstreamEngine engine(io);
  Followed f;
  f.abort_after = 3;
  f.start(engine, {"GET", cloud.mcp_url(), {}, ""});
  run_until(io, [&] { return f.finished; });
  EXPECT_EQ(f.pieces.size(), 3u);
  // Nothing runs io after run_until has returned, so the server must notice the close without a
  // further handler on it.
  EXPECT_TRUE(cloud.wait_streams_abandoned(1, 1s));
  EXPECT_EQ(engine.idle_connections(), 0u);  // an aborted transfer's connection is not kept
}

// A blocking fetch has an engine of its own: its connection ends with it. Transfers on one
// engine reuse their connection, whatever their method.
TEST(Upstream, ReusesConnectionsAcrossTransfers) {
  FakeCloud cloud;
  // Later counts are compared with this starting value, so connections opened by earlier tests in
  // the same process do not matter.
  const auto before = upstream_connections_opened();
  ASSERT_TRUE(fetch({"GET", cloud.mcp_url(), {}, ""}, {}).ok());
  EXPECT_EQ(upstream_connections_opened(), before + 1);
  // The server notices a close a little later than the client makes it, hence a wait rather than
  // an immediate check.
  EXPECT_TRUE(cloud.wait_connections_open(0, 2s));

  boost::asio::io_context io;
  UpstreamEngine engine(io);
  // Rounds 0, 2 and 4 send GET without a body; 1, 3 and 5 send POST with one. Each is finished
  // before the next starts, so the connection is free to be used again.
  for (int i = 0; i < 6; ++i) {
    Followed f;
    f.start(engine, {i % 2 ? "POST" : "GET", cloud.mcp_url(), {}, i % 2 ? "{}" : ""});
    run_until(io, [&] { return f.finished; });
    ASSERT_EQ(f.transfer->error(), "") << i;
    EXPECT_EQ(f.transfer->head().status, 200);
  }
  // One connection for the blocking fetch and one shared by all six transfers. The server's own
  // count below must agree.
  EXPECT_EQ(upstream_connections_opened(), before + 2);
  EXPECT_EQ(cloud.connections_accepted(), 2u);
}

TEST(Upstream, ConcurrentTransfersKeepTheirConnections) {
  FakeCloud cloud;
  // Answers that take a moment, so that the transfers overlap.
  cloud.route("/mcp", [](const fakes::RecordedRequest&) {
    return fakes::event_stream_reply(2, 5ms, [](int i) { return std::to_string(i); });
  });
  constexpr int kAtOnce = 8;
  boost::asio::io_context io;
  UpstreamEngine engine(io);
  int failures = 0;
  for (int round = 0; round < 15; ++round) {
    // Held by pointer because the vector may reallocate as it grows, while each callback keeps the
    // address of its Followed.
    std::vector<std::unique_ptr<Followed>> transfers;
    for (int t = 0; t < kAtOnce; ++t) {
      transfers.push_back(std::make_unique<Followed>());
      transfers.back()->start(engine, {"POST", cloud.mcp_url(), {}, "{}"});
    }
    run_until(io, [&] {
      for (const auto& f : transfers) {
        if (!f->finished) return false;
      }
      return true;
    });
    for (const auto& f : transfers) {
      // A transfer still unfinished at run_until's deadline counts as a failure too. In all, 15
      // rounds of 8 make 120 transfers.
      if (!f->finished || !f->transfer->error().empty()) ++failures;
    }
  }
  EXPECT_EQ(failures, 0);
  // Never more connections than transfers at once: a returned one is kept for the next.
  EXPECT_LE(cloud.connections_accepted(), static_cast<std::size_t>(kAtOnce));
}

TEST(Upstream, LargeBodyArrivingWithTheHeadPassesWholeAndInOrder) {
  std::string body;
  // Counting numbers ("0,1,2,...") make each stretch of the body different, so a lost, repeated or
  // swapped part shows up even if the length is right.
  for (int i = 0; body.size() < 5u * 1024 * 1024; ++i) body += std::to_string(i) + ',';
  FakeCloud cloud;
  // The handler refers to body instead of copying it, so body is declared before cloud and
  // outlives it.
  cloud.route("/mcp", [&](const fakes::RecordedRequest&) { return fakes::json_reply(200, body); });
  FetchOptions options;
  options.max_body = body.size();  // within the bound, to the byte
  for (int round = 0; round < 2; ++round) {
    auto got = fetch({"GET", cloud.mcp_url(), {}, ""}, options);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->head.status, 200);
    ASSERT_EQ(got->body.size(), body.size()) << round;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(got->body == body) << round;
  }
}

TEST(Upstream, SilentStreamGivesItsHeadBeforeAnyBody) {
  FakeCloud cloud;
  cloud.route("/mcp", [](const fakes::RecordedRequest&) {
    fakes::Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.stream = [](fakes::StreamWriter& w) {
      if (w.wait(300ms)) w.write("data: late\n\n");
    };
    return r;
  });
  boost::asio::io_context io;
  UpstreamEngine engine(io);
  Followed f;
  f.start(engine, {"GET", cloud.mcp_url(), {}, ""});
  // Stops at the callback that first shows the head. If the client reported the head only along
  // with the first bytes, that same callback would have filled body and the next check would fail.
  run_until(io, [&] { return f.head_at.has_value() || f.finished; });
  ASSERT_TRUE(f.head_at.has_value());
  EXPECT_TRUE(f.body.empty());
  // Carries on with the same transfer: the event written after the 300 ms silence must still
  // arrive.
  run_until(io, [&] { return f.finished; });
  EXPECT_EQ(f.body, "data: late\n\n");
}

TEST(Upstream, TlsIsVerified) {
  testing::TempDir dir;
  const auto certs = fakes::make_test_certificates(dir.path());
  // Given a certificate and key, the fake server speaks TLS and its URLs begin with https.
  FakeCloud cloud(fakes::FakeCloudOptions{certs.server_cert_pem, certs.server_key_pem});
  ASSERT_TRUE(cloud.mcp_url().starts_with("https://"));
  // Not trusted by the system's store.
  auto untrusted = fetch({"GET", cloud.mcp_url(), {}, ""}, {});
  ASSERT_FALSE(untrusted.ok());
  // Looks for the word in the error so that a failure of another kind, such as a refused
  // connection, does not pass as a verification failure.
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
  UpstreamOptions trusting;
  // The CA file is the only thing changed from the first fetch, so success here shows that the
  // refusal came from missing trust.
  trusting.ca_file = certs.ca_file.string();
  auto trusted = fetch({"GET", cloud.mcp_url(), {}, ""}, trusting);
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  EXPECT_EQ(trusted->head.status, 200);
}

TEST(Upstream, TotalTimeLimit) {
  FakeCloud cloud;
  cloud.route("/agents", [](const fakes::RecordedRequest&) {
    // An event every 100 ms for about 10 s: the transfer is never silent for 300 ms, so only a
    // limit on its whole duration can stop it.
    return fakes::event_stream_reply(100, 100ms, [](int i) { return std::to_string(i); });
  });
  UpstreamOptions opts;
  opts.total_timeout = 300ms;
  auto r = fetch({"GET", cloud.base_url() + "/agents", {}, ""}, opts);
  EXPECT_FALSE(r.ok());
}

// A fetch collects at most its bound of an answer's body, whatever the framing: a body
// announced larger is refused at its head (before a byte of it is sent here), one that is
// chunked or ends with the connection is stopped as it passes the bound (the upstream sees
// the client leave long before its end), and one of the bound's size exactly passes whole.
TEST(Upstream, FetchBoundsTheAnswersBody) {
  constexpr std::size_t kBound = 1024 * 1024;  // the default
  // 64 MiB, far more than socket buffers would be expected to hold, so the server cannot finish
  // writing to a client that stopped reading near 1 MiB.
  constexpr std::size_t kEndless = 64 * kBound;
  enum class Framing { length, chunked, close };
  struct Case {
    const char* name;
    Framing framing;
    std::size_t size;  // of the body sent
    bool head_only = false;  // HEAD: the announced length is no body of this answer
  };
  const Case cases[] = {
      {"length over", Framing::length, kBound + 1},
      {"length far over, refused at its head", Framing::length, kEndless},
      {"chunked over", Framing::chunked, kBound + 1},
      {"chunked far over", Framing::chunked, kEndless},
      {"close-delimited over", Framing::close, kBound + 1},
      {"close-delimited far over", Framing::close, kEndless},
      {"length just within", Framing::length, kBound},
      {"chunked just within", Framing::chunked, kBound},
      {"close-delimited just within", Framing::close, kBound},
      {"HEAD announcing more", Framing::length, kEndless, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    // Written by the server's handler while the test's thread is blocked in fetch(), hence atomic.
    std::atomic<std::size_t> written{0};
    cloud.route("/agents", [&](const fakes::RecordedRequest&) {
      fakes::Reply r;
      r.headers = {{"Content-Type", "application/json"}};
      // Framing::chunked is the case that sets neither stream_length nor close_delimited.
      if (c.framing == Framing::length) r.stream_length = c.size;
      r.close_delimited = c.framing == Framing::close;
      r.stream = [&](fakes::StreamWriter& w) {
        if (c.head_only) return;
        if (c.framing == Framing::length && c.size > kBound) {
          // Nothing is sent until the client has gone: a fetch that waited for the body
          // would run into its time limit instead.
          while (w.wait(100ms)) {
          }
          return;
        }
        const std::string piece(16 * 1024, 'x');
        // The last piece is cut to fit: kBound + 1 goes out as 64 full pieces of 16 KiB and one
        // single byte. A failed write means the client has left, and written then keeps the bytes
        // accepted so far.
        for (std::size_t sent = 0; sent < c.size;) {
          const std::size_t n = std::min(piece.size(), c.size - sent);
          if (!w.write(std::string_view(piece).substr(0, n))) return;
          sent += n;
          written = sent;
        }
      };
      return r;
    });
    FetchOptions options;
    // Ties kBound to the real default. max_body is left untouched, so these cases run with the
    // bound a caller gets without asking.
    ASSERT_EQ(options.max_body, kBound);
    options.total_timeout = 15s;
    auto got = fetch({c.head_only ? "HEAD" : "GET", cloud.base_url() + "/agents", {}, ""}, options);
    // Covers the three bodies of exactly kBound bytes and the HEAD answer, which succeeds with an
    // empty body although 64 MiB are announced.
    if (c.size <= kBound || c.head_only) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->head.status, 200);
      EXPECT_EQ(got->body, c.head_only ? "" : std::string(c.size, 'x'));
      continue;
    }
    ASSERT_FALSE(got.ok());
    // Only an announced length lets the error name the body's size, for example 1048577 for kBound
    // + 1. With the other framings the client stops without knowing the full size.
    if (c.framing == Framing::length) {
      EXPECT_EQ(got.error(), "the answer's body of " + std::to_string(c.size) +
                                 " bytes is larger than the 1048576 bytes allowed");
      EXPECT_EQ(written.load(), 0u);
    } else {
      EXPECT_EQ(got.error(), "the answer's body is larger than the 1048576 bytes allowed");
    }
    // Limited to the huge bodies: one that is a single byte over may be written completely before
    // the client leaves, so the server need not notice anything.
    if (c.size == kEndless) {
      EXPECT_TRUE(cloud.wait_streams_abandoned(1, 10s));
      EXPECT_LT(written.load(), kEndless);
    }
  }
}

// A smaller bound is the caller's to choose.
TEST(Upstream, FetchTakesTheBoundItIsGiven) {
  FakeCloud cloud;
  FetchOptions options;
  options.max_body = 10;
  cloud.route("/agents", [](const fakes::RecordedRequest&) { return fakes::json_reply(200, "0123456789"); });
  auto fits = fetch({"GET", cloud.base_url() + "/agents", {}, ""}, options);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits->body, "0123456789");
  // Replaces the handler for the same path with one whose answer is a byte longer, 11 against the
  // bound of 10.
  cloud.route("/agents", [](const fakes::RecordedRequest&) { return fakes::json_reply(200, "0123456789a"); });
  auto over = fetch({"GET", cloud.base_url() + "/agents", {}, ""}, options);
  ASSERT_FALSE(over.ok());
  // The text must quote the bound given in options, not the default, along with the size of the
  // refused body.
  EXPECT_EQ(over.error(), "the answer's body of 11 bytes is larger than the 10 bytes allowed");
}

}  // namespace
}  // namespace app_lib::http
