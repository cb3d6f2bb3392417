// The job policy in the runner, against the stand-in gateway and the stand-in agents:
// refused jobs start nothing and the gateway receives the exact start-failure event;
// time limits stop jobs through the usual cancel with the limit named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "fakes/fake_gateway.h"
#include "runner/policy.h"
#include "runner/runner.h"
#include "support/test_support.h"

namespace app_lib::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Zero-pads n to twelve digits, so 101 gives 00000000-0000-4000-8000-000000000101. Those 36
// characters and the terminator fit the 40-byte buffer. Events, records and pid files are looked
// up by this id, so each job in a test needs its own n.
std::string session_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

using testing::wait_until;

// Picks one job's events by the session_id inside the text and returns the texts unchanged and in
// arrival order, so a caller can compare them byte for byte. A text that does not parse is skipped
// rather than failing the test.
std::vector<std::string> texts_of(const std::vector<fakes::GatewayEvent>& events, const std::string& session) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    auto json = base::parse_json(e.text);
    if (json && json->value("session_id", "") == session) out.push_back(e.text);
  }
  return out;
}

// Gives nothing until the job's first event has arrived, so wait loops have to test the result
// before they read its status. The parse here repeats one that texts_of has already seen succeed.
std::optional<base::Json> last_event(const fakes::FakeGateway& gateway, const std::string& session) {
  const auto texts = texts_of(gateway.events(), session);
  if (texts.empty()) return std::nullopt;
  return base::Json::parse(texts.back());
}

// Everything below `folder`, names relative to it.
std::vector<std::string> listing(const fs::path& folder) {
  // The error_code forms keep a missing folder from throwing; it simply lists as empty. Only names
  // are collected, so a file rewritten in place would not show up as a difference.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links are listed but not entered, and fs::relative resolves them: work/link-out appears as
    // "../outside". What lies inside the outside folder needs a listing of its own.
    out.push_back(fs::relative(it->path(), folder).string());
  }
  // Directory order is unspecified, so two listings can only be compared once they are sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// Two tokens give two connections. SetUp puts the same two into the daemon's configuration, and
// start_runner waits for both; a token changed in one place must be changed in all three.
fakes::FakeGatewayOptions gateway_options() {
  fakes::FakeGatewayOptions options;
  options.tokens = {"tsk_w", "tok_f"};
  return options;
}

