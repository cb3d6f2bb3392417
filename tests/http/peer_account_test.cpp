// The loopback server serves one account: the lookup of a connection's owner and the
// refusal of every other account before a byte of its request is acted on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "base/platform.h"
#include "support/http_test_client.h"
#include "http/server.h"
#include "support/test_support.h"

namespace app_lib::http {
namespace {

using namespace std::chrono_literals;
using Kind = base::PeerAccountLookup::Answer::Kind;

// A listener on an ephemeral loopback port and the accepted ends of connections to it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }

  // A client socket of `family` connected to the listener, and the accepted end.
  std::pair<int, int> connect(int family = AF_INET) {
    const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (family == AF_INET) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port_);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(port_);
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
      rc = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (rc != 0) throw std::runtime_error("connect");
    const int server = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return {client, server};
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(PeerAccountLookup, FindsTheOwnerOfTheClientEnd) {
  if (!base::PeerAccountLookup::supported()) GTEST_SKIP() << "no lookup on this path";
  Listener listener;
  struct Case {
    const char* name;
    int family;
    bool tables_only;
  };
  for (const Case c : {Case{"IPv4, socket diagnostics", AF_INET, false},
                       Case{"IPv4, /proc tables", AF_INET, true},
                       Case{"IPv6 socket to the IPv4 address, socket diagnostics", AF_INET6, false},
                       Case{"IPv6 socket to the IPv4 address, /proc tables", AF_INET6, true}}) {
    SCOPED_TRACE(c.name);
    base::PeerAccountLookup lookup;
    if (c.tables_only) lookup.use_proc_tables_only();
    // Several connections through one lookup object: its kernel socket is reused.
    for (int i = 0; i < 3; ++i) {
      auto [client, server] = listener.connect(c.family);
      const auto answer = lookup.owner_of(server);
      EXPECT_EQ(answer.kind, Kind::found) << answer.detail;
      EXPECT_EQ(answer.uid, ::geteuid());
      ::close(client);
      ::close(server);
    }
  }
}

TEST(PeerAccountLookup, AClientThatIsGoneHasNoOwner) {
  if (!base::PeerAccountLookup::supported()) GTEST_SKIP() << "no lookup on this path";
  Listener listener;
  for (const bool tables_only : {false, true}) {
    SCOPED_TRACE(tables_only ? "/proc tables" : "socket diagnostics");
    base::PeerAccountLookup lookup;
    if (tables_only) lookup.use_proc_tables_only();
    auto [client, server] = listener.connect();
    // A reset leaves nothing of the client's socket (no closing state that names root).
    linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client);
    const auto answer = lookup.owner_of(server);
    EXPECT_EQ(answer.kind, Kind::failed);
    EXPECT_FALSE(answer.detail.empty());
    ::close(server);

    // Closed in the ordinary way before the server looked: what is left of the client's end
    // (FIN_WAIT2, held by no process) reads as the super-user's, and must not count as
    // anyone's. (A flood of connections closed while they wait to be accepted.)
    auto [closing, accepted] = listener.connect();
    ::close(closing);
    ASSERT_TRUE(testing::eventually([&] {
      char byte;
      return ::recv(accepted, &byte, 1, MSG_DONTWAIT) == 0;  // its FIN has arrived
    }));
    const auto gone = lookup.owner_of(accepted);
    EXPECT_EQ(gone.kind, Kind::failed) << "uid " << gone.uid;
    ::close(accepted);
  }
}

TEST(PeerAccountLookup, OtherSystemsSayUnsupported) {
  if (base::PeerAccountLookup::supported()) GTEST_SKIP() << "this path has a lookup";
  Listener listener;
  auto [client, server] = listener.connect();
  base::PeerAccountLookup lookup;
  EXPECT_EQ(lookup.owner_of(server).kind, Kind::unsupported);
  ::close(client);
  ::close(server);
}

// A server that serves `only_account` and counts the requests its handler saw.
class AccountServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void start(std::optional<unsigned> only_account) {
    ServerOptions options;
    options.only_account = only_account;
    options.other_account_error = "other account";
    options.unknown_account_error = "unknown account";
    auto started = HttpServer::start(
        [this](Request&) {
          ++handled_;
          return json_response(200, base::Json{{"ok", true}});
        },
        options);
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = *started;
  }
  void TearDown() override {
    if (server_) server_->stop();
  }

  std::string get() { return testing::http_request("GET", "/health", server_->port(), {}); }

  std::shared_ptr<HttpServer> server_;
  std::atomic<int> handled_{0};
};

TEST_F(AccountServerTest, OwnAccountIsServedAndAnotherIsRefusedBeforeTheHandler) {
  struct Case {
    const char* name;
    std::optional<unsigned> only_account;
    bool served;
  };
  const bool lookup = base::PeerAccountLookup::supported();
  for (const Case c : {Case{"no restriction", std::nullopt, true},
                       Case{"this account", ::geteuid(), true},
                       // Without a lookup every account is served (said at start).
                       Case{"another account", ::geteuid() + 1, !lookup}}) {
    SCOPED_TRACE(c.name);
    start(c.only_account);
    handled_ = 0;
    testing::TestConnection conn(server_->port());
    // A request with a body: none of it may be acted on when refused.
    conn.send(testing::http_request("POST", "/pair", server_->port(), {"Content-Type: application/json"}, "{}"));
    auto reply = conn.read_reply();
    ASSERT_TRUE(reply.has_value());
    if (c.served) {
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(handled_.load(), 1);
    } else {
      EXPECT_EQ(reply->status, 403);
      EXPECT_EQ(reply->body, R"({"error":"other account"})");
      EXPECT_EQ(reply->header("Connection"), "close");
      EXPECT_TRUE(conn.wait_closed(3s));
      EXPECT_EQ(handled_.load(), 0);
    }
    server_->stop();
    server_.reset();
  }
}

TEST_F(AccountServerTest, AProcessOfAnotherAccountIsRefused) {
  if (!testing::running_as_root()) GTEST_SKIP() << "switching accounts needs root";
  start(::geteuid());
  const std::string answer = testing::exchange_as_account(testing::kNobody, server_->port(), get());
  if (base::PeerAccountLookup::supported()) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"error":"other account"})")) << answer;
    EXPECT_EQ(handled_.load(), 0);
  } else {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  }
  // The account the server runs as is still served on the same server.
  testing::TestConnection conn(server_->port());
  conn.send(get());
  auto reply = conn.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace app_lib::http
