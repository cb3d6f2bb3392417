// The single-instance channel in one process: the first acquire listens, the second
// forwards; stale sockets, garbage and oversized messages.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "app_ui/single_instance.h"
#include "support/test_support.h"

namespace app_lib::app_ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects the launches an instance receives.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Launch> launches;

  void add(Launch l) {
    std::lock_guard lock(m);
    launches.push_back(std::move(l));
    cv.notify_all();
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [&] { return launches.size() >= n; });
  }
};

// Connects a raw socket to `path`, sends `bytes`, closes the writing side and returns
// what comes back until the peer closes.
std::string raw_exchange(const fs::path& path, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the instance stopped reading: dropped
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(SingleInstance, LaunchWireFormat) {
  const Launch launch{{"--background", "teskaron://pair?x=1", "한글"}, "/home/u/작업"};
  EXPECT_EQ(decode_launch(encode_launch(launch)), launch);
  EXPECT_EQ(decode_launch(R"({"args":[],"cwd":"","extra":1})"), (Launch{{}, ""}));
  for (const char* bad : {"", "garbage", "[]", R"({"args":["a"]})", R"({"cwd":"/"})", R"({"args":"a","cwd":"/"})",
                          R"({"args":[1],"cwd":"/"})", R"({"args":[],"cwd":null})",
                          R"({"args":[],"cwd":"/","cwd":"/"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_launch(bad).has_value());
  }
}

TEST(SingleInstance, PathsPreferTheRuntimeFolder) {
  auto p = InstancePaths::choose("/run/user/1", "/cfg");
  EXPECT_EQ(p.socket, fs::path("/run/user/1/app.teskaron.desktop.sock"));
  EXPECT_EQ(p.lock, fs::path("/run/user/1/app.teskaron.desktop.lock"));
  p = InstancePaths::choose("", "/cfg");
  EXPECT_EQ(p.socket, fs::path("/cfg/instance.sock"));
  EXPECT_EQ(InstancePaths::choose("relative", "/cfg").socket, fs::path("/cfg/instance.sock"));
}

TEST(SingleInstance, SecondAcquireForwardsToTheFirst) {
  testing::TempDir dir;
  const auto paths = InstancePaths::choose(dir.path(), "");
  auto first = SingleInstance::acquire(paths, {{"a"}, "/"});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_EQ(testing::file_mode(paths.socket), 0600u);
  Inbox inbox;
  (*first)->start([&](Launch l) { inbox.add(std::move(l)); });

  const Launch second_launch{{"teskaron://pair?x", "--flag"}, "/tmp/somewhere"};
  auto second = SingleInstance::acquire(paths, second_launch);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(*second);  // handed over
  ASSERT_TRUE(inbox.wait_for_count(1));
  EXPECT_EQ(inbox.launches[0], second_launch);

  // Garbage and oversized messages get no answer and leave the instance working.
  EXPECT_EQ(raw_exchange(paths.socket, "hello"), "");
  EXPECT_EQ(raw_exchange(paths.socket, std::string(kMaxLaunchBytes + 10, '[')), "");
  EXPECT_EQ(raw_exchange(paths.socket, R"({"args":[],"cwd":"/"})"), "ok\n");
  ASSERT_TRUE(inbox.wait_for_count(2));
  auto third = SingleInstance::acquire(paths, {{"third"}, "/"});
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(*third);
  ASSERT_TRUE(inbox.wait_for_count(3));
  EXPECT_EQ(inbox.launches[2].args, std::vector<std::string>{"third"});
  EXPECT_EQ(inbox.launches.size(), 3u);

  // After the first has ended, the next acquire becomes the first instance itself.
  first->reset();
  EXPECT_FALSE(fs::exists(paths.socket));
  auto next = SingleInstance::acquire(paths, {{}, "/"});
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(*next);
}

// A deep link longer than the instance takes is refused before it is sent, with a reason
// of its own (not taken for an instance that does not answer); one just within the bound
// is handed over.
TEST(SingleInstance, ALinkTooLongToHandOverIsToldSo) {
  testing::TempDir dir;
  const auto paths = InstancePaths::choose(dir.path(), "");
  auto first = SingleInstance::acquire(paths, {{}, "/"});
  ASSERT_TRUE(first.ok() && *first);
  Inbox inbox;
  (*first)->start([&](Launch l) { inbox.add(std::move(l)); });

  const auto link_of = [](std::size_t launch_bytes) {
    Launch launch{{"teskaron://pair?"}, "/home/u"};
    launch.args[0] += std::string(launch_bytes - encode_launch(launch).size(), 'q');
    return launch;
  };
  const Launch longest = link_of(kMaxLaunchBytes);
  ASSERT_EQ(encode_launch(longest).size(), kMaxLaunchBytes);
  auto sent = SingleInstance::acquire(paths, longest);
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_FALSE(*sent);
  ASSERT_TRUE(inbox.wait_for_count(1));
  EXPECT_EQ(inbox.launches[0], longest);

  for (const std::size_t bytes : {kMaxLaunchBytes + 1, 3 * kMaxLaunchBytes}) {
    auto refused = SingleInstance::acquire(paths, link_of(bytes), 3000ms);
    ASSERT_FALSE(refused.ok()) << bytes;
    EXPECT_EQ(refused.code(), LaunchErrc::too_long) << refused.error();
    EXPECT_NE(refused.error().find("the link is too long"), std::string::npos) << refused.error();
    EXPECT_EQ(forward_launch(paths.socket, link_of(bytes), 3000ms).code(), LaunchErrc::too_long);
  }
  // Nothing of them reached the instance, which still takes launches.
  auto after = SingleInstance::acquire(paths, {{"after"}, "/"});
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_TRUE(inbox.wait_for_count(2));
  EXPECT_EQ(inbox.launches.size(), 2u);
  EXPECT_EQ(inbox.launches[1].args, std::vector<std::string>{"after"});
}

// A later launch learns whether the running instance has a window: a headless one (the
// user service) cannot show one, and the launch says so instead of failing silently.
TEST(SingleInstance, LaterLaunchLearnsTheRunningMode) {
  struct Case {
    InstanceMode mode;
    std::string answer;
  };
  for (const Case& c : {Case{InstanceMode::windowed, "ok\n"}, Case{InstanceMode::headless, "ok headless\n"}}) {
    SCOPED_TRACE(c.answer);
    testing::TempDir dir;
    const auto paths = InstancePaths::choose(dir.path(), "");
    auto first = SingleInstance::acquire(paths, {{}, "/"});
    ASSERT_TRUE(first.ok() && *first);
    Inbox inbox;
    (*first)->start([&](Launch l) { inbox.add(std::move(l)); }, c.mode);

    // Set to the other mode first, so that only the answer can make it right.
    InstanceMode seen = c.mode == InstanceMode::headless ? InstanceMode::windowed : InstanceMode::headless;
    auto later = SingleInstance::acquire(paths, {{}, "/"}, 3000ms, &seen);
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_FALSE(*later);
    EXPECT_EQ(seen, c.mode);
    EXPECT_EQ(raw_exchange(paths.socket, R"({"args":[],"cwd":"/"})"), c.answer);
    ASSERT_TRUE(inbox.wait_for_count(2));
  }
}

TEST(SingleInstance, StaleSocketIsReplaced) {
  testing::TempDir dir;
  const auto paths = InstancePaths::choose(dir.path(), "");
  // A socket file left behind by a crashed instance: bound, never listening, closed.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, paths.socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(paths.socket));
  auto first = SingleInstance::acquire(paths, {{}, "/"});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(*first);
  Inbox inbox;
  (*first)->start([&](Launch l) { inbox.add(std::move(l)); });
  auto second = SingleInstance::acquire(paths, {{"x"}, "/"});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(*second);
  EXPECT_TRUE(inbox.wait_for_count(1));
}

TEST(SingleInstance, ForwardGivesUpWhenNobodyAnswers) {
  testing::TempDir dir;
  const auto paths = InstancePaths::choose(dir.path(), "");
  // The lock is held but nothing listens (an instance hung during start-up).
  auto holder = SingleInstance::acquire(paths, {{}, "/"});
  ASSERT_TRUE(holder.ok() && *holder);
  ::unlink(paths.socket.c_str());
  auto second = SingleInstance::acquire(paths, {{}, "/"}, 300ms);
  EXPECT_FALSE(second.ok());
}

// The terminal commands' requests reach the control handler and get its answer; they
// are never taken for a launch.
TEST(SingleInstance, ControlRequestsGetTheHandlersAnswer) {
  testing::TempDir dir;
  const auto paths = InstancePaths::choose(dir.path(), "");
  // No instance: no socket, then a socket left by one that has ended.
  auto none = send_control(paths.socket, "status", 1000ms);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  {
    auto ended = SingleInstance::acquire(paths, {{}, "/"});
    ASSERT_TRUE(ended.ok() && *ended);
    // Its socket file outlives it, as after a crash.
    const auto kept = dir.path() / "kept";
    fs::create_hard_link(paths.socket, kept);
    ended->reset();
    fs::rename(kept, paths.socket);
  }
  ASSERT_TRUE(fs::exists(paths.socket));
  none = send_control(paths.socket, "status", 1000ms);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());

  auto first = SingleInstance::acquire(paths, {{}, "/"});
  ASSERT_TRUE(first.ok() && *first);
  Inbox inbox;
  std::vector<std::string> asked;
  std::mutex asked_mu;
  (*first)->start([&](Launch l) { inbox.add(std::move(l)); }, InstanceMode::headless,
                   [&](std::string_view name, const std::vector<std::string>& args) {
                     std::lock_guard lock(asked_mu);
                     std::string seen(name);
                     for (const auto& a : args) seen += " " + a;
                     asked.push_back(seen);
                     return std::string(R"({"answer":")") + std::string(name) + "\"}\n";
                   });
  for (const char* name : {"status", "pause", "resume"}) {
    auto answer = send_control(paths.socket, name, 3000ms);
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ(**answer, std::string(R"({"answer":")") + name + "\"}\n");
  }
  // Arguments travel beside the name.
  auto with_args = send_control(paths.socket, "policy", 3000ms, {"max-jobs", "2"});
  ASSERT_TRUE(with_args.ok() && with_args->has_value());
  EXPECT_EQ(**with_args, R"({"answer":"policy"})" "\n");
  // A request with anything else beside its name, or arguments that are not strings, is no
  // control request (nor a launch).
  EXPECT_EQ(raw_exchange(paths.socket, R"({"control":"status","other":[]})"), "");
  EXPECT_EQ(raw_exchange(paths.socket, R"({"control":"status","args":[1]})"), "");
  EXPECT_EQ(raw_exchange(paths.socket, R"({"control":"status","args":"x"})"), "");
  EXPECT_EQ(raw_exchange(paths.socket, R"({"control":7})"), "");
  {
    std::lock_guard lock(asked_mu);
    EXPECT_EQ(asked, (std::vector<std::string>{"status", "pause", "resume", "policy max-jobs 2"}));
  }
  EXPECT_EQ(raw_exchange(paths.socket, R"({"args":[],"cwd":"/"})"), "ok headless\n");
  ASSERT_TRUE(inbox.wait_for_count(1));
  EXPECT_EQ(inbox.launches.size(), 1u);
}

}  // namespace
}  // namespace app_lib::app_ui
