/*
 * Tests the upstream HTTP client over real local connections to a FakeCloud, which plays scripted
 * replies and records what it received. Three ways in are covered: upstream_fetch collects a whole
 * answer, upstream_stream hands head and body pieces to callbacks, and UpstreamTransfer lets the
 * caller wait for the head and then pump the body. Each test starts its own server, so its request
 * and connection counts begin afresh. Several tests compare elapsed times, so the delays in the
 * replies and the limits in the checks belong together.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_cloud.h"
#include "fakes/test_ca.h"
#include "support/test_support.h"

namespace app_lib::http {
namespace {

using namespace std::chrono_literals;
using fakes::FakeCloud;

TEST(Upstream, SendsOnlyTheGivenHeadersAndNoBodyWhenEmpty) {
  FakeCloud cloud;
  UpstreamRequest req{"POST", cloud.mcp_url(), {{"authorization", "Bearer tsk_x"}, {"mcp-session-id", "s"}}, ""};
  auto r = upstream_fetch(req, UpstreamOptions{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->head.header("content-type"), std::optional<std::string>("application/json"));
  const auto got = cloud.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_FALSE(got.had_body);
  std::vector<std::string> names;
  for (const auto& h : got.headers) names.push_back(h.first);
  // The whole list is compared in order, so a header added by the HTTP library, such as Accept or
  // User-Agent, would fail here. Host is the one name the request did not supply.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "authorization", "mcp-session-id"}));
}

TEST(Upstream, MethodAndBodyPassUnchanged) {
  FakeCloud cloud;
  for (const char* method : {"GET", "DELETE", "PUT", "OPTIONS", "PATCH"}) {
    // GET goes out with an empty body and the others with their own name, such as {"m":"PUT"}, so
    // a request mixed up with an earlier one would show.
    const std::string body = std::string(method) == "GET" ? "" : std::string("{\"m\":\"") + method + "\"}";
    ASSERT_TRUE(upstream_fetch({method, cloud.mcp_url(), {}, body}, {}).ok()) << method;
    const auto got = cloud.requests().back();
    EXPECT_EQ(got.method, method);
    EXPECT_EQ(got.body, body);
  }
}

TEST(Upstream, ErrorStatusIsAnAnswerNotAFailure) {
  FakeCloud cloud;
  cloud.route("/mcp", [](const fakes::RecordedRequest&) { return fakes::json_reply(404, R"({"error":"gone"})"); });
  auto r = upstream_fetch({"POST", cloud.mcp_url(), {}, "{}"}, {});
  // ok() tells whether the exchange completed; the 404 is found in the head, and its body is kept.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->head.status, 404);
  EXPECT_EQ(r->body, R"({"error":"gone"})");
}

TEST(Upstream, UnreachableGivesTheClientErrorText) {
  // The server exists only long enough to obtain a port number; the test relies on nothing
  // listening there once the block ends.
  std::uint16_t port;
  { FakeCloud closed; port = closed.port(); }
  UpstreamOutcome o = upstream_stream({"GET", "http://127.0.0.1:" + std::to_string(port) + "/mcp", {}, ""}, {}, {});
  EXPECT_FALSE(o.head_delivered);
  EXPECT_FALSE(o.status.ok());
}

TEST(Upstream, StreamsBodyBeforeTheUpstreamFinishes) {
  FakeCloud cloud;
  cloud.route("/mcp", [](const fakes::RecordedRequest&) {
    // Five events with four gaps of 200 ms make the 800 ms total.
    return fakes::event_stream_reply(5, 200ms, [](int i) { return std::to_string(i); });
  });
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration first_chunk{}, head_at{};
  UpstreamSink sink{
      [&](const UpstreamHead& h) {
        head_at = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(h.header("content-type"), std::optional<std::string>("text/event-stream"));
        return true;
      },
      [&](std::string_view) {
        // Zero means "not set yet", so later pieces leave the first time alone.
        if (first_chunk == std::chrono::steady_clock::duration{}) first_chunk = std::chrono::steady_clock::now() - start;
        return true;
      },
  };
  auto o = upstream_stream({"GET", cloud.mcp_url(), {}, ""}, {}, sink);
  const auto total = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(o.status.ok()) << o.status.error();
  // The whole stream takes 800 ms; the first event must not wait for its end.
  EXPECT_GE(total, 700ms);
  // With a total near 800 ms the first piece has to arrive before about 300 ms; a client that
  // buffered the body would deliver it near the end and fail.
  EXPECT_LT(first_chunk, total - 500ms);
  EXPECT_LE(head_at, first_chunk);
}

TEST(Upstream, AbortingStopsTheTransferAndTheServerSeesIt) {
  FakeCloud cloud;
  cloud.route("/mcp", [](const fakes::RecordedRequest&) {
    return fakes::event_stream_reply(100000, 10ms, [](int i) { return std::to_string(i); });
  });
  int chunks = 0;
  // Returns true for pieces one and two and false for the third, which asks for the stop. The
  // stream would otherwise run for about 1000 seconds.
  UpstreamSink sink{nullptr, [&](std::string_view) { return ++chunks < 3; }};
  auto o = upstream_stream({"GET", cloud.mcp_url(), {}, ""}, {}, sink);
  EXPECT_TRUE(o.aborted);
  // A stop requested by the sink is reported through aborted, not as an error.
  EXPECT_TRUE(o.status.ok());
  EXPECT_TRUE(cloud.wait_streams_abandoned(1, 1s));
}

TEST(Upstream, ReusesConnectionsAcrossTransfersAndThreads) {
  FakeCloud cloud;
  // This first transfer opens the connection before the counter is read, so any later increase
  // means that one was not reused.
  ASSERT_TRUE(upstream_fetch({"GET", cloud.mcp_url(), {}, ""}, {}).ok());
  const auto before = upstream_connections_opened();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(upstream_fetch({"POST", cloud.mcp_url(), {}, "{}"}, {}).ok());
  // A new thread has no connection of its own, so it passes only if connections are shared between
  // threads. The join completes the transfer before the counts are checked.
  std::thread([&] { ASSERT_TRUE(upstream_fetch({"GET", cloud.mcp_url(), {}, ""}, {}).ok()); }).join();
  EXPECT_EQ(upstream_connections_opened(), before);
  EXPECT_EQ(cloud.connections_accepted(), 1u);
}

TEST(Upstream, ConcurrentTransfersKeepTheirConnections) {
  FakeCloud cloud;
  // Answers that take a moment, so that the transfers overlap.
  cloud.route("/mcp", [](const fakes::RecordedRequest&) {
    return fakes::event_stream_reply(2, 5ms, [](int i) { return std::to_string(i); });
  });
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        // Failures are counted atomically and checked after the joins, since an ASSERT in a thread
        // would leave only that thread's function. In all, 8 x 15 = 120 transfers run over at most
        // 8 connections.
        if (!upstream_fetch({"POST", cloud.mcp_url(), {}, "{}"}, {}).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Never more connections than transfers at once: a returned one is kept for the next.
  EXPECT_LE(cloud.connections_accepted(), static_cast<std::size_t>(kThreads));
}

TEST(Upstream, LargeBodyArrivingWithTheHeadPassesWholeAndInOrder) {
  std::string body;
  // Counting numbers make the content differ along its length, so a lost, repeated or swapped
  // piece changes the result; the loop stops once 5 MiB is reached.
  for (int i = 0; body.size() < 5u * 1024 * 1024; ++i) body += std::to_string(i) + ',';
  FakeCloud cloud;
  cloud.route("/mcp", [&](const fakes::RecordedRequest&) { return fakes::json_reply(200, body); });
  for (int round = 0; round < 2; ++round) {
    UpstreamTransfer transfer({"GET", cloud.mcp_url(), {}, ""}, {});
    const base::Status head = transfer.wait_head();
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(transfer.head().status, 200);
    // Asked before pump: some of the body is already waiting when the head is reported.
    EXPECT_TRUE(transfer.body_at_hand());
    std::string got;
    const auto outcome = transfer.pump([&](std::string_view piece) {
      got.append(piece);
      return true;
    });
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.error();
    EXPECT_FALSE(outcome.aborted);
    ASSERT_EQ(got.size(), body.size()) << round;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 5 MiB strings.
    EXPECT_TRUE(got == body) << round;
  }
  // The second transfer ran on this thread's handles again, over the same connection.
  EXPECT_EQ(cloud.connections_accepted(), 1u);
}

TEST(Upstream, SilentStreamHasNoBodyAtHand) {
  FakeCloud cloud;
  cloud.route("/mcp", [](const fakes::RecordedRequest&) {
    fakes::Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.stream = [](fakes::StreamWriter& w) {
      // The 300 ms of silence leaves time to ask body_at_hand while only the head has arrived.
      if (w.wait(300ms)) w.write("data: late\n\n");
    };
    return r;
  });
  UpstreamTransfer transfer({"GET", cloud.mcp_url(), {}, ""}, {});
  const base::Status head = transfer.wait_head();
  ASSERT_TRUE(head) << head.error();
  EXPECT_FALSE(transfer.body_at_hand());
  std::string got;
  // No body at hand means none yet, not the end: pump still waits for the late event and delivers
  // it.
  transfer.pump([&](std::string_view piece) {
    got.append(piece);
    return true;
  });
  EXPECT_EQ(got, "data: late\n\n");
}

TEST(Upstream, TlsIsVerified) {
  testing::TempDir dir;
  const auto certs = fakes::make_test_certificates(dir.path());
  FakeCloud cloud(fakes::FakeCloudOptions{certs.server_cert_pem, certs.server_key_pem});
  ASSERT_TRUE(cloud.mcp_url().starts_with("https://"));
  // Not trusted by the system's store.
  auto untrusted = upstream_fetch({"GET", cloud.mcp_url(), {}, ""}, {});
  ASSERT_FALSE(untrusted.ok());
  // Checking the text shows that the certificate caused the refusal, not some other connection
  // error.
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
  UpstreamOptions trusting;
  // Server and URL stay the same; naming the CA file in this call's options is the only change, so
  // it alone accounts for the success.
  trusting.ca_file = certs.ca_file.string();
  auto trusted = upstream_fetch({"GET", cloud.mcp_url(), {}, ""}, trusting);
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  EXPECT_EQ(trusted->head.status, 200);
}

TEST(Upstream, TotalTimeLimit) {
  FakeCloud cloud;
  cloud.route("/agents", [](const fakes::RecordedRequest&) {
    // Events every 100 ms for about 10 seconds keep the connection busy, so a limit on idle time
    // would not trip; the 300 ms limit has to count from the start of the transfer.
    return fakes::event_stream_reply(100, 100ms, [](int i) { return std::to_string(i); });
  });
  UpstreamOptions opts;
  opts.total_timeout = 300ms;
  auto r = upstream_fetch({"GET", cloud.base_url() + "/agents", {}, ""}, opts);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace app_lib::http
