// What the desktop is told, and how often: a job that ended, a burst merged into one, the
// user's own cancellations and the switches, a problem once per streak.
#include "app/notifications.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace app_lib {
namespace {

using namespace std::chrono_literals;

// Checks which changes in the activity model and the problem list become desktop notifications,
// and how often. A test starts a notifier that watches both, changes them as the runner would, and
// waits for entries to appear in a recorded list, since sending need not happen within the call
// that made the change. The helpers give fixed times: a job starts at second 0 and, if its status
// is final, ends at second 75, which the bodies show as "1분 15초". A job has to be seen running
// before its end, as the tests do, and the interval passed to start() sets how long later news is
// held back and merged.
runner::WallTime at(int seconds) { return runner::WallTime(std::chrono::seconds(1'800'000'000 + seconds)); }

// Sets an end time only for a final status, so a running or waiting job has none. Tests change the
// returned copy and put it again under the same id, which updates that job.
runner::JobActivity job(const std::string& id, const std::string& status) {
  runner::JobActivity j;
  j.session_id = id;
  j.label = "workspace:w";
  j.runtime_kind = "claude_code";
  j.cwd = "/home/me/project";
  j.status = status;
  j.started_at = at(0);
  if (runner::is_final_job_status(status)) j.ended_at = at(75);
  return j;
}

// Records what the notifier sends and which jobs it asks to open. The notifier is not made here
// but in start(), so a test can fill the models beforehand and choose the interval.
class NotifierTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds interval = 10s) {
    notifier_ = std::make_shared<Notifier>(
        [this](app_ui::DesktopNotification n) {
          // Sending may happen on another thread than the test's, so the lists are touched under
          // the mutex.
          std::lock_guard lock(mutex_);
          sent_.push_back(std::move(n));
          return true;
        },
        [this](const std::string& id) {
          std::lock_guard lock(mutex_);
          opened_.push_back(id);
        },
        [](const std::string&) {}, Notifier::Options{.interval = interval, .folder = dir_.path()});
    ASSERT_TRUE(notifier_->watch(activity_, problems_).ok());
  }
  // Returns a copy taken under the lock, so a test can go through it while more is being sent.
  std::vector<app_ui::DesktopNotification> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t count() { return sent().size(); }

  testing::TempDir dir_;
  std::shared_ptr<runner::ActivityModel> activity_ = std::make_shared<runner::ActivityModel>();
  std::shared_ptr<base::ProblemList> problems_ = std::make_shared<base::ProblemList>();
  std::shared_ptr<Notifier> notifier_;
  std::mutex mutex_;
  std::vector<app_ui::DesktopNotification> sent_;
  std::vector<std::string> opened_;
};

TEST_F(NotifierTest, AFinishedJobTellsItsFolderRuntimeDurationAndFirstLineAndOpensTheJob) {
  activity_->put_job(job("old", "succeeded"));  // before the notifier: not news
  start();
  activity_->put_job(job("s-1", "running"));
  auto done = job("s-1", "succeeded");
  // Begins with an empty line on purpose: the body takes the first line that has text, and leaves
  // out the one after it.
  done.final_message = "\nREADME를 고쳤습니다.\n두 번째 줄";
  activity_->put_job(done);
  ASSERT_TRUE(testing::eventually([&] { return count() == 1; }));
  const auto n = sent()[0];
  EXPECT_EQ(n.title, "작업이 끝났습니다");
  EXPECT_EQ(n.body, "/home/me/project · Claude Code · 1분 15초\nREADME를 고쳤습니다.");
  ASSERT_EQ(n.actions.size(), 1u);
  EXPECT_EQ(n.actions[0], (std::pair<std::string, std::string>{"show_job", "자세히"}));
  n.on_action("show_job");
  // The id passed on is that of the job in the notification, not of the job that was there before
  // the start.
  EXPECT_EQ(opened_, (std::vector<std::string>{"s-1"}));
  // The same state again is no news.
  activity_->put_job(done);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(), 1u);
}

TEST_F(NotifierTest, ABurstIsMergedIntoOneAndTheUsersOwnCancellationsAreNotTold) {
  start(1500ms);  // long enough for the burst below to come within it
  // All five are put as running first, so that each later status is a change and counts as news.
  for (const char* id : {"a", "b", "c", "d", "mine"}) activity_->put_job(job(id, "running"));
  auto failed = job("a", "failed");
  failed.error = "claude가 끝났습니다 (exit_1)\n자세한 내용";
  activity_->put_job(failed);
  ASSERT_TRUE(testing::eventually([&] { return count() == 1; }));  // the first goes at once
  EXPECT_EQ(sent()[0].title, "작업이 실패했습니다");
  EXPECT_EQ(sent()[0].body, "/home/me/project · Claude Code · 1분 15초\nclaude가 끝났습니다 (exit_1)");
  // Has to come before the cancelled status arrives, so that the notifier already knows whose
  // cancellation it is when it decides.
  notifier_->cancelled_by_user("mine");
  for (const char* id : {"b", "c"}) activity_->put_job(job(id, "succeeded"));
  activity_->put_job(job("d", "cancelled"));  // cancelled by the gateway: told
  activity_->put_job(job("mine", "cancelled"));
  ASSERT_TRUE(testing::eventually([&] { return count() == 2; }));
  const auto merged = sent()[1];
  // Three and not four: b, c and d are counted, "mine" is left out, and a had already gone out
  // alone. The body has one line for each, in the order they ended.
  EXPECT_EQ(merged.title, "작업 3개가 끝났습니다");
  EXPECT_EQ(merged.body,
            "작업이 끝났습니다: /home/me/project · Claude Code · 1분 15초\n"
            "작업이 끝났습니다: /home/me/project · Claude Code · 1분 15초\n"
            "작업이 취소되었습니다: /home/me/project · Claude Code · 1분 15초");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(count(), 2u);
}

TEST_F(NotifierTest, AProblemIsToldOncePerStreakAndTheSwitchesAreKept) {
  start(50ms);
  base::Problem p;
  p.code = "port_unavailable";
  p.message = "로컬 포트 127.0.0.1:8791 을 열 수 없습니다: Address already in use";
  p.remedy = "그 프로그램을 끝내 주세요.";
  problems_->raise(p);
  ASSERT_TRUE(testing::eventually([&] { return count() == 1; }));
  EXPECT_EQ(sent()[0].body, p.message + "\n" + p.remedy);
  // A new text under the same code does not start a new streak; that takes a clear and then
  // another raise.
  p.message += " (다시)";
  problems_->raise(p);  // the same streak
  // Four intervals of 50 ms, so a notification that was just held back would have gone out by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(), 1u);
  problems_->clear("port_unavailable");
  problems_->raise(p);  // a new streak
  ASSERT_TRUE(testing::eventually([&] { return count() == 2; }));

  // Problems off: none; job ends still told. All off: nothing.
  ASSERT_TRUE(notifier_->set_settings({.enabled = true, .job_ends = true, .problems = false}).ok());
  // Clearing and raising starts a streak that would be told with the switch on, so the third entry
  // being the job shows that the switch held.
  problems_->clear("port_unavailable");
  problems_->raise(p);
  activity_->put_job(job("j", "running"));
  activity_->put_job(job("j", "succeeded"));
  ASSERT_TRUE(testing::eventually([&] { return count() == 3; }));
  EXPECT_EQ(sent()[2].title, "작업이 끝났습니다");
  // The main switch outranks the others: jobs and problems are both on here and still nothing is
  // sent.
  ASSERT_TRUE(notifier_->set_settings({.enabled = false, .job_ends = true, .problems = true}).ok());
  activity_->put_job(job("k", "running"));
  activity_->put_job(job("k", "failed"));
  problems_->clear("port_unavailable");
  problems_->raise(p);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(), 3u);
  // Kept for the next start, beside what else the file holds.
  EXPECT_EQ(read_notification_settings(dir_.path()), (NotificationSettings{.enabled = false, .job_ends = true, .problems = true}));
  // Switches that the file does not name count as on, so this reads back with just problems off.
  testing::write_file(dir_.path() / "settings.json", R"({"other":1,"notifications":{"problems":false}})");
  EXPECT_EQ(read_notification_settings(dir_.path()), (NotificationSettings{.enabled = true, .job_ends = true, .problems = false}));
  // Writing replaces the notification settings and keeps foreign keys, here "other", which belong
  // to other users of the file.
  ASSERT_TRUE(write_notification_settings(dir_.path(), {}).ok());
  EXPECT_NE(testing::read_file(dir_.path() / "settings.json").find("\"other\": 1"), std::string::npos);
  testing::write_file(dir_.path() / "settings.json", "not json");
  // A file that does not parse gives the default settings, not an error.
  EXPECT_EQ(read_notification_settings(dir_.path()), NotificationSettings{});
}

TEST_F(NotifierTest, ACodexJobWaitingForItsSignInToldOnceWithItsCode) {
  start(50ms);
  auto waiting = job("cx", "waiting_for_approval");
  waiting.runtime_kind = "codex_app";
  // Put without a code first: the one notification expected below must already contain the code,
  // so this state alone may not trigger it.
  activity_->put_job(waiting);
  waiting.sign_in_code = "ABCD-1234";
  waiting.sign_in_url = "https://auth.example/device";
  activity_->put_job(waiting);
  ASSERT_TRUE(testing::eventually([&] { return count() == 1; }));
  const auto n = sent()[0];
  EXPECT_EQ(n.title, "Codex 로그인이 필요합니다");
  EXPECT_NE(n.body.find("ABCD-1234"), std::string::npos);
  ASSERT_EQ(n.actions.size(), 1u);
  EXPECT_EQ(n.actions[0].first, "open_sign_in");
  waiting.status = "running";
  activity_->put_job(waiting);
  std::this_thread::sleep_for(200ms);
  // Going on to running is not news either, so the sign-in stays the single entry after four
  // intervals.
  EXPECT_EQ(count(), 1u);
}

}  // namespace
}  // namespace app_lib
