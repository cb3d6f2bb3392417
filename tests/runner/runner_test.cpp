// The runner against the stand-in gateway: one connection per credential label, the job
// procedure and its events, reconnection, TLS, the proxy tunnel and the stop bound.
#include "runner/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "fakes/fake_gateway.h"
#include "fakes/fake_proxy.h"
#include "fakes/test_ca.h"
#include "runner/record_text.h"
#include "support/test_support.h"

namespace app_lib::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The number is zero-padded to twelve digits, so the result has the 36 characters and grouping of
// a UUID: 51 gives "00000000-0000-4000-8000-000000000051". The 40-byte buffer holds that and the
// terminator. Tests pick different numbers for jobs that share a work folder, because file names
// there are built from the id.
std::string session_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

fakes::FakeGatewayOptions gateway_options(std::vector<std::string> tokens,
                                          const fakes::TestCertificates* certs = nullptr) {
  fakes::FakeGatewayOptions options;
  options.tokens = std::move(tokens);
  if (certs) {
    options.tls_cert_pem = certs->server_cert_pem;
    options.tls_key_pem = certs->server_key_pem;
  }
  return options;
}

using testing::wait_until;

// One captured log line. The strings are owned copies, because the capture callback receives views
// and the records are read later from the test's thread.
struct Record {
  base::LogLevel level;
  std::string target;
  std::string message;
};

// Parsed events of one session, in arrival order.
std::vector<base::Json> events_of(const std::vector<fakes::GatewayEvent>& events, const std::string& session) {
  std::vector<base::Json> out;
  for (const auto& e : events) {
    auto json = base::parse_json(e.text);
    // Text that does not parse is skipped, and an event without a session_id reads as the empty
    // string, so neither can match a real id. Each element keeps the whole event, so callers can
    // check further fields.
    if (json && json->value("session_id", "") == session) out.push_back(*json);
  }
  return out;
}

// The job with its type spelt "Job".
std::string capital_job(std::string text) {
  // The search string is exactly 12 characters long, which is the length replaced below. The text
  // must contain this compact spelling: if it were missing, find would return npos and replace
  // would throw std::out_of_range.
  const auto at = text.find(R"("type":"job")");
  return text.replace(at, 12, R"("type":"Job")");
}

// Tells whether a job has reported its end. Tests hand it to wait_events as the condition for "the
// job is over", whatever the outcome, and then check the exact status separately; an empty list
// gives false.
bool has_terminal(const std::vector<base::Json>& events) {
  for (const auto& e : events) {
    const std::string s = e.value("status", "");
    if (s == "succeeded" || s == "failed" || s == "cancelled") return true;
  }
  return false;
}

// Fixture that runs a real Runner against temporary folders, an in-memory environment and captured
// log records. A test first changes options_ and stores credentials, then calls start_runner;
// afterwards it drives the gateway and watches events, files in work_ and log records. Options
// have to be set before the start, since they are handed over there.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(bin_);
    fs::create_directories(work_);
    fs::create_directories(home_);
    fs::create_symlink(fs::path(std::getenv("TESKARON_FAKES_DIR")) / "claude", bin_ / "claude");
    agent_sessions::AgentEnvironment env;
    env.path = bin_.string();
    env.home = home_.string();
    env.fixed_dirs = {};
    env.applications_dir = (dir_.path() / "Applications").string();
    sessions_ = std::make_shared<agent_sessions::SessionRegistry>(env);
    daemon_ = std::make_shared<daemon::Daemon>(dir_.path() / "daemon.json", daemon::StoredConfig{});
    // Log lines can arrive from the runner's own threads while the test reads them, so the list is
    // guarded by log_mu_, and the views are copied into strings before the callback returns.
    capture_ = std::make_unique<base::LogCapture>([this](base::LogLevel level, std::string_view target,
                                                         std::string_view message) {
      std::lock_guard lock(log_mu_);
      records_.push_back({level, std::string(target), std::string(message)});
    });
    // Short delays keep the tests quick: supervisor passes and reconnections every 200 ms. The
    // poll stays at one second, and several tests measure against it, for example that an end is
    // reported well before the next poll. Tests that depend on another interval overwrite it
    // before starting.
    options_.delays = {.supervisor_interval = 200ms, .reconnect = 200ms, .invalid_url = 300ms, .poll = 1000ms};
    // This folder is not created, so the hand-off finds no Claude Desktop and fails at once. The
    // expected "handoff" record entry and the surface_handoff_error text depend on it.
    options_.handoff.desktop_dir = dir_.path() / "no-desktop";
    // The runner looks up its variables in env_ instead of the process environment, so a proxy or
    // gateway address set on the machine cannot change a test. A name that is not in the map is
    // reported as unset, not as empty.
    options_.env = [this](const std::string& name) -> std::optional<std::string> {
      std::lock_guard lock(env_mu_);
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
  }

  void TearDown() override {
    // A test may already have stopped the runner and reset the pointer, in which case there is
    // nothing left to stop. The runner goes before the log capture, so that records written during
    // the stop are still captured.
    if (runner_) stop_runner();
    capture_.reset();
  }

  // Passing nullopt removes the name, so the lookup reports it as unset. The lock is the one the
  // lookup takes, so a value can be changed while a runner is reading its environment.
  void set_env(const std::string& name, std::optional<std::string> value) {
    std::lock_guard lock(env_mu_);
    if (value) {
      env_[name] = *value;
    } else {
      env_.erase(name);
    }
  }

  // Writes the credential under the daemon's lock, held by the guard until the function returns.
  // The runner is not told: it notices at its next supervisor pass, or when a test calls
  // credentials_changed. The worker's label becomes "workspace:" followed by the id.
  void store_workspace(const std::string& id, const std::string& token) {
    auto guard = daemon_->lock();
    guard.config().tokens[id] = token;
  }
  // Folder credentials live in their own map and get labels of the form "folder:" plus the key, so
  // a folder and a workspace cannot share a label.
  void store_folder(const std::string& key, const std::string& token) {
    auto guard = daemon_->lock();
    guard.config().folder_tokens[key] = token;
  }
  void remove_workspace(const std::string& id) {
    auto guard = daemon_->lock();
    guard.config().tokens.erase(id);
  }

  // The gateway address goes into the environment before the start, so the first worker already
  // finds it. Tests that check other address sources call start directly, because this helper
  // would set TESKARON_RUNNER_REMOTE for them.
  void start_runner(fakes::FakeGateway& gateway) {
    set_env("TESKARON_RUNNER_REMOTE", gateway.url());
    runner_ = start(daemon_, sessions_, options_);
  }

  // Stops the runner and checks the bound; afterwards every session thread ends.
  std::chrono::milliseconds stop_runner() {
    // Only stop() is timed; destroying the runner and waiting for the session threads come after
    // the measurement. The failures here are non-fatal, so the pointer is reset in any case and
    // TearDown does not stop the runner a second time.
    const auto t0 = std::chrono::steady_clock::now();
    runner_->stop();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(took, 2000ms);
    runner_.reset();
    EXPECT_TRUE(wait_until([this] { return sessions_->running_threads() == 0; }));
    return took;
  }

  // Returns a copy taken under the lock, so callers can loop over it while the runner keeps
  // logging.
  std::vector<Record> records() {
    std::lock_guard lock(log_mu_);
    return records_;
  }
  // Counts the records captured so far whose message begins with the prefix; each comparison adds
  // 0 or 1. Records pile up over the whole test, so a test that runs several rounds clears the
  // list between them to count each round from zero.
  std::size_t count_records(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : records()) n += r.message.starts_with(prefix);
    return n;
  }

  // The stand-in creates its pid file before it writes the number (in one write): wait
  // for the number, not for the file.
  bool pid_written(const std::string& id) const {
    // The error_code overload makes a missing file an ordinary "not yet" instead of an exception,
    // which lets the function be polled.
    std::error_code ec;
    const auto size = fs::file_size(work_ / ("pid-" + id), ec);
    return !ec && size > 0;
  }

  std::string job(const std::string& id, const std::string& prompt, const std::string& kind = "claude_code") {
    return fakes::job_message(id, kind, "lease-" + id, prompt, work_.string());
  }

  // Declared first because the three paths below are built from it: members are initialised in
  // declaration order and destroyed in reverse, so the folder outlives everything that uses it.
  testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path work_ = dir_.path() / "work";
  fs::path home_ = dir_.path() / "home";
  agent_sessions::SessionRegistryPtr sessions_;
  std::shared_ptr<daemon::Daemon> daemon_;
  RunnerOptions options_;
  std::unique_ptr<Runner> runner_;
  std::mutex env_mu_;
  std::map<std::string, std::string> env_;
  std::mutex log_mu_;
  std::vector<Record> records_;
  // Declared last so that it is destroyed first, before the list and the mutex its callback writes
  // to.
  std::unique_ptr<base::LogCapture> capture_;
};