// Gives each test its own folder tree, gateway, daemon and policy store, but leaves the runner
// unstarted. A test can therefore still adjust options_ or write runner.json before it calls
// start_runner.
class RunnerPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    for (const auto& d : {bin_, work_, outside_, home_, config_}) fs::create_directories(d);
    // One link leads from inside the work folder to the outside, the other from elsewhere into the
    // work folder. The first tests that a folder is judged by its target, the second that two
    // names for one folder count as one.
    fs::create_symlink(outside_, work_ / "link-out");
    fs::create_symlink(work_, root_ / "link-in");
    const fs::path fakes = std::getenv("TESKARON_FAKES_DIR");
    // The agents' search path is bin_ alone, so these two links are what the names claude and
    // codex resolve to there. The other locations in env also lie below the temporary root or are
    // empty.
    fs::create_symlink(fakes / "claude", bin_ / "claude");
    fs::create_symlink(fakes / "codex", bin_ / "codex");
    agent_sessions::AgentEnvironment env;
    env.path = bin_.string();
    env.home = home_.string();
    env.fixed_dirs = {};
    env.applications_dir = (root_ / "Applications").string();
    sessions_ = std::make_shared<agent_sessions::SessionRegistry>(env);
    daemon_ = std::make_shared<daemon::Daemon>(root_ / "daemon.json", daemon::StoredConfig{});
    {
      // The guard lives in a block of its own, so the daemon's lock is released before the rest of
      // the setup goes on and the runner is given the daemon.
      auto guard = daemon_->lock();
      guard.config().tokens["w"] = "tsk_w";
      guard.config().folder_tokens["tsc_ffffffffffff"] = "tok_f";
    }
    store_ = std::make_shared<PolicyStore>(config_);
    // Short delays keep the tests quick. policy_minute is not set here; the time limit test sets
    // it before starting the runner.
    options_.delays = {.supervisor_interval = 200ms, .reconnect = 200ms, .invalid_url = 300ms, .poll = 200ms};
    options_.handoff.desktop_dir = root_ / "no-desktop";
    // The policy store, journal and records all work in config_. This is what lets a test write
    // runner.json there, or read the journal back through a second ActivityJournal on the same
    // folder.
    options_.policy = store_;
    options_.journal = std::make_shared<const ActivityJournal>(config_);
    records_ = JobRecords::start(config_);
    options_.records = records_;
    options_.env = [this](const std::string& name) -> std::optional<std::string> {
      if (name == "TESKARON_RUNNER_REMOTE") return gateway_.url();
      return std::nullopt;
    };
  }

  void TearDown() override {
    // The runner is still null if a test ended before starting it. Otherwise it is stopped before
    // the wait, so that no new job can keep the session threads from draining to zero.
    if (runner_) {
      runner_->stop();
      runner_.reset();
    }
    EXPECT_TRUE(wait_until([this] { return sessions_->running_threads() == 0; }));
  }

  // Passes options_ as they stand now, so changes made afterwards come too late. Waiting for both
  // connections means that a job can be sent on either token as soon as this returns.
  void start_runner() {
    runner_ = start(daemon_, sessions_, options_);
    ASSERT_TRUE(gateway_.wait_open("tsk_w", 1, 30s));
    ASSERT_TRUE(gateway_.wait_open("tok_f", 1, 30s));
  }

  void set_policy(const std::function<void(RunnerPolicy&)>& edit) {
    ASSERT_TRUE(store_
                    ->change([&](RunnerPolicy& p) {
                      // Each call starts again from the defaults, so an edit names only what
                      // differs and nothing leaks from an earlier policy. After a case with
                      // max_jobs = 1, for example, the next case has no job limit unless it sets
                      // one.
                      p = RunnerPolicy{};
                      edit(p);
                      return base::Status{};
                    })
                    .ok());
  }

  std::string job(const std::string& id, const std::string& prompt, const std::string& cwd,
                  const std::string& kind = "claude_code") {
    return fakes::job_message(id, kind, "lease-" + id, prompt, cwd);
  }

  // A file that exists but is still empty does not count, because the time limit test parses the
  // number straight after this turns true. A missing file sets the error code and reads as not
  // written.
  bool pid_written(const fs::path& folder, const std::string& id) const {
    std::error_code ec;
    const auto size = fs::file_size(folder / ("pid-" + id), ec);
    return !ec && size > 0;
  }

  // Takes a fresh snapshot of the runner's activity on each call, so a wait loop sees progress
  // only by calling again. The runner must have been started.
  std::optional<JobActivity> record_of(const std::string& id) const {
    for (const auto& j : runner_->activity().jobs) {
      if (j.session_id == id) return j;
    }
    return std::nullopt;
  }

  // The order of these members matters: each path is initialised from root_, and root_ from dir_.
  // The root is made canonical because expected messages contain folders as plain strings and the
  // runner reports some of them resolved.
  testing::TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());
  fs::path bin_ = root_ / "bin";
  fs::path work_ = root_ / "work";
  fs::path outside_ = root_ / "outside";
  fs::path home_ = root_ / "home";
  fs::path config_ = root_ / "config";
  fakes::FakeGateway gateway_{gateway_options()};
  agent_sessions::SessionRegistryPtr sessions_;
  std::shared_ptr<daemon::Daemon> daemon_;
  std::shared_ptr<PolicyStore> store_;
  std::shared_ptr<JobRecords> records_;
  RunnerOptions options_;
  std::unique_ptr<Runner> runner_;
};

