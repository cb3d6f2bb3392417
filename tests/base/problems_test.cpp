// The one list of current problems: a streak keeps its start, observers hear of changes
// only, and what /health and the window read of it.
#include "base/problems.h"

#include <gtest/gtest.h>

namespace app_lib::base {
namespace {

using Time = std::chrono::system_clock::time_point;

Time at(int seconds) { return Time(std::chrono::seconds(1'800'000'000 + seconds)); }

Problem problem(std::string code, std::string subject, std::string message) {
  Problem p;
  p.code = std::move(code);
  p.subject = std::move(subject);
  p.message = std::move(message);
  p.remedy = "다시 시도해 주세요.";
  return p;
}

TEST(ProblemList, AStreakKeepsItsStartAndObserversHearOnlyOfChanges) {
  int clock = 0;
  ProblemList list([&] { return at(clock); });
  int changes = 0;
  list.add_observer([&] { ++changes; });

  list.raise(problem("service_unreachable", "workspace:a", "연결할 수 없습니다: refused"));
  clock = 10;
  // The same problem again (every retry raises it): no change, the start stays.
  list.raise(problem("service_unreachable", "workspace:a", "연결할 수 없습니다: refused"));
  EXPECT_EQ(changes, 1);
  // New texts are a change, still of the same streak.
  list.raise(problem("service_unreachable", "workspace:a", "연결할 수 없습니다: timed out"));
  EXPECT_EQ(changes, 2);
  // Another subject of the same kind is a problem of its own.
  list.raise(problem("service_unreachable", "workspace:b", "연결할 수 없습니다: refused"));
  auto now = list.snapshot();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].since, at(0));
  EXPECT_EQ(now[0].message, "연결할 수 없습니다: timed out");
  EXPECT_EQ(now[1].since, at(10));
  EXPECT_EQ(problem_codes(now), (std::vector<std::string>{"service_unreachable"}));

  // Cleared and raised again: a new streak.
  list.clear("service_unreachable", "workspace:a");
  list.clear("service_unreachable", "workspace:a");  // nothing to clear: no change
  EXPECT_EQ(changes, 4);
  clock = 20;
  list.raise(problem("service_unreachable", "workspace:a", "x"));
  EXPECT_EQ(list.snapshot().back().since, at(20));
  EXPECT_TRUE(list.has("service_unreachable", "workspace:a"));
  EXPECT_FALSE(list.has("service_unreachable"));
}

TEST(ProblemList, ClearUnlessKeepsOnlyTheAcceptedSubjectsOfOneCode) {
  ProblemList list;
  list.raise(problem("credential_refused", "workspace:a", "a"));
  list.raise(problem("credential_refused", "workspace:b", "b"));
  list.raise(problem("port_unavailable", "", "port"));
  const auto before = list.revision();
  list.clear_unless("credential_refused", [](const std::string& s) { return s == "workspace:b"; });
  EXPECT_GT(list.revision(), before);
  const auto now = list.snapshot();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].subject, "workspace:b");
  EXPECT_EQ(now[1].code, "port_unavailable");
  const auto unchanged = list.revision();
  list.clear_unless("credential_refused", [](const std::string&) { return true; });
  EXPECT_EQ(list.revision(), unchanged);
}

TEST(ProblemList, JsonNamesEveryMemberAndTheAction) {
  ProblemList list([] { return at(5); });
  auto p = problem("port_unavailable", "", "로컬 포트 127.0.0.1:8791 을 열 수 없습니다: Address already in use");
  p.action = ProblemAction{"retry", "다시 시도", ""};
  list.raise(p);
  list.raise(problem("no_tray_host", "", "트레이가 없습니다"));
  const auto json = problems_json(list.snapshot());
  EXPECT_EQ(to_compact(json),
            R"([{"code":"port_unavailable","subject":"","message":"로컬 포트 127.0.0.1:8791 을 열 수 없습니다: Address )"
            R"(already in use","remedy":"다시 시도해 주세요.","action":{"id":"retry","label":"다시 시도","value":""},)"
            R"("since":1800000005000},{"code":"no_tray_host","subject":"","message":"트레이가 없습니다","remedy":"다시 )"
            R"(시도해 주세요.","action":null,"since":1800000005000}])");
}

}  // namespace
}  // namespace app_lib::base