TEST_F(RunnerTest, OneConnectionPerLabelEachWithItsOwnToken) {
  fakes::FakeGateway gateway(gateway_options({"tsk_w1", "tok_a", "tok_b"}));
  store_workspace("w1", "tsk_w1");
  store_folder("tsc_aaaaaaaaaaaa", "tok_a");
  store_folder("tsc_bbbbbbbbbbbb", "tok_b");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open_total(3, 30s));
  EXPECT_THAT(gateway.open_tokens(), UnorderedElementsAre("tsk_w1", "tok_a", "tok_b"));
  for (const auto& hs : gateway.handshakes()) {
    EXPECT_EQ(hs.target, "/runner");
    // The Host header must carry the port as well, as the gateway listens on a port other than the
    // scheme's default.
    EXPECT_EQ(hs.host, "127.0.0.1:" + std::to_string(gateway.port()));
  }
  // The gateway can count a connection as open before the runner has logged it, so the records are
  // awaited separately from the open connections.
  ASSERT_TRUE(wait_until([&] { return count_records("teskaron runner connected for ") == 3; }));
  std::vector<std::string> connected;
  for (const auto& r : records()) {
    if (!r.message.starts_with("teskaron runner connected for ")) continue;
    EXPECT_EQ(r.level, base::LogLevel::info);
    EXPECT_EQ(r.target, "app_lib::runner");
    connected.push_back(r.message);
  }
  EXPECT_THAT(connected, UnorderedElementsAre("teskaron runner connected for workspace:w1",
                                              "teskaron runner connected for folder:tsc_aaaaaaaaaaaa",
                                              "teskaron runner connected for folder:tsc_bbbbbbbbbbbb"));
  // Later supervisor passes start nothing more; the runner sends nothing by itself.
  std::this_thread::sleep_for(600ms);
  // The 600 ms wait covers three supervisor passes of 200 ms. A pass that failed to recognise its
  // running workers would show up as a fourth connection or a fourth worker thread.
  EXPECT_EQ(gateway.connections_accepted(), 3u);
  EXPECT_EQ(runner_->worker_threads(), 3u);
  EXPECT_TRUE(gateway.events().empty());
}

TEST_F(RunnerTest, ALabelListedTwiceGetsOneWorkerWithTheFirstToken) {
  // Both tokens would be accepted, so a missing connection for "second" shows that the runner
  // chose not to use it rather than that it was refused.
  fakes::FakeGateway gateway(gateway_options({"first", "second"}));
  // A custom credentials source replaces the daemon's store here, because that store is keyed by
  // id and could not hold the same label twice.
  options_.credentials = [] {
    return std::vector<daemon::RunnerCredential>{{"workspace:w", "first"}, {"workspace:w", "second"}};
  };
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("first", 1, 30s));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(gateway.connections_accepted(), 1u);
  EXPECT_EQ(gateway.open_connections("second"), 0u);
  EXPECT_EQ(runner_->worker_threads(), 1u);
}

TEST_F(RunnerTest, RemovedCredentialClosesItsIdleConnectionAndStoringAgainStartsAWorker) {
  options_.delays.supervisor_interval = 2000ms;  // the real pass
  fakes::FakeGateway gateway(gateway_options({"tsk_w", "tsk_keep"}));
  store_workspace("w", "tsk_w");
  store_workspace("keep", "tsk_keep");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  ASSERT_TRUE(gateway.wait_open("tsk_keep", 1, 30s));
  const auto removed_at = std::chrono::steady_clock::now();
  remove_workspace("w");
  // Within the supervisor's next pass the connection ends with a normal close frame.
  ASSERT_TRUE(gateway.wait_open("tsk_w", 0, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - removed_at, 3s);
  const auto closes = gateway.closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].token, "tsk_w");
  EXPECT_EQ(closes[0].code, 1000u);
  // The worker thread may end a little after its close frame is seen, so its count is polled
  // instead of read once.
  ASSERT_TRUE(wait_until([&] { return runner_->worker_threads() == 1; }));
  // The other credential's connection is untouched, and nothing reconnects.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(gateway.open_connections("tsk_keep"), 1u);
  // Two connections so far, one per credential. The 700 ms wait is longer than the 200 ms
  // reconnection delay, so a worker that treated its removal as a lost connection would have
  // reconnected by now.
  EXPECT_EQ(gateway.connections_accepted(), 2u);

  store_workspace("w", "tsk_w");
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  // The third connection belongs to a new worker for the same label, which shows that an ended
  // worker does not block its label for later use.
  EXPECT_EQ(gateway.connections_accepted(), 3u);
}

// A change of the stored credentials is taken at once when the runner is told of it, not
// at the supervisor's next pass.
TEST_F(RunnerTest, ToldOfChangedCredentialsItReadsThemAgainAtOnce) {
  options_.delays.supervisor_interval = 60000ms;  // no pass of its own within the test
  fakes::FakeGateway gateway(gateway_options({"tsk_w", "tsk_new"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  store_workspace("new", "tsk_new");
  runner_->credentials_changed();
  // The limit of 10 seconds is far below the 60-second pass, so the new connection can only come
  // from credentials_changed. The same holds for the removal below.
  ASSERT_TRUE(gateway.wait_open("tsk_new", 1, 10s));
  remove_workspace("w");
  runner_->credentials_changed();
  ASSERT_TRUE(gateway.wait_open("tsk_w", 0, 10s));
  EXPECT_EQ(gateway.open_connections("tsk_new"), 1u);
}

TEST_F(RunnerTest, RemovedCredentialCancelsItsRunningJobReportsItAndReadsNoFurtherJob) {
  options_.delays.supervisor_interval = 2000ms;
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  const std::string id = session_id(51), next = session_id(52);
  ASSERT_TRUE(gateway.send_text("tsk_w", job(id, "sleep")));
  // The first event shows that the gateway knows about the job, and the pid file that the agent
  // process is up. Both are awaited so that the removal hits a job that is really running.
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return !events_of(e, id).empty(); }, 30s));
  ASSERT_TRUE(wait_until([&] { return pid_written(id); }));
  const pid_t pid = static_cast<pid_t>(std::stol(testing::read_file(work_ / ("pid-" + id))));
  // A job already waiting on the connection when the credential goes.
  ASSERT_TRUE(gateway.send_text("tsk_w", job(next, "success")));

  const auto removed_at = std::chrono::steady_clock::now();
  remove_workspace("w");
  // The cancellation has to be the last event of this job and has to arrive while the connection
  // is still open, so the worker must report before it closes.
  ASSERT_TRUE(gateway.wait_events(
      [&](const auto& e) {
        const auto mine = events_of(e, id);
        return !mine.empty() && mine.back()["status"] == "cancelled";
      },
      3s));
  ASSERT_TRUE(gateway.wait_open("tsk_w", 0, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - removed_at, 3s);
  ASSERT_EQ(gateway.closes().size(), 1u);
  EXPECT_EQ(gateway.closes()[0].code, 1000u);
  // The cancelled event is the job's last, and came before the close.
  const auto events = gateway.events();
  // One millisecond of slack allows for the event and the close being time-stamped almost
  // together.
  EXPECT_LT(events.back().at, gateway.closes()[0].at + 1ms);
  EXPECT_EQ(events_of(events, id).back()["status"], "cancelled");
  // The session must already be gone from the registry, so that a cancelled job leaves nothing
  // behind.
  EXPECT_FALSE(agent_sessions::agent_session_snapshot(*sessions_, id).ok());
  // Signal 0 delivers nothing and only asks whether the process exists. It still succeeds for a
  // child that has exited but has not been reaped, so a failing call means that the process has
  // ended and been collected.
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
  // The job that was waiting never ran.
  std::this_thread::sleep_for(500ms);
  // The waiting job must leave neither an event nor a prompt file. The pause of 500 ms gives a job
  // started by mistake time to show itself.
  EXPECT_TRUE(events_of(gateway.events(), next).empty());
  EXPECT_FALSE(fs::exists(work_ / ("prompt-" + next)));
  ASSERT_TRUE(wait_until([&] { return runner_->worker_threads() == 0; }));
}

// The activity of one job in the model, if it is there.
std::optional<JobActivity> job_in(const ActivityModel& model, const std::string& id) {
  // Returns a copy of the first job with this id, so the caller can keep it while the model
  // changes. An unknown id gives nullopt, which the polling loops read as "not there yet".
  for (const auto& j : model.snapshot().jobs)
    if (j.session_id == id) return j;
  return std::nullopt;
}

// Reduces the connections to their states in the model's order. Comparing the result with a
// one-element list therefore checks the number of connections as well as the state.
std::vector<ConnectionState> states_of(const ActivityModel& model) {
  std::vector<ConnectionState> out;
  for (const auto& c : model.snapshot().connections) out.push_back(c.state);
  return out;
}

TEST_F(RunnerTest, JobShowsInTheActivityAndTheJournalWhileRunningAndAfter) {
  auto model = std::make_shared<ActivityModel>();
  auto journal = std::make_shared<ActivityJournal>(dir_.path());
  options_.activity = model;
  options_.journal = journal;
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  ASSERT_TRUE(wait_until([&] { return states_of(*model) == std::vector{ConnectionState::connected}; }));
  EXPECT_EQ(model->snapshot().connections[0].label, "workspace:w");
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));  // the gateway's side of the handshake

  const std::string id = session_id(61);
  // The first line selects the agent's behaviour and the rest makes the prompt long: 10 characters
  // with the newline plus 300 gives 310. The activity keeps the first 200, that is the first line
  // and 190 times "p".
  const std::string prompt = "wait-file\n" + std::string(300, 'p');
  ASSERT_TRUE(gateway.send_text("tsk_w", job(id, prompt)));
  // The job appears in the model before it is running, so the lookup has to succeed and the status
  // has to match before the details below are compared.
  ASSERT_TRUE(wait_until([&] {
    auto j = job_in(*model, id);
    return j && j->status == "running";
  }));
  auto running = *job_in(*model, id);
  EXPECT_EQ(running.label, "workspace:w");
  EXPECT_EQ(running.runtime_kind, "claude_code");
  EXPECT_EQ(running.cwd, work_.string());
  EXPECT_EQ(running.prompt, prompt.substr(0, 200));
  EXPECT_FALSE(running.ended_at.has_value());
  // Its start is in the journal already: a kill now would show it interrupted.
  auto recorded = journal->read_recent(10);
  // An entry that has a start but no end is read back as interrupted. The start must therefore be
  // written when the job begins, not together with its end.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].session_id, id);
  EXPECT_EQ(recorded[0].status, "interrupted");
  // With its agent's process, which the next start would end.
  const auto unended = journal->read_unended();
  ASSERT_EQ(unended.size(), 1u);
  ASSERT_TRUE(unended[0].agent.has_value());
  // The agent writes its own process id to spawn-log. One job has run in this folder, so the
  // file's leading number is that agent's.
  const pid_t agent = static_cast<pid_t>(std::stol(testing::read_file(work_ / "spawn-log")));
  EXPECT_EQ(unended[0].agent->pid, agent);
  // A pid can be reused by an unrelated process after the agent has gone. The start mark recorded
  // beside it tells the two apart, so the journal must hold the mark of this very process. If the
  // mark cannot be read here, "none" makes the comparison fail.
  EXPECT_EQ(unended[0].agent->start, base::process_start_mark(agent).value_or("none"));

  { std::ofstream(work_ / ("release-" + id)); }
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return has_terminal(events_of(e, id)); }, 30s));
  ASSERT_TRUE(wait_until([&] {
    auto j = job_in(*model, id);
    return j && j->status == "succeeded";
  }));
  const auto done = *job_in(*model, id);
  ASSERT_TRUE(done.ended_at.has_value());
  // The status and the duration are those the gateway saw.
  std::vector<fakes::GatewayEvent> mine;
  // The raw events are kept here, not just the parsed ones, because their arrival times are needed
  // for the duration.
  for (const auto& e : gateway.events())
    if (e.text.find(id) != std::string::npos) mine.push_back(e);
  ASSERT_GE(mine.size(), 2u);
  EXPECT_EQ(events_of(mine, id).back()["status"], done.status);
  const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(mine.back().at - mine.front().at);
  const auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(*done.ended_at - done.started_at);
  // The gateway measures from the first event to the last, the model from the job's start to its
  // end, so the two spans differ by delivery and start-up time. Two seconds is the tolerance for
  // that.
  EXPECT_LT(std::chrono::abs(shown - seen), 2000ms) << shown.count() << " vs " << seen.count();
  recorded = journal->read_recent(10);
  ASSERT_EQ(recorded.size(), 1u);
  // The in-memory times are finer than the stored ones, so the two entries are compared in their
  // JSON form, where both have the same precision.
  EXPECT_EQ(job_json(recorded[0]), job_json(done));  // the journal keeps milliseconds
}