// One runner serves the whole table. Each case sets a policy, snapshots both folders, sends one
// job, and then compares the event, the folders, the live record and the record file. The policies
// are read anew for each job, so no restart is needed between cases.
TEST_F(RunnerPolicyTest, RefusedJobsStartNothingAndTheGatewayHearsTheRule) {
  start_runner();
  const std::string w = work_.string();
  const std::string out = outside_.string();
  const std::string not_here = "이 기기의 작업 허용 범위에 없는 폴더입니다: ";
  // The error is the full text expected both in the gateway's event and in the job's record; the
  // rule is the short name kept in the record and the journal.
  struct Case {
    const char* name;
    std::function<void(RunnerPolicy&)> policy;
    std::string kind;
    std::string cwd;
    bool one_running;  // a "sleep" job in the work folder runs on the other connection
    std::string rule;
    std::string error;
  };
  const auto listed_work = [&](RunnerPolicy& p) {
    p.folders = FolderScope::listed;
    p.listed_folders = {w};
  };
  fs::create_directories(work_ / "gone");
  const std::vector<Case> cases = {
      {"outside", listed_work, "claude_code", out, false, "folders", not_here + out},
      {"through a symbolic link out", listed_work, "claude_code", w + "/link-out", false, "folders",
       not_here + w + "/link-out"},
      {"with ..", listed_work, "claude_code", w + "/../outside", false, "folders", not_here + w + "/../outside"},
      {"a listed folder removed",
       [&](RunnerPolicy& p) {
         p.folders = FolderScope::listed;
         p.listed_folders = {w + "/gone"};
         // The folder is removed while the policy is being edited, before the listings are taken.
         // The job therefore meets a listed folder that no longer exists, and the removal is not
         // mistaken for something the job did.
         fs::remove(work_ / "gone");
       },
       "claude_code", w + "/gone", false, "folders", not_here + w + "/gone"},
      {"not enabled", [](RunnerPolicy& p) { p.folders = FolderScope::enabled; }, "claude_code", out, false,
       "folders", not_here + out},
      {"Codex not allowed", [](RunnerPolicy& p) { p.allow_codex_app = false; }, "codex_app", w, false, "agents",
       "이 기기의 작업 허용 범위에서 허용하지 않은 에이전트입니다: Codex"},
      {"Claude Code not allowed", [](RunnerPolicy& p) { p.allow_claude_code = false; }, "claude_code", w, false,
       "agents", "이 기기의 작업 허용 범위에서 허용하지 않은 에이전트입니다: Claude Code"},
      {"N reached", [](RunnerPolicy& p) { p.max_jobs = 1; }, "claude_code", out, true, "max_jobs",
       "이 기기에서 동시에 실행할 수 있는 작업 수(1)를 넘었습니다."},
      {"the same folder twice, through a link", [](RunnerPolicy& p) { p.one_job_per_folder = true; },
       "claude_code", (root_ / "link-in").string(), true, "one_job_per_folder",
       "이 폴더에서는 이미 작업이 실행 중입니다(한 폴더에 작업 하나): " + w},
  };
  // Ids count up across cases. The first seven cases use 101 to 107; "N reached" takes 108 for the
  // running job and 109 for the refused one, so no two jobs share events or records.
  int n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_policy(c.policy);
    std::string running;
    if (c.one_running) {
      running = session_id(++n);
      ASSERT_TRUE(gateway_.send_text("tok_f", job(running, "sleep", w)));
      // The running job writes its pid file into the work folder. Waiting for it before the
      // listings are taken keeps that file from looking like a trace of the refused job, and
      // ensures the limit is really reached.
      ASSERT_TRUE(wait_until([&] { return pid_written(work_, running); }));
    }
    const auto work_before = listing(work_);
    const auto outside_before = listing(outside_);
    const std::string id = session_id(++n);
    ASSERT_TRUE(gateway_.send_text("tsk_w", job(id, "success", c.cwd, c.kind)));
    ASSERT_TRUE(gateway_.wait_events([&](const auto& e) { return !texts_of(e, id).empty(); }, 30s));
    // The first event has arrived by now. The pause gives a second one time to follow, which the
    // count of exactly one would then catch.
    std::this_thread::sleep_for(300ms);
    const auto texts = texts_of(gateway_.events(), id);
    ASSERT_EQ(texts.size(), 1u);
    // Comparing the whole text, not single members, also fixes the member order and rules out
    // extra members. The folder in the message is the one the job sent, except in the link-in
    // case, where it is the resolved work folder.
    EXPECT_EQ(texts[0], base::to_compact(base::Json{{"error", c.error},
                                                    {"error_code", "local_runner_start_failed"},
                                                    {"lease_token", "lease-" + id},
                                                    {"session_id", id},
                                                    {"status", "failed"},
                                                    {"type", "event"}}));
    // No child, no probe, no file touched.
    EXPECT_EQ(sessions_->find(id), nullptr);
    EXPECT_EQ(listing(work_), work_before);
    EXPECT_EQ(listing(outside_), outside_before);
    const auto record = record_of(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, "failed");
    EXPECT_EQ(record->error, c.error);
    EXPECT_EQ(record->policy_rule, c.rule);
    EXPECT_EQ(record->ended_by, "policy");
    // The job's own record file says so too, and has the policy it met.
    ASSERT_TRUE(records_->flush());
    const std::string lines = testing::read_file(records_->path_of(id));
    // The search needs these three members side by side and in this order, so a new member sorting
    // between them would break it. The flush before it makes sure that the lines have reached the
    // file.
    EXPECT_NE(lines.find(R"("ended_by":"policy","event":"ended","policy_rule":")" + c.rule + "\""), std::string::npos)
        << lines;
    EXPECT_NE(lines.find(R"("policy":{"agents":)"), std::string::npos) << lines;
    EXPECT_TRUE(record->policy.is_object());
    if (c.one_running) {
      // The running job must be gone before the next case. Left alive in the work folder, it would
      // make the "same folder twice" case refuse its own "sleep" job.
      ASSERT_TRUE(runner_->cancel_job(running).ok());
      ASSERT_TRUE(gateway_.wait_events(
          [&](const auto& e) {
            const auto mine = texts_of(e, running);
            return !mine.empty() && base::Json::parse(mine.back())["status"] == "cancelled";
          },
          30s));
      // The cancelled event can reach the gateway before the record is closed, so the record is
      // awaited separately. A record no longer in the activity counts as ended too.
      ASSERT_TRUE(wait_until([&] { return !record_of(running) || record_of(running)->ended_at; }));
    }
  }
  // The journal keeps the refusals with their rule.
  std::map<std::string, std::string> journal_rules;
  // Reads the journal from disk through a new object. The jobs that ran and were cancelled carry
  // no rule and are left out, so the map has to hold one entry for each of the nine cases.
  for (const auto& j : ActivityJournal(config_).read_recent(100)) {
    if (j.policy_rule) journal_rules[j.session_id] = *j.policy_rule;
  }
  EXPECT_EQ(journal_rules.size(), cases.size());

  // Within the policy the job runs as before, and its record shows the policy.
  set_policy([&](RunnerPolicy& p) {
    // Three restrictions hold at once, and the job satisfies them all because the earlier running
    // jobs have ended. Its folder is sent as work/../work, which resolves back to the listed one.
    listed_work(p);
    p.max_jobs = 1;
    p.one_job_per_folder = true;
  });
  const std::string ok = session_id(++n);
  ASSERT_TRUE(gateway_.send_text("tsk_w", job(ok, "success", w + "/../work")));
  ASSERT_TRUE(wait_until([&] {
    const auto e = last_event(gateway_, ok);
    return e && (*e)["status"] == "succeeded";
  }));
  const auto record = record_of(ok);
  // Success at the gateway does not yet mean a closed record, so ended_at is awaited before the
  // policy stored with the job is checked.
  ASSERT_TRUE(wait_until([&] { return record_of(ok) && record_of(ok)->ended_at; }));
  EXPECT_EQ(record_of(ok)->policy["max_jobs"], 1);
  EXPECT_EQ(record_of(ok)->policy["listed_folders"], base::Json::array({w}));
  EXPECT_FALSE(record_of(ok)->policy_rule);
}

