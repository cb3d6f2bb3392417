// The problems the program watches for: a port another process holds (tried again until
// it is free, then /health lists what is left), the connections the gateway refuses or
// that stay out of reach, and what `teskaron status` prints of them.
#include "app/problems_watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/control.h"
#include "app/services.h"
#include "support/http_test_client.h"
#include "support/test_support.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runner::ConnectionActivity;
using runner::ConnectionState;

runner::WallTime at(int seconds) { return runner::WallTime(std::chrono::seconds(1'800'000'000 + seconds)); }

// A socket listening on a free loopback port, as another program would hold it.
struct HeldPort {
  int fd = -1;
  std::uint16_t port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ADD_FAILURE() << "bind";
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HeldPort() { release(); }
};

TEST(ConnectionProblems, RefusedAndLongUnreachableConnectionsAreProblemsUntilTheyPass) {
  base::ProblemList problems([] { return at(1000); });
  daemon::StoredConfig config;
  config.workspace_names["w1"] = "디자인팀";
  runner::ActivitySnapshot activity;
  const auto conn = [](std::string label, ConnectionState state, int since, std::optional<std::string> error,
                       bool refused = false) {
    return ConnectionActivity{.label = std::move(label),
                              .state = state,
                              .since = at(since),
                              .next_attempt = {},
                              .last_error = std::move(error),
                              .refused = refused};
  };
  activity.connections = {
      conn("workspace:w1", ConnectionState::retrying, 990, "the gateway refused the WebSocket handshake: HTTP 401", true),
      conn("workspace:w2", ConnectionState::retrying, 600, "could not connect to 127.0.0.1:1: Connection refused"),
      conn("workspace:w3", ConnectionState::connecting, 900, "timed out"),  // 100 s: not yet
      conn("workspace:w4", ConnectionState::connected, 0, std::nullopt),
  };
  const auto next = update_connection_problems(activity, config, at(1000), 5min, problems);
  auto now = problems.snapshot();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].code, base::problem::kCredentialRefused);
  EXPECT_EQ(now[0].subject, "workspace:w1");
  EXPECT_TRUE(now[0].message.starts_with("워크스페이스 연결이 거부되었습니다. 다시 연결해 주세요."));
  EXPECT_NE(now[0].message.find("디자인팀"), std::string::npos);
  EXPECT_TRUE(now[0].message.ends_with(": the gateway refused the WebSocket handshake: HTTP 401"));
  ASSERT_TRUE(now[0].action);
  EXPECT_EQ(now[0].action->label, "다시 연결");
  EXPECT_EQ(now[1].code, base::problem::kServiceUnreachable);
  EXPECT_EQ(now[1].subject, "workspace:w2");
  EXPECT_NE(now[1].message.find("워크스페이스 w2"), std::string::npos);  // no name stored: the id
  EXPECT_EQ(next, at(900) + 5min);  // when w3 passes the threshold

  // w1 is paired again and connects, w2 still fails: only w2 is left. Paused: nothing.
  activity.connections[0] = conn("workspace:w1", ConnectionState::connected, 1001, std::nullopt);
  update_connection_problems(activity, config, at(1002), 5min, problems);
  now = problems.snapshot();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].subject, "workspace:w2");
  activity.paused = true;
  EXPECT_FALSE(update_connection_problems(activity, config, at(1003), 5min, problems));
  EXPECT_TRUE(problems.snapshot().empty());
}

// A policy file that cannot be read refuses every job: a problem while it lasts, naming
// the file, and none once it can be read again.
TEST(PolicyProblem, AnUnreadablePolicyFileIsAProblemUntilItCanBeRead) {
  base::ProblemList problems([] { return at(1000); });
  runner::ActivitySnapshot activity;
  update_policy_problem(activity, problems);
  EXPECT_FALSE(problems.has(base::problem::kPolicyUnreadable));

  activity.policy_problem = "작업 허용 범위 파일을 읽을 수 없어 이 기기는 작업을 받지 않습니다: /h/runner.json: 깨짐";
  update_policy_problem(activity, problems);
  update_policy_problem(activity, problems);  // the same problem once
  const auto list = problems.snapshot();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].code, base::problem::kPolicyUnreadable);
  EXPECT_NE(list[0].message.find("/h/runner.json"), std::string::npos);
  EXPECT_FALSE(list[0].remedy.empty());

  activity.policy_problem.reset();
  update_policy_problem(activity, problems);
  EXPECT_FALSE(problems.has(base::problem::kPolicyUnreadable));
}