TEST_F(RunnerTest, StopRecordsTheRunningJobAsInterrupted) {
  auto model = std::make_shared<ActivityModel>();
  auto journal = std::make_shared<ActivityJournal>(dir_.path());
  options_.activity = model;
  options_.journal = journal;
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  const std::string id = session_id(62);
  ASSERT_TRUE(gateway.send_text("tsk_w", job(id, "sleep")));
  ASSERT_TRUE(wait_until([&] { return pid_written(id); }));
  stop_runner();
  const auto recorded = journal->read_recent(10);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].status, "interrupted");
  // The status alone would prove little, because a job with no recorded end is also read back as
  // interrupted. The end time shows that the stop really wrote an end.
  EXPECT_TRUE(recorded[0].ended_at.has_value());
  EXPECT_EQ(job_in(*model, id)->status, "interrupted");
}

TEST_F(RunnerTest, CancelByTheUserReportsCancelledEndsTheChildAndKeepsTheConnection) {
  auto model = std::make_shared<ActivityModel>();
  options_.activity = model;
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  const std::string id = session_id(63), next = session_id(64);
  // Cancelling an id that is not running must report an error and must not be remembered: the job
  // sent next with this same id still has to start.
  EXPECT_FALSE(runner_->cancel_job(id).ok());  // not running (yet)
  ASSERT_TRUE(gateway.send_text("tsk_w", job(id, "sleep")));
  ASSERT_TRUE(wait_until([&] { return pid_written(id); }));
  const pid_t pid = static_cast<pid_t>(std::stol(testing::read_file(work_ / ("pid-" + id))));
  // Polled instead of called once, so the test does not depend on the job being open to
  // cancellation at the very moment its pid file appears. The loop ends with the first success.
  ASSERT_TRUE(wait_until([&] { return runner_->cancel_job(id).ok(); }));
  ASSERT_TRUE(gateway.wait_events(
      [&](const auto& e) {
        const auto mine = events_of(e, id);
        return !mine.empty() && mine.back()["status"] == "cancelled";
      },
      3s));
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_FALSE(agent_sessions::agent_session_snapshot(*sessions_, id).ok());
  EXPECT_TRUE(wait_until([&] {
    auto j = job_in(*model, id);
    return j && j->status == "cancelled" && j->ended_at;
  }));
  // Once the job has ended, its id is no longer accepted, just as before it started.
  EXPECT_FALSE(runner_->cancel_job(id).ok());
  // The connection stays and takes the next job.
  ASSERT_TRUE(gateway.send_text("tsk_w", job(next, "success")));
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return has_terminal(events_of(e, next)); }, 30s));
  EXPECT_EQ(events_of(gateway.events(), next).back()["status"], "succeeded");
  // Still the first connection and no close frame: a user's cancel ends the job, unlike removing
  // the credential, which also ends the connection.
  EXPECT_EQ(gateway.connections_accepted(), 1u);
  EXPECT_TRUE(gateway.closes().empty());
}