TEST_F(RunnerPolicyTest, AnUnreadablePolicyFileRefusesEveryJobAndStaysAsItWas) {
  // The text is cut short: two braces open and one closes, so it is not valid JSON at all.
  const std::string damaged = "{\"policy\": {\"folders\": \"somewhere\"}";
  // The store was already built in SetUp, when no file existed. The refusal below therefore shows
  // that the file is read later than that.
  std::ofstream(config_ / "runner.json") << damaged;
  start_runner();
  const std::string id = session_id(1);
  ASSERT_TRUE(gateway_.send_text("tsk_w", job(id, "success", work_.string())));
  ASSERT_TRUE(gateway_.wait_events([&](const auto& e) { return !texts_of(e, id).empty(); }, 30s));
  const auto event = base::Json::parse(texts_of(gateway_.events(), id).at(0));
  EXPECT_EQ(event["status"], "failed");
  EXPECT_EQ(event["error_code"], "local_runner_start_failed");
  // Only the start of the message is fixed. What follows the path is the reason for the failure,
  // which the test leaves open.
  EXPECT_THAT(event["error"].get<std::string>(),
              ::testing::StartsWith("작업 허용 범위 파일을 읽을 수 없어 이 기기는 작업을 받지 않습니다: " +
                                    (config_ / "runner.json").string() + ": "));
  EXPECT_FALSE(fs::exists(work_ / "spawn-log"));
  EXPECT_EQ(record_of(id)->policy_rule, "policy_file");
  // No policy could be read, so the record has none to show; a job refused by a readable policy
  // carries that policy as an object.
  EXPECT_TRUE(record_of(id)->policy.is_null());
  EXPECT_EQ(testing::read_file(config_ / "runner.json"), damaged);
  // Mended, the next job runs.
  std::ofstream(config_ / "runner.json", std::ios::trunc) << "{}";
  const std::string next = session_id(2);
  ASSERT_TRUE(gateway_.send_text("tsk_w", job(next, "success", work_.string())));
  ASSERT_TRUE(wait_until([&] {
    const auto e = last_event(gateway_, next);
    return e && (*e)["status"] == "succeeded";
  }));
}