TEST(ConnectionProblems, HowLongAStreakHasLastedAndWhatStatusPrintsFirst) {
  EXPECT_EQ(unreachable_for_text(30s), "1분 미만 연결 안 됨");
  EXPECT_EQ(unreachable_for_text(12min + 59s), "12분째 연결 안 됨");
  EXPECT_EQ(unreachable_for_text(125min), "2시간 5분째 연결 안 됨");

  base::ProblemList problems([] { return at(0); });
  base::Problem p;
  p.code = "port_unavailable";
  p.message = "로컬 포트 127.0.0.1:8791 을 열 수 없습니다: Address already in use\n\x1b[2J";
  p.remedy = "그 프로그램을 끝내 주세요.";
  problems.raise(p);
  const auto text = problems_text(base::Json::parse(base::to_compact(base::problems_json(problems.snapshot()))),
                                  at(0) + 12min);
  EXPECT_EQ(text,
            "문제 1개:\n"
            "  ! 로컬 포트 127.0.0.1:8791 을 열 수 없습니다: Address already in use  [2J (12분째)\n"
            "    그 프로그램을 끝내 주세요.\n\n");
  EXPECT_EQ(problems_text(base::Json::array(), at(0)), "");
}

// The port another process holds: a problem (status exits 4 while it lasts) that the
// program recovers from by itself once the port is free.
TEST(PortProblem, APortHeldByAnotherProcessIsTriedAgainUntilItIsFree) {
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", dir.path().string());
  auto held = std::make_unique<HeldPort>();
  const std::uint16_t port = held->port;
  auto daemon = daemon::Daemon::load(dir.path() / "config");
  ServicesOptions options;
  options.port = port;
  options.home = dir.path();
  options.retry_interval = 100ms;
  auto services = Services::start(daemon, std::move(options));
  EXPECT_EQ(services->http(), nullptr);
  auto now = services->problems()->snapshot();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].code, base::problem::kPortUnavailable);
  EXPECT_NE(now[0].message.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << now[0].message;
  // The kernel tells who holds it: this account.
  EXPECT_NE(now[0].message.find("이 계정의 다른 프로그램"), std::string::npos) << now[0].message;
  EXPECT_NE(now[0].message.find(": "), std::string::npos);

  // What `teskaron status` gets and prints; it exits 4 (see control_test for the exit).
  const auto answer = base::Json::parse(answer_control("status", {}, services.get()));
  ASSERT_EQ(answer["problems"].size(), 1u);
  EXPECT_EQ(answer["problems"][0]["code"], "port_unavailable");
  EXPECT_TRUE(problems_text(answer["problems"], std::chrono::system_clock::now()).starts_with("문제 1개:\n  ! 로컬 포트"));

  held->release();
  ASSERT_TRUE(testing::eventually([&] { return services->http() != nullptr; }));
  EXPECT_EQ(services->http()->port(), port);
  EXPECT_TRUE(services->problems()->snapshot().empty());
  // /health answers on it, with the new member and nothing in it.
  testing::TestConnection c(port);
  c.send(testing::http_request("GET", "/health", port));
  const auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(base::Json::parse(reply->body)["problems"], base::Json::array());
  services->stop();
}

// /health names the codes of what is wrong, and follows the list as it changes.
TEST(PortProblem, HealthListsTheCodesOfTheCurrentProblems) {
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", dir.path().string());
  testing::write_file(dir.path() / "config" / "daemon.json", "[]");
  auto daemon = daemon::Daemon::load(dir.path() / "config");
  ServicesOptions options;
  options.port = 0;
  options.home = dir.path();
  auto services = Services::start(daemon, std::move(options));
  ASSERT_NE(services->http(), nullptr);
  const auto port = services->http()->port();
  const auto health = [&] {
    testing::TestConnection c(port);
    c.send(testing::http_request("GET", "/health", port));
    const auto reply = c.read_reply();
    return reply ? base::Json::parse(reply->body) : base::Json();
  };
  EXPECT_EQ(health()["problems"], base::Json::array({"config_set_aside"}));
  EXPECT_EQ(health()["ok"], true);  // every other member as before
  base::Problem tray;
  tray.code = "no_tray_host";
  services->problems()->raise(tray);
  EXPECT_EQ(health()["problems"], base::Json::array({"config_set_aside", "no_tray_host"}));
  services->problems()->clear("no_tray_host");
  EXPECT_EQ(health()["problems"], base::Json::array({"config_set_aside"}));
  services->stop();
}

}  // namespace
}  // namespace app_lib