TEST_F(RunnerTest, PauseNowClosesEveryConnectionAfterReportingTheRunningJobAndResumeReconnects) {
  options_.delays.supervisor_interval = 2000ms;  // the real pass
  auto model = std::make_shared<ActivityModel>();
  options_.activity = model;
  fakes::FakeGateway gateway(gateway_options({"tsk_a", "tsk_b"}));
  store_workspace("a", "tsk_a");
  store_workspace("b", "tsk_b");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open_total(2, 30s));
  const std::string id = session_id(65);
  ASSERT_TRUE(gateway.send_text("tsk_a", job(id, "sleep")));
  ASSERT_TRUE(wait_until([&] { return pid_written(id); }));
  const pid_t pid = static_cast<pid_t>(std::stol(testing::read_file(work_ / ("pid-" + id))));

  const auto paused_at = std::chrono::steady_clock::now();
  // The second argument asks for the pause at once, so the running job is cancelled instead of
  // being allowed to finish. Its cancelled event has to go out before the connection is closed.
  runner_->set_paused(true, true);
  ASSERT_TRUE(gateway.wait_open_total(0, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - paused_at, 2s);
  const auto events = events_of(gateway.events(), id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "cancelled");
  ASSERT_TRUE(wait_until([&] { return gateway.closes().size() == 2; }, 2s));
  for (const auto& c : gateway.closes()) EXPECT_EQ(c.code, 1000u);
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
  ASSERT_TRUE(wait_until([&] { return runner_->worker_threads() == 0; }));
  EXPECT_TRUE(runner_->paused());
  EXPECT_TRUE(model->snapshot().paused);
  // The connections stay listed in the model as ended after their workers are gone, so two entries
  // are expected and not an empty list.
  EXPECT_EQ(states_of(*model), (std::vector{ConnectionState::ended, ConnectionState::ended}));
  // Nothing connects while paused, over more than one supervisor pass.
  std::this_thread::sleep_for(2500ms);
  // The 2500 ms wait is longer than the 2000 ms pass, so at least one pass has run while paused;
  // the count still shows just the two connections from before.
  EXPECT_EQ(gateway.connections_accepted(), 2u);

  const auto resumed_at = std::chrono::steady_clock::now();
  runner_->set_paused(false);
  ASSERT_TRUE(gateway.wait_open_total(2, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - resumed_at, 2s);
  EXPECT_FALSE(model->snapshot().paused);
}

TEST_F(RunnerTest, PauseLetsTheRunningJobFinishThenClosesAndTakesNothingMeanwhile) {
  auto model = std::make_shared<ActivityModel>();
  options_.activity = model;
  fakes::FakeGateway gateway(gateway_options({"tsk_a", "tsk_b"}));
  store_workspace("a", "tsk_a");
  store_workspace("b", "tsk_b");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open_total(2, 30s));
  const std::string id = session_id(66);
  ASSERT_TRUE(gateway.send_text("tsk_a", job(id, "wait-file")));
  ASSERT_TRUE(wait_until([&] {
    auto j = job_in(*model, id);
    return j && j->status == "running";
  }));

  // Without the second argument the pause waits for a running job. The two connections therefore
  // take different paths: the idle one closes now, the busy one after its job's final event.
  runner_->set_paused(true);
  // The idle connection closes; the busy one stays while its job runs.
  ASSERT_TRUE(gateway.wait_open("tsk_b", 0, 2s));
  std::this_thread::sleep_for(1500ms);
  // The 1500 ms wait is longer than the one-second poll, so the worker has been through its
  // waiting loop with the pause set and has still kept the job and the connection.
  EXPECT_EQ(gateway.open_connections("tsk_a"), 1u);
  EXPECT_EQ(job_in(*model, id)->status, "running");

  { std::ofstream(work_ / ("release-" + id)); }
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return has_terminal(events_of(e, id)); }, 30s));
  EXPECT_EQ(events_of(gateway.events(), id).back()["status"], "succeeded");
  ASSERT_TRUE(gateway.wait_open_total(0, 5s));
  ASSERT_TRUE(wait_until([&] { return gateway.closes().size() == 2; }, 3s));
  for (const auto& c : gateway.closes()) EXPECT_EQ(c.code, 1000u);
  // The job ended by itself, so the pause must not be named as what ended it. When a pause cancels
  // a job, this field reads "pause" instead.
  EXPECT_EQ(job_in(*model, id)->ended_by, "agent");
  std::this_thread::sleep_for(500ms);
  // The connections closed on purpose, so no reconnection may follow. Half a second covers more
  // than two reconnection delays and two supervisor passes of 200 ms.
  EXPECT_EQ(gateway.connections_accepted(), 2u);
}

TEST_F(RunnerTest, PauseNowWhileAPauseWaitsForItsJobCancelsTheJob) {
  auto model = std::make_shared<ActivityModel>();
  options_.activity = model;
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  const std::string id = session_id(67);
  // This agent does not finish by itself during the test, so the first pause would go on waiting
  // and the end seen below must come from the second call.
  ASSERT_TRUE(gateway.send_text("tsk_w", job(id, "sleep")));
  ASSERT_TRUE(wait_until([&] { return pid_written(id); }));
  runner_->set_paused(true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gateway.open_connections("tsk_w"), 1u);
  // The runner is already paused here, so a call that only compared the paused flag would do
  // nothing. The stronger request has to reach the worker that is waiting for its job.
  runner_->set_paused(true, true);
  ASSERT_TRUE(gateway.wait_open_total(0, 3s));
  EXPECT_EQ(events_of(gateway.events(), id).back()["status"], "cancelled");
  ASSERT_TRUE(wait_until([&] {
    auto j = job_in(*model, id);
    return j && j->status == "cancelled";
  }));
  EXPECT_EQ(job_in(*model, id)->ended_by, "pause");
}

TEST_F(RunnerTest, StopDuringAJobSendsCancelledWithTheReasonThenACloseFrame) {
  auto model = std::make_shared<ActivityModel>();
  auto journal = std::make_shared<ActivityJournal>(dir_.path());
  options_.activity = model;
  options_.journal = journal;
  fakes::FakeGateway gateway(gateway_options({"tsk_w", "tsk_idle"}));
  store_workspace("w", "tsk_w");
  store_workspace("idle", "tsk_idle");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open_total(2, 30s));
  const std::string id = session_id(68);
  ASSERT_TRUE(gateway.send_text("tsk_w", job(id, "sleep")));
  ASSERT_TRUE(wait_until([&] { return pid_written(id); }));
  const auto stop_at = std::chrono::steady_clock::now();
  // Called directly instead of through stop_runner in order to pass a deadline. Reporting the job,
  // closing the connection and joining the threads all have to fit into those 1800 ms.
  runner_->stop(stop_at + 1800ms);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 1800ms);
  runner_.reset();

  const auto events = events_of(gateway.events(), id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "cancelled");
  EXPECT_EQ(events.back()["error"], std::string(kProgramStoppedError));
  // The close frame came on the job's connection, after its last event.
  ASSERT_TRUE(wait_until([&] { return !gateway.closes().empty(); }, 2s));
  const auto closes = gateway.closes();
  // Two connections were open but one close frame is expected: the frame follows the cancelled
  // job's last event, while the idle connection ends without one.
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].token, "tsk_w");
  EXPECT_EQ(closes[0].code, 1000u);
  std::vector<fakes::GatewayEvent> mine;
  for (const auto& e : gateway.events())
    if (e.text.find(id) != std::string::npos) mine.push_back(e);
  EXPECT_LE(mine.back().at, closes[0].at);
  const auto recorded = journal->read_recent(10);
  ASSERT_EQ(recorded.size(), 1u);
  // The two sides are told different things about the same end: the gateway gets "cancelled" with
  // the reason as its error, while the journal keeps "interrupted" and names the program's stop as
  // the cause.
  EXPECT_EQ(recorded[0].status, "interrupted");
  EXPECT_EQ(recorded[0].ended_by, "program_stopped");
  EXPECT_TRUE(wait_until([this] { return sessions_->running_threads() == 0; }));
}

TEST_F(RunnerTest, EachJobHasOneStartAndOneEndRecordAtInformationLevel) {
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  const std::string ok = session_id(70), bad = session_id(71);
  ASSERT_TRUE(gateway.send_text("tsk_w", job(ok, "success")));
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return has_terminal(events_of(e, ok)); }, 30s));
  ASSERT_TRUE(gateway.send_text("tsk_w", job(bad, "stderr-exit-2")));
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return has_terminal(events_of(e, bad)); }, 30s));
  // The gateway may have the final event before the runner has written its end record, so that
  // record is awaited before the lists are compared.
  ASSERT_TRUE(wait_until([&] { return count_records("teskaron runner: job " + bad + " ended") == 1; }));
  for (const auto& id : {ok, bad}) {
    std::vector<Record> starts, ends;
    for (const auto& r : records()) {
      // The message prefix includes the job's id, so the records of the two jobs cannot be mixed
      // up. Exactly one of each kind is allowed, which rules out a second record from another step
      // of the same job.
      if (r.message.starts_with("teskaron runner: job " + id + " started")) starts.push_back(r);
      if (r.message.starts_with("teskaron runner: job " + id + " ended")) ends.push_back(r);
    }
    ASSERT_EQ(starts.size(), 1u) << id;
    ASSERT_EQ(ends.size(), 1u) << id;
    for (const auto* r : {&starts[0], &ends[0]}) {
      EXPECT_EQ(r->level, base::LogLevel::info);
      EXPECT_EQ(r->target, "app_lib::runner");
      EXPECT_THAT(r->message, HasSubstr("workspace:w"));
      EXPECT_THAT(r->message, HasSubstr("claude_code"));
      EXPECT_THAT(r->message, HasSubstr(work_.string()));
    }
    if (id == ok) {
      EXPECT_THAT(ends[0].message, HasSubstr("ended: succeeded (agent)"));
    }
  }
  // The error's first line only.
  std::string end;
  for (const auto& r : records())
    if (r.message.starts_with("teskaron runner: job " + bad + " ended")) end = r.message;
  EXPECT_THAT(end, HasSubstr("ended: failed (agent)"));
  EXPECT_THAT(end, HasSubstr("error: 무언가 잘못됐습니다 (stderr)"));
  EXPECT_EQ(end.find('\n'), std::string::npos);
}

// The record of a job, once its writer has caught up.
std::vector<base::Json> record_of(JobRecords& records, const std::string& id) {
  // Entries are written by a separate writer, so the record is flushed before it is read;
  // otherwise the last entries could be missing from the file.
  EXPECT_TRUE(records.flush());
  auto entries = read_record(records.path_of(id));
  EXPECT_TRUE(entries.ok()) << entries.error();
  // The failures above are non-fatal, so an unreadable record becomes an empty list and the
  // caller's own checks then fail instead of crashing on an error value.
  return entries.ok() ? *entries : std::vector<base::Json>{};
}