TEST_F(RunnerPolicyTest, AChangedPolicyMarksARunningJobItWouldRefuseWhichRunsOn) {
  start_runner();
  const std::string w = work_.string();
  const std::string id = session_id(1);
  ASSERT_TRUE(gateway_.send_text("tsk_w", job(id, "wait-file", w)));
  // The job has to be running before the policy changes; if it arrived later it would be refused
  // at the start instead of being marked.
  ASSERT_TRUE(wait_until([&] { return record_of(id) && record_of(id)->status == "running"; }));
  set_policy([](RunnerPolicy& p) { p.allow_claude_code = false; });
  // The store change comes first and the notice second, because the runner compares its running
  // jobs with the policy when it is told of a change.
  runner_->policy_changed();
  ASSERT_TRUE(wait_until([&] { return record_of(id)->outside_policy.has_value(); }));
  EXPECT_EQ(*record_of(id)->outside_policy, "이 기기의 작업 허용 범위에서 허용하지 않은 에이전트입니다: Claude Code");
  // Its next events keep the mark; the job is not stopped.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ((*last_event(gateway_, id))["status"], "running");
  EXPECT_TRUE(record_of(id)->outside_policy.has_value());
  // Allowed again, the mark goes.
  set_policy([](RunnerPolicy&) {});
  runner_->policy_changed();
  ASSERT_TRUE(wait_until([&] { return !record_of(id)->outside_policy.has_value(); }));
  // The "wait-file" agent runs until this file appears, which is how the test keeps the job alive
  // for as long as it needs.
  std::ofstream(work_ / ("release-" + id)) << "";
  ASSERT_TRUE(wait_until([&] {
    const auto e = last_event(gateway_, id);
    return e && (*e)["status"] == "succeeded";
  }));
}

