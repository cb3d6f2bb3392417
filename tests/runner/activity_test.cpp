// The activity model, the job journal that keeps it across restarts and the kept pause
// switch.
#include "runner/activity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <tuple>
#include <thread>

#include "base/files.h"
#include "support/test_support.h"

namespace app_lib::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

WallTime at(int seconds) { return WallTime(std::chrono::seconds(1'800'000'000 + seconds)); }

JobActivity job(const std::string& id, std::string status, int started = 0) {
  JobActivity j;
  j.session_id = id;
  j.label = "workspace";
  j.runtime_kind = "claude_code";
  j.cwd = "/home/someone/project";
  j.prompt = "do it";
  j.status = std::move(status);
  j.started_at = at(started);
  if (is_final_job_status(j.status)) j.ended_at = at(started + 5);
  return j;
}

std::vector<std::string> ids(const std::vector<JobActivity>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.session_id);
  return out;
}

void append_raw(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << text;
}

TEST(ActivityJson, AJobSurvivesItsLineWithEveryMember) {
  JobActivity full = job("s1", "failed");
  full.error = "boom \"quoted\"\n\u2028";
  full.error_code = "codex_app_server_failed";
  full.handoff_status = "pending";
  JobActivity bare = job("s2", "running");
  for (const auto& j : {full, bare}) {
    auto parsed = base::parse_json(base::to_compact(job_json(j)));
    ASSERT_TRUE(parsed.ok());
    auto back = job_from_json(*parsed);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, j);
  }
  // Members of the wrong type or a missing session make no job.
  for (const char* text : {R"({"session_id":"s","label":"l","runtime_kind":"k","cwd":"c","prompt":"p","status":1,"started_at":1})",
                           R"({"session_id":"","label":"l","runtime_kind":"k","cwd":"c","prompt":"p","status":"x","started_at":1})",
                           R"({"session_id":"s","label":"l","runtime_kind":"k","cwd":"c","prompt":"p","status":"x"})",
                           R"(["not an object"])"}) {
    auto parsed = base::parse_json(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_FALSE(job_from_json(*parsed).has_value()) << text;
  }
}

// The agent's process travels in the journal line only, not in what the window and the
// terminal commands show.
TEST(ActivityJson, TheAgentProcessIsInTheJournalLineOnly) {
  JobActivity j = job("s1", "running");
  j.agent = base::ProcessIdentity{.pid = 4242, .start = "boot/123"};
  EXPECT_FALSE(job_json(j).contains("agent_pid"));
  const std::string line = base::to_compact(journal_json(j));
  EXPECT_NE(line.find(R"("agent_pid":4242,"agent_start":"boot/123")"), std::string::npos) << line;
  auto back = job_from_json(*base::parse_json(line));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, j);
  // A process id that names no single process is not kept.
  for (const char* pid : {"0", "1", "-5", "99999999999"}) {
    auto odd = job_from_json(*base::parse_json(R"({"session_id":"s","label":"l","runtime_kind":"k","cwd":"c",)"
                                               R"("prompt":"p","status":"running","started_at":1,"agent_pid":)" +
                                               std::string(pid) + R"(,"agent_start":"b/1"})"));
    ASSERT_TRUE(odd.has_value()) << pid;
    EXPECT_FALSE(odd->agent.has_value()) << pid;
  }
}

TEST(ActivityJson, SnapshotKeepsTheNewestJobsUpToTheLimit) {
  ActivitySnapshot snapshot;
  snapshot.paused = true;
  snapshot.connections.push_back({"w", ConnectionState::retrying, at(1), at(4), "refused"});
  for (int i = 0; i < 5; ++i) snapshot.jobs.push_back(job("s" + std::to_string(i), "succeeded"));
  const auto value = activity_json(snapshot, 3);
  EXPECT_EQ(value["paused"], true);
  EXPECT_EQ(value["connections"][0]["state"], "retrying");
  EXPECT_EQ(value["connections"][0]["next_attempt"], 1'800'000'004'000LL);
  ASSERT_EQ(value["jobs"].size(), 3u);
  EXPECT_EQ(value["jobs"][0]["session_id"], "s0");
  EXPECT_TRUE(value["jobs"][0]["error"].is_null());
}

TEST(ActivityModel, TellsTheObserverOncePerChangeAndNeverForTheSameState) {
  ActivityModel model;
  std::atomic<int> told{0};
  model.set_observer([&] {
    // The observer may read the model: it is never called under the model's lock.
    (void)model.snapshot();
    ++told;
  });
  model.put_job(job("s1", "starting"));
  model.put_job(job("s1", "starting"));
  model.put_job(job("s1", "running"));
  model.set_connection({"w", ConnectionState::connected, at(0), std::nullopt, std::nullopt});
  model.set_connection({"w", ConnectionState::connected, at(0), std::nullopt, std::nullopt});
  model.set_paused(false);
  model.set_paused(true);
  EXPECT_EQ(told.load(), 4);
  const auto s = model.snapshot();
  ASSERT_EQ(s.jobs.size(), 1u);
  EXPECT_EQ(s.jobs[0].status, "running");
  EXPECT_TRUE(s.paused);
}

// A connection that keeps failing shows since when it has: the first failure of the
// streak, through every new attempt, until it connects again.
TEST(ActivityModel, AFailureStreakKeepsTheTimeOfItsFirstFailure) {
  ActivityModel model;
  int observed = 0;
  model.add_observer([&] { ++observed; });
  const auto set = [&](ConnectionState state, int t, std::optional<std::string> error = {}, bool refused = false) {
    model.set_connection(ConnectionActivity{.label = "workspace:w",
                                            .state = state,
                                            .since = at(t),
                                            .next_attempt = {},
                                            .last_error = std::move(error),
                                            .refused = refused});
    return model.snapshot().connections.at(0);
  };
  EXPECT_EQ(set(ConnectionState::connecting, 0).since, at(0));
  EXPECT_EQ(set(ConnectionState::retrying, 1, "refused").since, at(1));  // the first failure
  const auto again = set(ConnectionState::connecting, 4);
  EXPECT_EQ(again.since, at(1));
  EXPECT_EQ(again.last_error, "refused");  // a new attempt still says why the last failed
  EXPECT_EQ(set(ConnectionState::retrying, 5, "timed out").since, at(1));
  EXPECT_EQ(set(ConnectionState::connecting, 8).since, at(1));
  const auto refused = set(ConnectionState::retrying, 9, "HTTP 401", true);
  EXPECT_EQ(refused.since, at(1));
  EXPECT_TRUE(refused.refused);
  EXPECT_TRUE(set(ConnectionState::connecting, 12).refused);
  // Connected: the streak is over.
  const auto connected = set(ConnectionState::connected, 13);
  EXPECT_EQ(connected.since, at(13));
  EXPECT_FALSE(connected.refused);
  EXPECT_FALSE(connected.last_error);
  EXPECT_EQ(set(ConnectionState::retrying, 20, "closed").since, at(20));
  EXPECT_EQ(observed, 9);
  EXPECT_EQ(base::to_compact(activity_json(model.snapshot())["connections"][0]["refused"]), "false");
}

TEST(ActivityModel, DropsTheOldestFinishedJobsButNeverARunningOne) {
  ActivityModel model(3);
  model.put_job(job("old-running", "running"));
  model.put_job(job("a", "succeeded"));
  model.put_job(job("b", "failed"));
  model.put_job(job("c", "cancelled"));
  model.put_job(job("d", "running"));
  EXPECT_EQ(ids(model.snapshot().jobs), (std::vector<std::string>{"d", "c", "old-running"}));
  // Jobs of earlier runs go after the known ones, up to the limit, without repeats.
  ActivityModel fresh(3);
  fresh.put_job(job("now", "running"));
  fresh.add_past_jobs({job("now", "interrupted"), job("p1", "succeeded"), job("p2", "failed"), job("p3", "failed")});
  EXPECT_EQ(ids(fresh.snapshot().jobs), (std::vector<std::string>{"now", "p1", "p2"}));
  EXPECT_EQ(fresh.snapshot().jobs[0].status, "running");
}

class JournalTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(JournalTest, ARestartReadsTheLastJobsNewestFirstInTheirLastState) {
  {
    ActivityJournal journal(dir_.path());
    for (int i = 0; i < 120; ++i) {
      ASSERT_TRUE(journal.append(job("s" + std::to_string(i), "starting", i)).ok());
      if (i != 118) {
        ASSERT_TRUE(journal.append(job("s" + std::to_string(i), "succeeded", i)).ok());
      }
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "activity.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ActivityJournal again(dir_.path());
  const auto recent = again.read_recent(100);
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front().session_id, "s119");
  EXPECT_EQ(recent.back().session_id, "s20");
  EXPECT_EQ(recent.front().status, "succeeded");
  // The job still running when the program ended (a kill, say) is shown interrupted.
  EXPECT_EQ(recent[1].session_id, "s118");
  EXPECT_EQ(recent[1].status, "interrupted");
  EXPECT_FALSE(recent[1].ended_at.has_value());
}

// Clearing the finished jobs leaves the running ones in the model and in the journal, and
// those never recorded as ended (a crash) go too unless they run now or started since.
TEST_F(JournalTest, ClearingLeavesOnlyRunningJobsInBothFilesAndTheModel) {
  ActivityJournal journal(dir_.path());
  // Both files hold lines of the cleared jobs: one ended in the older file, one in the newer.
  const auto line = [](const JobActivity& j) { return base::to_compact(job_json(j)) + "\n"; };
  append_raw(journal.old_path(), line(job("done", "starting", 1)) + line(job("done", "succeeded", 1)) +
                                     line(job("failed", "starting", 2)));
  append_raw(journal.path(), line(job("failed", "failed", 2)) + line(job("crashed", "starting", 3)) +
                                 line(job("running", "starting", 4)) + line(job("running", "running", 4)) +
                                 line(job("new", "starting", 100)));
  ASSERT_TRUE(fs::exists(journal.old_path()));
  append_raw(journal.path(), "not json\n{\"torn\":");
  const auto removed = journal.remove_finished({"running"}, at(50));
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, (std::vector<std::string>{"crashed", "done", "failed"}));
  EXPECT_EQ(ids(journal.read_recent(100)), (std::vector<std::string>{"new", "running"}));
  struct stat st {};
  ASSERT_EQ(::stat(journal.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Appending goes on as before.
  ASSERT_TRUE(journal.append(job("running", "succeeded", 4)).ok());
  EXPECT_EQ(journal.read_recent(100).back().status, "succeeded");
  EXPECT_EQ(*journal.remove_finished({}, at(0)), (std::vector<std::string>{"running"}));
  EXPECT_TRUE(journal.remove_finished({}, at(0))->empty());

  ActivityModel model;
  int told = 0;
  model.set_observer([&] { ++told; });
  model.put_job(job("a", "succeeded"));
  model.put_job(job("b", "running"));
  model.put_job(job("c", "interrupted"));
  told = 0;
  EXPECT_EQ(model.remove_finished(), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(ids(model.snapshot().jobs), std::vector<std::string>{"b"});
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(model.remove_finished().empty());
  EXPECT_EQ(told, 1);
}

TEST_F(JournalTest, TornAndUndecodableLinesAreSkipped) {
  ActivityJournal journal(dir_.path());
  ASSERT_TRUE(journal.append(job("a", "succeeded")).ok());
  append_raw(journal.path(), "not json at all\n{\"session_id\":7}\n");
  ASSERT_TRUE(journal.append(job("b", "starting")).ok());
  ASSERT_TRUE(journal.append(job("b", "failed")).ok());
  // A crash in the middle of a write leaves half a line.
  const std::string line = base::to_compact(job_json(job("c", "succeeded")));
  append_raw(journal.path(), line.substr(0, line.size() / 2));
  EXPECT_EQ(ids(journal.read_recent(100)), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(journal.read_recent(100)[0].status, "failed");
  // The next whole line after the torn one still counts.
  append_raw(journal.path(), "\n");
  ASSERT_TRUE(journal.append(job("d", "succeeded")).ok());
  EXPECT_EQ(ids(journal.read_recent(100)), (std::vector<std::string>{"d", "b", "a"}));
}

// A kill or a full disk in the middle of a write leaves a last line without its line
// break: the next record starts a line of its own instead of being glued to it (which
// would lose both, and a job that then ran would vanish from the list).
TEST_F(JournalTest, AnAppendAfterATornLastLineStartsOnANewLine) {
  {
    ActivityJournal before(dir_.path());
    ASSERT_TRUE(before.append(job("a", "succeeded")).ok());
    const std::string line = base::to_compact(job_json(job("torn", "succeeded")));
    append_raw(before.path(), line.substr(0, line.size() / 2));
  }
  // The program starts again.
  ActivityJournal journal(dir_.path());
  ASSERT_TRUE(journal.append(job("b", "starting")).ok());
  ASSERT_TRUE(journal.append(job("b", "running")).ok());
  const auto recent = journal.read_recent(100);
  EXPECT_EQ(ids(recent), (std::vector<std::string>{"b", "a"}));
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent[0].status, "interrupted");
  // Only the torn line was given its line break; whole lines are left as they are.
  const std::string text = testing::read_file(journal.path());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

// A FIFO where the journal or the pause switch should be is an unreadable file: nothing
// waits for a writer or a reader at its other end.
TEST_F(JournalTest, AFifoInPlaceOfAFileIsUnreadableAndNeverWaitedOn) {
  ActivityJournal journal(dir_.path());
  testing::make_fifo(journal.path());
  testing::make_fifo(dir_.path() / kPauseFileName);
  const std::vector<fs::path> fifos{journal.path(), dir_.path() / kPauseFileName};
  base::Status appended;
  std::vector<JobActivity> recent{job("x", "succeeded")};
  bool paused = true;
  ASSERT_TRUE(testing::returns_without_waiting(fifos, [&] {
    appended = journal.append(job("a", "succeeded"));
    recent = journal.read_recent(10);
    paused = read_paused(dir_.path());
  }));
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error(), "activity journal " + journal.path().string() + ": " + std::string(base::kNotRegularFile));
  EXPECT_TRUE(recent.empty());
  EXPECT_FALSE(paused);
}

TEST_F(JournalTest, TurnsOverAtTheLimitKeepingOneOldFile) {
  const std::size_t line = base::to_compact(job_json(job("s00", "succeeded"))).size() + 1;
  ActivityJournal journal(dir_.path(), line * 10);
  for (int i = 0; i < 35; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "s%02d", i);
    ASSERT_TRUE(journal.append(job(id, "succeeded", i)).ok());
  }
  ASSERT_TRUE(fs::exists(journal.old_path()));
  EXPECT_LT(fs::file_size(journal.path()), line * 10);
  EXPECT_LE(fs::file_size(journal.old_path()), line * 10);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
  // The jobs of both files are read, the oldest lost with the file before them.
  const auto recent = journal.read_recent(100);
  ASSERT_EQ(recent.size(), 15u);
  EXPECT_EQ(recent.front().session_id, "s34");
  EXPECT_EQ(recent.back().session_id, "s20");
}

TEST_F(JournalTest, ConcurrentAppendersWriteOnlyWholeLines) {
  const std::size_t line = base::to_compact(job_json(job("t0-000", "succeeded"))).size() + 1;
  ActivityJournal journal(dir_.path(), line * 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "t%d-%03d", t, i);
        EXPECT_TRUE(journal.append(job(id, "succeeded")).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every line of both files decodes; nothing was written twice or torn.
  std::size_t lines = 0;
  for (const auto& file : {journal.path(), journal.old_path()}) {
    if (!fs::exists(file)) continue;
    std::ifstream in(file);
    for (std::string text; std::getline(in, text); ++lines) {
      auto parsed = base::parse_json(text);
      ASSERT_TRUE(parsed.ok()) << text;
      ASSERT_TRUE(job_from_json(*parsed).has_value()) << text;
    }
  }
  EXPECT_GT(lines, 0u);
  EXPECT_LE(lines, 120u);
}

// At start-up the agents of jobs the journal shows as running are ended when their
// process still lives, known by id and start mark: a job that ended, a process whose
// mark is another's (its id taken by a later process) and a job without a process are
// left alone. A real child stands for the left-behind agent, with one of its own.
TEST_F(JournalTest, LeftoverAgentsOfRunningJobsAreEndedByIdAndStartMarkOnly) {
#if !defined(__linux__)
  GTEST_SKIP() << "start marks are Linux's";
#endif
  struct Agent {
    base::Subprocess child;
    pid_t grandchild;
  };
  const auto start_agent = [&](const std::string& name) {
    base::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", "sleep 600 & echo $! > " + name + "; wait"};
    c.work_dir = dir_.path();
    c.own_process_group = true;
    auto child = base::Subprocess::spawn(c);
    EXPECT_TRUE(child) << child.error();
    const auto written = [&] {
      std::error_code ec;
      const auto size = fs::file_size(dir_.path() / name, ec);
      return !ec && size > 0;
    };
    for (int i = 0; i < 500 && !written(); ++i) std::this_thread::sleep_for(10ms);
    return Agent{std::move(*child), static_cast<pid_t>(std::stol(testing::read_file(dir_.path() / name)))};
  };
  const auto alive = [](pid_t pid) { return base::process_start_mark(pid).has_value(); };
  const auto wait_gone = [&](pid_t pid) {
    for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
    return !alive(pid);
  };

  Agent left = start_agent("left"), finished = start_agent("finished"), other = start_agent("other");
  ActivityJournal journal(dir_.path());
  const auto with_agent = [](JobActivity j, const base::Subprocess& child, std::string mark) {
    j.agent = base::ProcessIdentity{.pid = child.pid(), .start = std::move(mark)};
    return j;
  };
  const auto mark_of = [](const base::Subprocess& child) { return base::process_start_mark(child.pid()).value(); };
  ASSERT_TRUE(journal.append(with_agent(job("left", "running"), left.child, mark_of(left.child))));
  // The same job's later record of progress keeps it running.
  ASSERT_TRUE(journal.append(with_agent(job("left", "running"), left.child, mark_of(left.child))));
  ASSERT_TRUE(journal.append(with_agent(job("finished", "running"), finished.child, mark_of(finished.child))));
  ASSERT_TRUE(journal.append(with_agent(job("finished", "succeeded"), finished.child, mark_of(finished.child))));
  // Its id, with the mark of a process started at another time (start marks count in clock
  // ticks, so another child's mark could be the same when both started within one tick).
  ASSERT_TRUE(journal.append(with_agent(job("other", "running"), other.child, mark_of(other.child) + "0")));
  ASSERT_TRUE(journal.append(job("no-process", "running")));

  const auto ended = end_leftover_agents(journal);
  EXPECT_EQ(ids(ended), std::vector<std::string>{"left"});
  auto status = left.child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_TRUE(wait_gone(left.grandchild));  // its group went with it
  for (Agent* untouched : {&finished, &other}) {
    EXPECT_FALSE(untouched->child.try_wait()->has_value());
    EXPECT_TRUE(alive(untouched->grandchild));
    ASSERT_TRUE(untouched->child.kill());
    (void)untouched->child.wait();
  }
  // Ended once: a second start finds nothing of it alive.
  EXPECT_TRUE(end_leftover_agents(journal).empty());
}

TEST_F(JournalTest, MissingFolderIsAnErrorNotACrash) {
  ActivityJournal journal(dir_.path() / "missing");
  const auto s = journal.append(job("a", "succeeded"));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("activity journal"), std::string::npos);
  EXPECT_TRUE(journal.read_recent(10).empty());
}

TEST_F(JournalTest, PauseSwitchIsKeptAndAnUnreadableFileMeansNotPaused) {
  EXPECT_FALSE(read_paused(dir_.path()));
  ASSERT_TRUE(write_paused(dir_.path(), true).ok());
  EXPECT_TRUE(read_paused(dir_.path()));
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / kPauseFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_paused(dir_.path(), false).ok());
  EXPECT_FALSE(read_paused(dir_.path()));
  for (const char* text : {"", "{", "[true]", R"({"paused":"yes"})"}) {
    std::ofstream(dir_.path() / kPauseFileName, std::ios::trunc) << text;
    EXPECT_FALSE(read_paused(dir_.path())) << text;
  }
}

}  // namespace
}  // namespace app_lib::runner