// Entries written by the program carry an "event" key, unlike the agent's stream, which is stored
// under "agent". Only the names are returned, in file order, so a test can compare the whole
// sequence.
std::vector<std::string> program_events(const std::vector<base::Json>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.contains("event")) out.push_back(e["event"].get<std::string>());
  return out;
}

TEST_F(RunnerTest, AClaudeJobsRecordHoldsItsStreamAndTheProgramsEntries) {
  auto records = JobRecords::start(dir_.path());
  auto model = std::make_shared<ActivityModel>();
  options_.records = records;
  options_.activity = model;
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  const std::string id = session_id(72);
  ASSERT_TRUE(gateway.send_text("tsk_w", job(id, "tools")));
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return has_terminal(events_of(e, id)); }, 30s));
  ASSERT_TRUE(wait_until([&] {
    auto j = job_in(*model, id);
    return j && j->status == "succeeded";
  }));
  const auto entries = record_of(*records, id);
  // No Claude Desktop here: the hand-off says so once. (A "status" entry comes when a
  // poll saw the job running, which a slow machine may.)
  auto events = program_events(entries);
  // Whether a poll saw the job running depends on timing, so these entries are dropped before the
  // exact sequence is compared.
  std::erase(events, "status");
  EXPECT_EQ(events, (std::vector<std::string>{"started", "handoff", "final_message", "ended"}));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front()["prompt"], "tools");
  EXPECT_EQ(entries.front()["label"], "workspace:w");
  std::size_t agent = 0, text = 0;
  // Counts by key instead of by position, since the program's entries and the agent's lines are
  // mixed in one file. Each test of a key adds 0 or 1.
  for (const auto& e : entries) {
    agent += e.contains("agent");
    text += e.contains("agent_text");
  }
  EXPECT_EQ(agent, 5u);  // init, the call, its result, the hostile text, the result
  EXPECT_EQ(text, 1u);
  const auto readable = readable_record(entries);
  std::vector<std::string> tools;
  for (const auto& r : readable)
    if (r.kind == "tool") tools.push_back(r.text);
  // This is a raw string, so the \n in it is a backslash and an n. The line break inside the
  // command must stay escaped, which keeps a tool call on one line of the readable text.
  EXPECT_EQ(tools, std::vector<std::string>{R"(Bash {"command":"ls -la\nsecond line"})"});
  EXPECT_EQ(readable.back().text, "ended: succeeded (the agent finished)");
  EXPECT_EQ(job_in(*model, id)->final_message, "다 했습니다.");
  EXPECT_EQ(job_in(*model, id)->ended_by, "agent");
  // The file is the store's, private to the user.
  struct stat st {};
  ASSERT_EQ(::stat(records->path_of(id).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions; 0600 means that the owner may
  // read and write and nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RunnerTest, ACodexJobsRecordHoldsTheAppServersMessages) {
  // Adds the second agent to the search path for this test. It has to be linked before the runner
  // gets a codex_app job, as the start fails when no codex is found.
  fs::create_symlink(fs::path(std::getenv("TESKARON_FAKES_DIR")) / "codex", bin_ / "codex");
  auto records = JobRecords::start(dir_.path());
  options_.records = records;
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  const std::string id = session_id(73);
  ASSERT_TRUE(gateway.send_text("tsk_w", job(id, "코덱스로 일해", "codex_app")));
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return has_terminal(events_of(e, id)); }, 30s));
  ASSERT_EQ(events_of(gateway.events(), id).back()["status"], "succeeded");
  std::vector<base::Json> entries;
  // The terminal event reaches the gateway before the last entry must be on disk, so the record is
  // read again until its last program entry is "ended".
  ASSERT_TRUE(wait_until([&] {
    entries = record_of(*records, id);
    return !program_events(entries).empty() && program_events(entries).back() == "ended";
  }));
  std::vector<std::string> methods;
  // Messages without a "method" are skipped, so the list holds the names of the named messages in
  // the order they were recorded.
  for (const auto& e : entries)
    if (e.contains("agent") && e["agent"].contains("method")) methods.push_back(e["agent"]["method"]);
  EXPECT_THAT(methods, ::testing::Contains("turn/completed"));
  EXPECT_THAT(methods, ::testing::Contains("item/completed"));
  EXPECT_EQ(program_events(entries).front(), "started");
  bool said = false;
  for (const auto& r : readable_record(entries)) said = said || (r.kind == "message" && r.text == "완료했습니다.");
  EXPECT_TRUE(said);
}

TEST_F(RunnerTest, StartsPausedAndTellsTheObserverOutsideItsLock) {
  options_.paused = true;
  auto model = std::make_shared<ActivityModel>();
  // Both fields are atomic because the observer runs on the runner's threads while the test's
  // thread sets the pointer and reads the count.
  struct Seen {
    std::atomic<Runner*> runner{nullptr};
    std::atomic<int> told{0};
  };
  // Shared with the observer, which the runner's threads call until they are joined.
  auto seen = std::make_shared<Seen>();
  // An observer that calls back into the runner, as the window does: it would deadlock
  // if it were told under the runner's lock.
  model->set_observer([seen] {
    if (auto* r = seen->runner.load()) (void)r->paused();
    ++seen->told;
  });
  options_.activity = model;
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  // The pointer is known only after start returns. Calls that come earlier, from threads already
  // running, see null and merely count.
  seen->runner.store(runner_.get());
  std::this_thread::sleep_for(600ms);  // three supervisor passes
  EXPECT_EQ(gateway.connections_accepted(), 0u);
  EXPECT_TRUE(model->snapshot().paused);
  runner_->set_paused(false);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 2s));
  ASSERT_TRUE(wait_until([&] { return states_of(*model) == std::vector{ConnectionState::connected}; }));
  EXPECT_GE(seen->told.load(), 3);
  // Cleared before TearDown stops and destroys the runner, so that notifications sent during the
  // stop do not call into an object that is going away.
  seen->runner.store(nullptr);
}

TEST_F(RunnerTest, RefusedTokenIsRetriedUntilAccepted) {
  auto model = std::make_shared<ActivityModel>();
  options_.activity = model;
  // The gateway starts with no accepted token, so each handshake is refused with 401 until
  // allow_token is called further down.
  fakes::FakeGateway gateway(gateway_options({}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  // Two failures show that a refusal does not end the worker: it waits for the delay and tries
  // again.
  ASSERT_TRUE(wait_until([&] { return count_records("teskaron runner connection failed for workspace:w: ") >= 2; }));
  // The connection shows the refusal, with the start of the streak kept.
  const auto refused = model->snapshot().connections.at(0);
  EXPECT_TRUE(refused.refused);
  // The time marks the beginning of the run of failures, so that a user can see how long the
  // refusal has lasted. A retry that fails again must leave it alone.
  const auto first_failure = refused.since;
  for (const auto& r : records()) {
    if (r.message.starts_with("teskaron runner connection failed")) {
      EXPECT_EQ(r.level, base::LogLevel::warn);
      EXPECT_THAT(r.message, HasSubstr("401"));
    }
  }
  EXPECT_GE(gateway.handshakes().size(), 2u);
  EXPECT_EQ(gateway.handshakes()[0].bearer, "tsk_w");
  EXPECT_EQ(model->snapshot().connections.at(0).since, first_failure);
  gateway.allow_token("tsk_w");
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  ASSERT_TRUE(wait_until([&] { return states_of(*model) == std::vector{ConnectionState::connected}; }));
  EXPECT_FALSE(model->snapshot().connections.at(0).refused);
}

TEST_F(RunnerTest, InvalidGatewayUrlIsRetried) {
  store_workspace("w", "tsk_w");
  // The address has no scheme, so it is not a usable URL. The worker must stay alive and look
  // again after the 300 ms delay for invalid addresses instead of ending.
  set_env("TESKARON_MCP_REMOTE", "mcp.example.test/mcp");
  runner_ = start(daemon_, sessions_, options_);
  ASSERT_TRUE(wait_until([&] { return count_records("teskaron runner: invalid gateway URL: ") >= 2; }));
  EXPECT_EQ(runner_->worker_threads(), 1u);
}

TEST_F(RunnerTest, GatewayUrlComesFromTheMcpAddress) {
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  // TESKARON_RUNNER_REMOTE stays unset, so the runner has to derive its own address from the MCP
  // one. A connection to this gateway shows that host and port were taken over.
  set_env("TESKARON_MCP_REMOTE", gateway.base_url() + "/mcp");
  runner_ = start(daemon_, sessions_, options_);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
}

TEST_F(RunnerTest, TokenThatIsNoHeaderValueEndsTheWorkerSilently) {
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  // The line break in the token would otherwise add a header of its own to the handshake request.
  // No connection may be attempted, and no record may mention it either, which the loop below
  // checks for the runner's log target.
  store_workspace("w", "tsk\r\nX-Injected: 1");
  start_runner(gateway);
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(gateway.handshakes().empty());
  for (const auto& r : records()) EXPECT_NE(r.target, "app_lib::runner") << r.message;
  // A corrected credential connects.
  store_workspace("w", "tsk_w");
  // The credential keeps its id, so the label is the same as that of the worker that ended. A
  // later pass must see that it has no running worker and start one with the new token.
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
}

TEST_F(RunnerTest, OtherMessagesAreIgnoredAndTheConnectionStays) {
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  const std::string id = session_id(1);
  // The content is a complete, valid job, so only the binary frame type can be the reason for
  // ignoring it.
  ASSERT_TRUE(gateway.send_binary("tsk_w", job(session_id(2), "success")));
  ASSERT_TRUE(gateway.send_ping("tsk_w"));
  // Each text fails for one reason: no JSON, another type, the type in the wrong case, and a job
  // without a working folder. None of them may produce an event or break the connection.
  for (const std::string& text : {
           std::string("not json"),
           std::string(R"({"type":"hello"})"),
           capital_job(fakes::job_message(session_id(3), "claude_code", "l", "success", work_.string())),
           std::string(R"({"type":"job","session_id":")") + session_id(4) +
               R"(","runtime_kind":"claude_code","lease_token":"l","prompt":"success"})",
       }) {
    ASSERT_TRUE(gateway.send_text("tsk_w", text));
  }
  // Messages on one connection arrive in order, so once this job has ended, those before it have
  // been read as well and the checks below need no extra wait.
  ASSERT_TRUE(gateway.send_text("tsk_w", job(id, "success")));
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return has_terminal(events_of(e, id)); }, 30s));
  EXPECT_TRUE(wait_until([&] { return gateway.pongs() >= 1; }));
  for (const auto& e : gateway.events()) {
    EXPECT_EQ(base::parse_json(e.text)->value("session_id", ""), id) << e.text;
  }
  EXPECT_EQ(gateway.connections_accepted(), 1u);
  EXPECT_FALSE(fs::exists(work_ / ("prompt-" + session_id(3))));
}