TEST_F(RunnerPolicyTest, TimeLimitsCancelLongAndSilentJobsThroughTheUsualPath) {
  // Makes a policy minute last one second, so a limit of 2 ends a job after about two seconds
  // while the message still says two minutes. It must be set before the start, when the options
  // are handed over.
  options_.delays.policy_minute = 1000ms;
  start_runner();
  const std::string w = work_.string();
  set_policy([](RunnerPolicy& p) { p.max_run_minutes = 2; });
  // A job that runs long on one connection, and later one that goes silent on the other.
  const std::string long_job = session_id(1), silent = session_id(2), chatty = session_id(3);
  // Taken before the job is sent, so the measured time includes the start-up and can only be
  // longer than the run itself. That keeps the lower bound of two seconds valid.
  const auto sent_long = std::chrono::steady_clock::now();
  ASSERT_TRUE(gateway_.send_text("tsk_w", job(long_job, "sleep", w)));
  ASSERT_TRUE(wait_until([&] { return pid_written(work_, long_job); }));
  const pid_t long_pid = static_cast<pid_t>(std::stol(testing::read_file(work_ / ("pid-" + long_job))));

  // The policy changes while it runs: it applies from the next job on.
  set_policy([](RunnerPolicy& p) { p.max_silent_minutes = 1; });
  ASSERT_TRUE(gateway_.send_text("tok_f", job(silent, "sleep", w)));
  ASSERT_TRUE(wait_until([&] { return pid_written(work_, silent); }));
  const pid_t silent_pid = static_cast<pid_t>(std::stol(testing::read_file(work_ / ("pid-" + silent))));

  const auto cancelled = [&](const std::string& id) {
    return wait_until(
        [&] {
          const auto e = last_event(gateway_, id);
          return e && (*e)["status"] == "cancelled";
        },
        10s);
  };
  ASSERT_TRUE(cancelled(silent));
  auto event = *last_event(gateway_, silent);
  EXPECT_EQ(event["error"], "응답 없는 시간 제한(1분)을 넘겨 기기에서 중지했습니다.");
  ASSERT_TRUE(cancelled(long_job));
  const auto long_took = std::chrono::steady_clock::now() - sent_long;
  // At least the two shortened minutes must have passed; the upper bound leaves three more seconds
  // for start-up, checking and cancelling.
  EXPECT_GE(long_took, 2000ms);
  EXPECT_LT(long_took, 5000ms);
  event = *last_event(gateway_, long_job);
  EXPECT_EQ(event["error"], "작업 시간 제한(2분)을 넘겨 기기에서 중지했습니다.");
  // Signal 0 delivers nothing and only asks whether the process can be signalled. A non-zero
  // result for both pids shows that the agents themselves have gone, not just their sessions.
  EXPECT_TRUE(wait_until([&] { return ::kill(long_pid, 0) != 0 && ::kill(silent_pid, 0) != 0; }));
  ASSERT_TRUE(wait_until([&] { return record_of(long_job)->ended_at && record_of(silent)->ended_at; }));
  EXPECT_EQ(record_of(long_job)->status, "cancelled");
  EXPECT_EQ(record_of(long_job)->policy_rule, "max_run_minutes");
  EXPECT_EQ(record_of(long_job)->ended_by, "limit");
  EXPECT_EQ(record_of(long_job)->error, "작업 시간 제한(2분)을 넘겨 기기에서 중지했습니다.");
  EXPECT_EQ(record_of(silent)->policy_rule, "max_silent_minutes");
  // The journal has them too.
  std::map<std::string, JobActivity> journal;
  // Looking up a missing id in this map would add an empty entry, whose rule and error cannot
  // match, so a job absent from the journal still fails the checks.
  for (auto& j : ActivityJournal(config_).read_recent(10)) journal[j.session_id] = j;
  EXPECT_EQ(journal[long_job].policy_rule, "max_run_minutes");
  EXPECT_EQ(journal[silent].error, "응답 없는 시간 제한(1분)을 넘겨 기기에서 중지했습니다.");

  // An agent that keeps writing is not silent, however long it runs.
  ASSERT_TRUE(gateway_.send_text("tsk_w", job(chatty, "chatty", w)));
  // The policy still has the one-minute silence limit, here one second. Running for two and a half
  // times that long succeeds only if the agent's output keeps resetting the silent time.
  std::this_thread::sleep_for(2500ms);
  std::ofstream(work_ / ("release-" + chatty)) << "";
  ASSERT_TRUE(wait_until([&] {
    const auto e = last_event(gateway_, chatty);
    return e && (*e)["status"] == "succeeded";
  }));
}

}  // namespace
}  // namespace app_lib::runner