TEST_F(RunnerTest, CloseFrameFromTheGatewayIsADisconnectionAndTheWorkerReconnects) {
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  const auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(gateway.close("tsk_w"));
  ASSERT_TRUE(gateway.wait_accepted(2, 30s));
  // The new attempt waits for the reconnection delay.
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, options_.delays.reconnect);
  // A close from the gateway is logged once as a disconnection, not as a failed connection
  // attempt, which has its own message.
  EXPECT_EQ(count_records("teskaron runner disconnected for workspace:w: "), 1u);
  EXPECT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
}

// While a job runs the connection is still read: a close frame from the gateway is
// answered and a dropped connection is seen at once, either one ending the job as a
// failed send does (its agent stopped and released, no terminal event possible); a job
// that arrived meanwhile is held, and never run when the connection breaks first.
TEST_F(RunnerTest, GatewayClosingOrDroppingDuringAJobEndsItAtOnceAndTheHeldJobNeverRuns) {
  options_.delays.reconnect = 300ms;
  struct Case {
    const char* name;
    bool close;  // a close frame; otherwise the TCP connection is dropped
    int id;
  };
  // The ids do not collide across the rounds: the first uses 61, 62 and 161, the second 63, 64 and
  // 163. Both rounds share work_, so a reused id would find the pid file of the earlier round.
  for (const Case& c : {Case{"close frame", true, 61}, Case{"dropped connection", false, 63}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(log_mu_);
      records_.clear();
    }
    // No close timeout: only a device that reads answers the close frame.
    fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
    store_workspace("w", "tsk_w");
    start_runner(gateway);
    ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
    const std::string id = session_id(c.id), held = session_id(c.id + 1);
    ASSERT_TRUE(gateway.send_text("tsk_w", job(id, "sleep")));
    ASSERT_TRUE(wait_until([&] { return pid_written(id); }));
    const pid_t pid = static_cast<pid_t>(std::stol(testing::read_file(work_ / ("pid-" + id))));
    ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return !events_of(e, id).empty(); }, 30s));
    ASSERT_TRUE(gateway.send_text("tsk_w", job(held, "success")));
    std::this_thread::sleep_for(100ms);  // the held job reaches the device first

    const auto cut_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.close ? gateway.close("tsk_w") : gateway.drop("tsk_w"));
    // Well within one poll interval: it was seen while waiting, not at the next send.
    EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, 700ms));
    // The poll interval is one second. Ending the agent within 700 ms means that the worker
    // noticed the lost connection while it was waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 700ms);
    EXPECT_TRUE(wait_until([&] { return !agent_sessions::agent_session_snapshot(*sessions_, id).ok(); }, 2s));
    ASSERT_TRUE(gateway.wait_accepted(2, 30s));
    ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
    EXPECT_EQ(count_records("teskaron runner job channel failed: "), 1u);
    // The connection was gone before the end could be reported, so the gateway must not have
    // received a terminal event; the end shows only in the log and in the released session.
    EXPECT_FALSE(has_terminal(events_of(gateway.events(), id)));
    // The held job went with the connection.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(events_of(gateway.events(), held).empty());
    EXPECT_FALSE(fs::exists(work_ / ("prompt-" + held)));

    // The new connection takes jobs.
    const std::string next = session_id(c.id + 100);
    ASSERT_TRUE(gateway.send_text("tsk_w", job(next, "success")));
    ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return has_terminal(events_of(e, next)); }, 30s));
    EXPECT_EQ(events_of(gateway.events(), next).back()["status"], "succeeded");
    stop_runner();
  }
}

// A gateway that checks liveness while a job runs gets its pongs.
TEST_F(RunnerTest, PingsAreAnsweredWhileAJobRuns) {
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  const std::string id = session_id(65);
  ASSERT_TRUE(gateway.send_text("tsk_w", job(id, "sleep")));
  ASSERT_TRUE(wait_until([&] { return pid_written(id); }));
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return !events_of(e, id).empty(); }, 30s));
  // Taken as a baseline, so that the check below counts only answers to the five pings sent here.
  const auto before = gateway.pongs();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(gateway.send_ping("tsk_w"));
    std::this_thread::sleep_for(30ms);
  }
  // Sending takes about 150 ms and the wait adds at most 500 ms, which together is less than one
  // poll interval. The answers must therefore come while the worker waits, not just when it sends
  // its next event.
  EXPECT_TRUE(wait_until([&] { return gateway.pongs() >= before + 5; }, 500ms)) << gateway.pongs() - before;
  // The job runs on, reported once a second.
  EXPECT_FALSE(has_terminal(events_of(gateway.events(), id)));
  EXPECT_EQ(gateway.connections_accepted(), 1u);
}

TEST_F(RunnerTest, StartFailureSendsExactlyOneEventAndTheWorkerReadsOn) {
  auto problems = std::make_shared<base::ProblemList>();
  options_.problems = problems;
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  // Three jobs that cannot start are followed by one that can. Each failure must send its single
  // event and free the worker, otherwise the last job would never run.
  ASSERT_TRUE(gateway.send_text("tsk_w", job("not-a-uuid", "success")));
  // Codex is not installed here: the start fails as well.
  ASSERT_TRUE(gateway.send_text("tsk_w", job(session_id(7), "success", "codex_app")));
  // A relative folder is never taken from the program's own working folder (which exists).
  ASSERT_TRUE(gateway.send_text("tsk_w", fakes::job_message(session_id(9), "claude_code", "l", "success", ".")));
  const std::string id = session_id(8);
  ASSERT_TRUE(gateway.send_text("tsk_w", job(id, "success")));
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return has_terminal(events_of(e, id)); }, 30s));
  // Longer than the one-second poll, so a failed job that was still being reported would have sent
  // a second event by now.
  std::this_thread::sleep_for(1200ms);
  const auto events = gateway.events();
  const auto failed = events_of(events, "not-a-uuid");
  ASSERT_EQ(failed.size(), 1u);
  // Compared as a whole text, so a missing or additional field fails as well as a wrong value.
  EXPECT_EQ(failed[0].dump(), base::Json({{"error", "유효한 세션 ID가 아닙니다."},
                                          {"error_code", "local_runner_start_failed"},
                                          {"lease_token", "lease-not-a-uuid"},
                                          {"session_id", "not-a-uuid"},
                                          {"status", "failed"},
                                          {"type", "event"}})
                                   .dump());
  const auto codex = events_of(events, session_id(7));
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0]["error_code"], "local_runner_start_failed");
  const auto relative = events_of(events, session_id(9));
  ASSERT_EQ(relative.size(), 1u);
  EXPECT_EQ(relative[0]["error"], "작업 폴더는 절대 경로여야 합니다.");
  EXPECT_EQ(relative[0]["error_code"], "local_runner_start_failed");
  EXPECT_EQ(events.front().text.rfind(R"({"error":"유효한)", 0), 0u) << events.front().text;
  // The missing Codex is a problem naming where it was looked for; claude was found.
  const auto now = problems->snapshot();
  // One entry although three jobs failed: a bad session id and a relative folder are faults of the
  // job, whereas a missing agent is a condition of this machine that its user can put right.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].code, base::problem::kAgentNotFound);
  EXPECT_EQ(now[0].subject, "codex_app");
  EXPECT_THAT(now[0].message, HasSubstr("codex 실행 파일을 찾지 못했습니다: 찾아본 곳: "));
  EXPECT_THAT(now[0].message, HasSubstr("/home/.local/bin"));
}

// The events of a running job come once a second; its end comes as soon as it happens,
// not at the next second.
TEST_F(RunnerTest, RunEndingBetweenTwoPollsIsReportedAtOnceAndRunningEventsStayASecondApart) {
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  const std::string id = session_id(11);
  ASSERT_TRUE(gateway.send_text("tsk_w", job(id, "wait-file")));
  // Three events mean about two seconds of running, since the first comes at once and the others
  // follow a second apart. That gives two gaps to measure.
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return events_of(e, id).size() >= 3; }, 30s));
  std::vector<fakes::GatewayEvent> raw;
  const auto raw_events = [&] {
    raw.clear();
    // Keeps the events with their arrival times, which events_of drops. The lambda clears the list
    // first, so it can be called again after the job has ended.
    for (const auto& e : gateway.events()) {
      if (base::parse_json(e.text)->value("session_id", "") == id) raw.push_back(e);
    }
  };
  raw_events();
  // A fifth of an interval after the third event, four fifths before the next.
  std::this_thread::sleep_until(raw.back().at + 200ms);
  const auto released_at = std::chrono::steady_clock::now();
  testing::write_file(work_ / ("release-" + id), "");
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return has_terminal(events_of(e, id)); }, 30s));

  raw_events();
  const auto events = events_of(gateway.events(), id);
  // Exactly three progress events and the final one. A fifth would mean that the status change or
  // the end had been sent twice.
  ASSERT_EQ(events.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_THAT(std::string(events[i]["status"]), ::testing::AnyOf("starting", "running")) << i;
  }
  EXPECT_EQ(events[1]["status"], "running");
  EXPECT_EQ(events[3]["status"], "succeeded");
  EXPECT_EQ(events[3]["final_message"], "풀려났습니다.");
  EXPECT_EQ(events[3]["lease_token"], "lease-" + id);
  // The hand-off ran before the final event: without Claude Desktop it fails at once.
  EXPECT_EQ(events[3]["surface_handoff_status"], "failed");
  EXPECT_EQ(events[3]["surface_handoff_error"], "Claude Desktop이 설치되어 있지 않아 인계하지 않았습니다.");
  EXPECT_EQ(events[0]["surface_handoff_status"], "pending");
  // The running job's events a second apart (the change to "running" in between sent
  // nothing of its own)...
  for (std::size_t i = 1; i < 3; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(raw[i].at - raw[i - 1].at);
    // The lower limit catches an additional event sent on a status change, the upper one a delay
    // that adds to the interval. The 100 ms below and 300 ms above allow for scheduling.
    EXPECT_GE(gap, 900ms) << i;
    EXPECT_LE(gap, 1300ms) << i;
  }
  // ... and its end within the stand-in's own reaction (it looks for the file every
  // 50 ms), long before the next second.
  const auto ended = std::chrono::duration_cast<std::chrono::milliseconds>(raw[3].at - released_at);
  // The next regular event would be due about 800 ms after the release. An end that waited for it
  // would therefore miss the 450 ms limit, while the agent's 50 ms file check fits in easily.
  EXPECT_LT(ended, 450ms) << ended.count();
  // The session is released after its terminal event, and nothing follows that event.
  EXPECT_TRUE(wait_until([&] { return !agent_sessions::agent_session_snapshot(*sessions_, id).ok(); }));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(events_of(gateway.events(), id).size(), 4u);
}

TEST_F(RunnerTest, SecondJobWaitsForTheFirst) {
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  const std::string first = session_id(21), second = session_id(22);
  ASSERT_TRUE(gateway.send_text("tsk_w", job(first, "wait-file")));
  ASSERT_TRUE(gateway.send_text("tsk_w", job(second, "success")));
  // At least two events mean that the first job has been polled for about a second, with the
  // second job already sent. That is time enough for a job running in parallel to show itself.
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return events_of(e, first).size() >= 2; }, 30s));
  EXPECT_TRUE(events_of(gateway.events(), second).empty());
  EXPECT_FALSE(fs::exists(work_ / ("prompt-" + second)));
  testing::write_file(work_ / ("release-" + first), "");
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return has_terminal(events_of(e, second)); }, 30s));
  // Every event of the first job came before the first event of the second.
  const auto events = gateway.events();
  // The size of the list stands for "not found yet", so first_second is set once, at the first
  // match, while last_first moves on to the last one.
  std::size_t last_first = 0, first_second = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string s = base::parse_json(events[i].text)->value("session_id", "");
    if (s == first) last_first = i;
    if (s == second && first_second == events.size()) first_second = i;
  }
  EXPECT_LT(last_first, first_second);
}

TEST_F(RunnerTest, SendFailureCancelsAndReleasesTheSession) {
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  const std::string id = session_id(31);
  ASSERT_TRUE(gateway.send_text("tsk_w", job(id, "sleep")));
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return !events_of(e, id).empty(); }, 30s));
  ASSERT_TRUE(wait_until([&] { return pid_written(id); }));
  const pid_t pid = static_cast<pid_t>(std::stol(testing::read_file(work_ / ("pid-" + id))));
  gateway.refuse_token("tsk_w");  // keeps the retry from reconnecting meanwhile
  ASSERT_TRUE(gateway.drop("tsk_w"));
  ASSERT_TRUE(wait_until([&] { return count_records("teskaron runner job channel failed: ") == 1; }));
  // Checked without waiting, right after the failure record was seen: the session has to be
  // released before that record is written.
  EXPECT_FALSE(agent_sessions::agent_session_snapshot(*sessions_, id).ok());
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_TRUE(wait_until([&] { return count_records("teskaron runner connection failed for workspace:w") >= 1; }));
}

TEST_F(RunnerTest, StopEndsJobsAndWaitsWithinTheBound) {
  // Both delays are at least as long as the 2-second limit in stop_runner. A stop that let a
  // sleeping worker or supervisor finish its wait would therefore go over the limit, so the waits
  // must be interruptible.
  options_.delays.reconnect = 3000ms;
  options_.delays.supervisor_interval = 2000ms;
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}));
  store_workspace("w", "tsk_w");
  // Its token is not among those the gateway accepts, so this worker is in its reconnection delay
  // when the stop comes, while the other one is running a job.
  store_workspace("refused", "tsk_refused");  // waits 3 s between attempts
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  const std::string id = session_id(41);
  ASSERT_TRUE(gateway.send_text("tsk_w", job(id, "sleep")));
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return !events_of(e, id).empty(); }, 30s));
  ASSERT_TRUE(wait_until([&] { return pid_written(id); }));
  ASSERT_TRUE(wait_until([&] { return count_records("teskaron runner connection failed for workspace:refused") >= 1; }));
  const pid_t pid = static_cast<pid_t>(std::stol(testing::read_file(work_ / ("pid-" + id))));
  stop_runner();
  EXPECT_FALSE(agent_sessions::agent_session_snapshot(*sessions_, id).ok());
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_TRUE(gateway.wait_open_total(0, 10s));
}

TEST_F(RunnerTest, StopWhileConnectingToAGatewayThatNeverAnswers) {
  // A listening socket that never accepts: the TCP handshake completes, the WebSocket
  // handshake never does.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel choose a free one; getsockname below reads back
  // which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes TCP connections up to the backlog without an accept call, so the worker
  // gets past connecting and then waits for a reply that does not come.
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  store_workspace("w", "tsk_w");
  set_env("TESKARON_RUNNER_REMOTE", "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/runner");
  runner_ = start(daemon_, sessions_, options_);
  // Gives the worker time to reach that wait. The stop must then break it off within the limit
  // that stop_runner checks.
  std::this_thread::sleep_for(500ms);
  stop_runner();
  ::close(fd);
}

// Adds a test authority and a server certificate made by it. The gateway gets the certificate, and
// the runner is told of the authority through ca_file, which each test sets for itself.
class RunnerTlsTest : public RunnerTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because it sets up the folders and options the tests change
    // afterwards.
    RunnerTest::SetUp();
    fs::create_directories(dir_.path() / "ca");
    fs::create_directories(dir_.path() / "other");
    certs_ = fakes::make_test_certificates(dir_.path() / "ca");
  }
  fakes::TestCertificates certs_;
};

TEST_F(RunnerTlsTest, TrustedCertificateConnects) {
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}, &certs_));
  store_workspace("w", "tsk_w");
  options_.ca_file = certs_.ca_file.string();
  start_runner(gateway);
  // Makes sure that this run really uses TLS; on a plain connection the job would succeed without
  // any certificate check.
  ASSERT_EQ(gateway.url().rfind("wss://", 0), 0u);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  const std::string id = session_id(51);
  ASSERT_TRUE(gateway.send_text("tsk_w", job(id, "success")));
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return has_terminal(events_of(e, id)); }, 30s));
}

TEST_F(RunnerTlsTest, UntrustedOrWrongHostCertificateIsRefusedAndRetried) {
  const auto other = fakes::make_test_certificates(dir_.path() / "other");
  fs::create_directories(dir_.path() / "wrong-host");
  const auto wrong_host = fakes::make_test_certificates(dir_.path() / "wrong-host", "DNS:gateway.example.test");
  struct Case {
    const char* name;
    const fakes::TestCertificates* server;
    std::filesystem::path ca_file;
  };
  // The cases separate two checks. In the first the server's certificate comes from an authority
  // the runner was not given. In the second the authority is the right one, so only the host name
  // can cause the refusal.
  for (const Case& c : {Case{"untrusted", &other, certs_.ca_file}, Case{"wrong host", &wrong_host, wrong_host.ca_file}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(log_mu_);
      records_.clear();
    }
    fakes::FakeGateway gateway(gateway_options({"tsk_w"}, c.server));
    store_workspace("w", "tsk_w");
    options_.ca_file = c.ca_file.string();
    start_runner(gateway);
    ASSERT_TRUE(wait_until([&] { return count_records("teskaron runner connection failed for workspace:w: ") >= 2; }));
    for (const auto& r : records()) {
      if (r.message.starts_with("teskaron runner connection failed")) {
        EXPECT_THAT(r.message, HasSubstr("certificate verify failed"));
      }
    }
    EXPECT_EQ(gateway.connections_accepted(), 0u);
    // No WebSocket request arrived, so the bearer token in its header was not sent to a server
    // whose certificate had been refused.
    EXPECT_TRUE(gateway.handshakes().empty());
    stop_runner();
  }
}

// A reconnection does not load the trust store again; a load that failed is tried again.
TEST_F(RunnerTlsTest, TrustedCertificatesAreLoadedOnceAndAFailedLoadIsRetried) {
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}, &certs_));
  const auto url = http::parse_websocket_url(gateway.url());
  ASSERT_TRUE(url) << url.error();
  // The file does not exist yet, so the first load fails. It is created further down under the
  // same path for the retry.
  const fs::path ca_file = dir_.path() / "later" / "ca.pem";
  auto trust = std::make_shared<http::TlsTrust>(ca_file.string());
  http::WebSocketOptions options;
  options.headers = {{"Authorization", "Bearer tsk_w"}};
  // The trust object is shared by the clients below, as it would be across reconnections; it is
  // what remembers the loaded certificates.
  options.trust = trust;
  options.connect_timeout = 30s;

  http::WebSocketClient missing;
  const auto refused = missing.connect(*url, options);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("could not load the trusted certificates"));
  EXPECT_EQ(gateway.connections_accepted(), 0u);

  fs::create_directories(ca_file.parent_path());
  fs::copy_file(certs_.ca_file, ca_file);
  for (int i = 0; i < 3; ++i) {
    http::WebSocketClient client;
    const auto connected = client.connect(*url, options);
    ASSERT_TRUE(connected) << connected.error();
  }
  EXPECT_EQ(gateway.handshakes().size(), 3u);
  // Four connection attempts but two loads: the failure was not kept, so the second attempt loaded
  // again, and the third and fourth used that result.
  EXPECT_EQ(trust->loads(), 2u);  // the failed one and one that stays
}

// The system's authorities: found one by one in a hashed certificate folder, or in the
// bundle the user names; a folder without hashed names falls back to the default places
// (which do not know the test authority).
TEST_F(RunnerTlsTest, SystemAuthoritiesComeFromTheHashedFolderOrTheNamedBundle) {
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}, &certs_));
  const auto url = http::parse_websocket_url(gateway.url());
  ASSERT_TRUE(url) << url.error();
  std::string hash;
  {
    // OpenSSL finds an authority in a certificate folder by a file named after the hash of its
    // subject. The tool computes that hash here, and the first eight characters of its output are
    // the name.
    const std::string command = "openssl x509 -subject_hash -noout -in '" + certs_.ca_file.string() + "'";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[64] = {0};
    if (std::fgets(line, sizeof line, out) != nullptr) hash = std::string(line, 8);
    ::pclose(out);
  }
  ASSERT_EQ(hash.size(), 8u);
  const fs::path hashed = dir_.path() / "hashed";
  const fs::path plain = dir_.path() / "plain";
  const fs::path empty = dir_.path() / "empty";
  for (const auto& d : {hashed, plain, empty}) fs::create_directories(d);
  // The suffix ".0" numbers the certificates that share a hash, and lookups begin at zero. The
  // copy named "ca.pem" below has the same content but cannot be found by hash.
  fs::copy_file(certs_.ca_file, hashed / (hash + ".0"));
  fs::copy_file(certs_.ca_file, plain / "ca.pem");

  struct Case {
    const char* name;
    fs::path cert_dir;
    fs::path cert_file;  // empty: unset
    bool connects;
  };
  const Case cases[] = {
      {"hashed folder", hashed, {}, true},
      {"folder without hashed names", plain, {}, false},
      {"named bundle", empty, certs_.ca_file, true},
  };
  // These variables are changed in the process itself and not in the fixture's env_, so they would
  // affect later tests and have to be put back at the end.
  const char* saved_dir = std::getenv("SSL_CERT_DIR");
  const char* saved_file = std::getenv("SSL_CERT_FILE");
  // Copied now, because a pointer from getenv may become invalid once setenv changes the variable.
  // The pointers are used later only to tell whether the variable was set at all.
  const std::string kept_dir = saved_dir ? saved_dir : "";
  const std::string kept_file = saved_file ? saved_file : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_DIR", c.cert_dir.c_str(), 1);
    if (c.cert_file.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", c.cert_file.c_str(), 1);
    }
    http::WebSocketOptions options;
    options.headers = {{"Authorization", "Bearer tsk_w"}};
    // A new trust object for each case, since one that has loaded its certificates keeps them and
    // would not see the changed variables. The empty path means that no authority file is named,
    // so the system's are used.
    options.trust = std::make_shared<http::TlsTrust>("");
    options.connect_timeout = 30s;
    http::WebSocketClient client;
    const auto connected = client.connect(*url, options);
    // Non-fatal on purpose: a failing case still lets the others run and lets the variables be
    // restored below.
    EXPECT_EQ(static_cast<bool>(connected), c.connects) << (connected ? "" : connected.error());
  }
  // A variable that was not set before is removed again instead of being set to an empty text,
  // which would not be the same state.
  if (saved_dir) ::setenv("SSL_CERT_DIR", kept_dir.c_str(), 1); else ::unsetenv("SSL_CERT_DIR");
  if (saved_file) ::setenv("SSL_CERT_FILE", kept_file.c_str(), 1); else ::unsetenv("SSL_CERT_FILE");
}

TEST_F(RunnerTlsTest, ConnectsThroughTheProxyWithConnect) {
  fakes::FakeGateway gateway(gateway_options({"tsk_w"}, &certs_));
  fakes::FakeProxy proxy;
  store_workspace("w", "tsk_w");
  options_.ca_file = certs_.ca_file.string();
  set_env("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  start_runner(gateway);
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, 30s));
  ASSERT_FALSE(proxy.requests().empty());
  // The tunnel is requested for the gateway's own host and port, and the TLS handshake then runs
  // through it. The proxy thus sees the address but not the request inside.
  EXPECT_THAT(proxy.requests()[0], StartsWith("CONNECT 127.0.0.1:" + std::to_string(gateway.port()) + " HTTP/1.1\r\n"));
  // The bearer credential travels inside the tunnel only.
  EXPECT_THAT(proxy.requests()[0], ::testing::Not(HasSubstr("tsk_w")));
  const std::string id = session_id(61);
  ASSERT_TRUE(gateway.send_text("tsk_w", job(id, "success")));
  ASSERT_TRUE(gateway.wait_events([&](const auto& e) { return has_terminal(events_of(e, id)); }, 30s));
  stop_runner();

  // no_proxy names the host: the connection goes direct.
  fakes::FakeProxy unused;
  // Setting a second proxy and the exception together shows which of the two wins: if no_proxy
  // were ignored, this proxy would receive a request. The runner has been stopped, so the new one
  // starts with the changed values.
  set_env("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(unused.port()));
  set_env("no_proxy", "localhost,127.0.0.1");
  start_runner(gateway);
  // The gateway counts from its start, so the first connection was the one through the proxy and
  // the second is this direct one.
  ASSERT_TRUE(gateway.wait_accepted(2, 30s));
  EXPECT_TRUE(unused.requests().empty());
}

}  // namespace
}  // namespace app_lib::runner
