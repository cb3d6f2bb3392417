/*
 * Runs agent sessions from start to finish against real child processes: fake agents linked into a
 * temporary bin folder, with the prompt selecting the scenario a fake plays. A start goes through
 * the registry, which spawns the child and follows it with threads, while the tests poll snapshots
 * until the run reaches the state they need. The fakes leave a pid, the prompt and a spawn log in
 * the work folder, which the tests read as evidence. A test must see its children end, by
 * themselves, by cancel, by a signal or by stopping the registry, because the fixture waits for
 * the session threads after each test. A few tests at the level of single functions need no child.
 */
#include "agent_sessions/sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent_sessions/cli_events.h"
#include "support/test_support.h"

namespace app_lib::agent_sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The same answer for an id that was never started, one whose start failed and one already
// released.
constexpr const char* kNotFound = "로컬 에이전트 세션을 찾지 못했습니다.";

// Pads n to twelve digits, so 17 gives 00000000-0000-4000-8000-000000000017. That is 36 characters
// and fits the buffer with its terminator. Different numbers give different sessions.
std::string session_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

using testing::wait_until;

using testing::no_children_left;

// Counts line feeds, so a last line without one would not be included.
std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class SessionsTest : public ::testing::Test {
 protected:
  // The registry is built last, from a finished env_. The search path, home and applications
  // folder all lie inside the temporary folder and fixed_dirs is empty, so that an agent installed
  // on the machine does not take the place of the fake.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(bin_);
    fs::create_directories(work_);
    fs::create_directories(home_);
    install_fake("claude", "claude");
    env_.path = bin_.string();
    env_.home = home_.string();
    env_.fixed_dirs = {};
    env_.applications_dir = (dir_.path() / "Applications").string();
    registry_ = std::make_unique<SessionRegistry>(env_);
  }

  // The threads must be gone before the fixture's members are destroyed. A test that leaves a
  // sleeping child behind fails here once the wait runs out.
  void TearDown() override {
    EXPECT_TRUE(wait_until([this] { return registry_->running_threads() == 0; }))
        << "session threads still running: " << registry_->running_threads();
  }

  // The old entry is removed first because create_symlink fails on an existing name; removing a
  // link leaves its target alone. TESKARON_FAKES_DIR must be set in the environment.
  void install_fake(const std::string& fake, const std::string& as) {
    fs::remove(bin_ / as);
    fs::create_symlink(fs::path(std::getenv("TESKARON_FAKES_DIR")) / fake, bin_ / as);
  }

  base::Result<LocalAgentRun> start(const std::string& id, const std::string& prompt,
                                    const std::string& kind = "claude_code") {
    return start_agent_session(*registry_, id, kind, prompt, work_.string());
  }

  // Polls the session until `done` holds for its run.
  LocalAgentRun wait_for_run(const std::string& id,
                             const std::function<bool(const LocalAgentRun&)>& done) {
    LocalAgentRun last;
    // A missing snapshot just means another try. The last one seen is kept outside the lambda, so
    // a timeout can report its status and still return it.
    const bool ok = wait_until([&] {
      auto run = agent_session_snapshot(*registry_, id);
      if (!run) return false;
      last = *run;
      return done(last);
    });
    EXPECT_TRUE(ok) << "last status: " << last.status;
    return last;
  }

  // Returns at the first terminal status, when session threads may still be running. Tests that
  // look at leftover children or threads also call wait_threads_end().
  LocalAgentRun wait_terminal(const std::string& id) {
    return wait_for_run(id, [](const LocalAgentRun& r) { return is_terminal_status(r.status); });
  }

  // Waits until every session thread has ended; the outcome is then final.
  void wait_threads_end() {
    // A failure here returns only from this helper; the calling test carries on.
    ASSERT_TRUE(wait_until([this] { return registry_->running_threads() == 0; }));
  }

  pid_t read_pid(const std::string& id) {
    const fs::path file = work_ / ("pid-" + id);
    // The file can exist for a moment before the pid is in it, so its size is awaited, not its
    // presence. For a missing file file_size returns the largest possible value, which is above
    // zero, hence the check of ec after it.
    EXPECT_TRUE(wait_until([&] {
      std::error_code ec;
      return fs::file_size(file, ec) > 0 && !ec;
    }));
    return static_cast<pid_t>(std::stol(testing::read_file(file)));
  }

  // Declared first because the paths below are built from it. Members are destroyed in reverse, so
  // registry_ goes first and the folder last.
  testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path work_ = dir_.path() / "work";
  fs::path home_ = dir_.path() / "home";
  AgentEnvironment env_;
  std::unique_ptr<SessionRegistry> registry_;
};

TEST_F(SessionsTest, StartChecksInOrder) {
  testing::write_file(dir_.path() / "a-file", "x");
  const std::string missing = (dir_.path() / "missing").string();
  const std::string file = (dir_.path() / "a-file").string();
  const std::string work = work_.string();
  std::string korean;
  // Each syllable takes three bytes. The limit is on bytes: 40000 would pass a count of
  // characters, 120000 does not.
  for (int i = 0; i < 40000; ++i) korean += "가";
  struct Case {
    std::string name, id, kind, prompt, folder, error;
  };
  const std::string id = session_id(1);
  // Most cases are wrong in several ways, and the expected error shows which check comes first:
  // id, then prompt, then folder, then kind. The first case has all four wrong and must report the
  // id. The NUL case gives its length, 11, because a plain literal would end at the leading NUL
  // and add nothing.
  const std::vector<Case> cases = {
      {"id first", "not-a-uuid", "nope", " ", missing, "유효한 세션 ID가 아닙니다."},
      {"id with a stray character", id + "0", "claude_code", "p", work,
       "유효한 세션 ID가 아닙니다."},
      {"empty prompt", id, "nope", "", missing, "프롬프트는 1..100000자여야 합니다."},
      {"white-space prompt", id, "nope", " \n\t\r\n  ", missing,
       "프롬프트는 1..100000자여야 합니다."},
      {"ideographic space prompt", id, "nope", "\u3000\u00a0", missing,
       "프롬프트는 1..100000자여야 합니다."},
      {"100001 bytes", id, "nope", std::string(100001, 'a'), missing,
       "프롬프트는 1..100000자여야 합니다."},
      {"40000 Korean syllables are 120000 bytes", id, "nope", korean, missing,
       "프롬프트는 1..100000자여야 합니다."},
      {"missing folder", id, "nope", "p", missing, "작업 폴더를 찾지 못했습니다."},
      {"empty folder text", id, "nope", "p", "", "작업 폴더를 찾지 못했습니다."},
      // Never taken from the program's own working folder, which exists.
      {"relative folder", id, "nope", "p", ".", "작업 폴더는 절대 경로여야 합니다."},
      {"relative folder name", id, "nope", "p", "work", "작업 폴더는 절대 경로여야 합니다."},
      {"file instead of folder", id, "nope", "p", file, "작업 경로는 폴더여야 합니다."},
      {"NUL inside the folder (would cut to the work folder)", id, "claude_code", "p",
       work + std::string("\0/elsewhere", 11),
       "작업 폴더 경로에 NUL 문자가 들어 있어 사용할 수 없습니다."},
      {"unknown kind", id, "Claude_Code", "p", work, "지원하지 않는 로컬 에이전트 런타임입니다."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = start_agent_session(*registry_, c.id, c.kind, c.prompt, c.folder);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), c.error);
  }
  // None of the refused starts may leave a session behind, and the missing spawn log shows that no
  // child ran.
  EXPECT_EQ(agent_session_snapshot(*registry_, id).error(), kNotFound);
  EXPECT_FALSE(fs::exists(work_ / "spawn-log"));
}

TEST_F(SessionsTest, StartErrorsOfTheChild) {
  const std::string id = session_id(2);
  fs::remove(bin_ / "claude");
  auto run = start(id, "success");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(),
            "claude 실행 파일을 찾지 못했습니다. 먼저 앱에서 로그인과 설치를 완료해 주세요.");

  testing::write_file(bin_ / "claude", "#!/bin/sh\nexit 0\n");
  // Readable but not executable: the file is found, and the failure comes from running it. The
  // message therefore differs from that of the missing file above.
  fs::permissions(bin_ / "claude", fs::perms::owner_read);
  run = start(id, "success");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "에이전트 프로세스를 시작하지 못했습니다: Permission denied (os error 13)");
  EXPECT_EQ(agent_session_snapshot(*registry_, id).error(), kNotFound);
}

// A child that exits without reading its input: the prompt cannot be delivered, the
// session is not registered, and the child is reaped.
TEST_F(SessionsTest, PromptToExitedChild) {
  install_fake("claude-closed-stdin", "claude");
  const std::string id = session_id(3);
  // 100000 bytes is the longest prompt allowed and more than the usual 64 KiB pipe buffer. A short
  // prompt could vanish into the buffer and look delivered although nobody reads it.
  auto run = start(id, std::string(100000, 'p'));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "프롬프트를 전달하지 못했습니다: Broken pipe (os error 32)");
  EXPECT_EQ(agent_session_snapshot(*registry_, id).error(), kNotFound);
  EXPECT_TRUE(no_children_left());
}

TEST_F(SessionsTest, SuccessWithFinalMessage) {
  const std::string id = session_id(10);
  // The first line selects the scenario. The indentation, trailing spaces and empty line are there
  // to show that nothing is trimmed on the way to the child.
  const std::string prompt = "success\n  두 번째 줄은 그대로  \n\n";
  // Reached through a link and a "..": the session works in the canonical folder.
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(work_, dir_.path() / "link");
  const fs::path indirect = dir_.path() / "elsewhere" / ".." / "link";
  auto started = start_agent_session(*registry_, id, "claude_code", prompt, indirect.string());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->kind, "claude_code");
  // The child may be at any stage by now, even finished, so only failure can be ruled out.
  EXPECT_NE(started->status, "failed");
  EXPECT_EQ(started->surface_handoff_status, "pending");
  ASSERT_TRUE(registry_->find(id));
  EXPECT_EQ(registry_->find(id)->work_dir, fs::canonical(work_).string());

  const LocalAgentRun run = wait_terminal(id);
  EXPECT_EQ(run.status, "succeeded");
  EXPECT_EQ(run.final_message, "완료했습니다.");
  EXPECT_EQ(run.external_session_id, id);
  EXPECT_FALSE(run.error);
  EXPECT_FALSE(run.error_code);
  EXPECT_EQ(run.surface_handoff_status, "pending");
  // The prompt arrived exactly as given, in the work folder.
  EXPECT_EQ(testing::read_file(work_ / ("prompt-" + id)), prompt);
  wait_threads_end();
  // Equal in every field: the threads that ended after the terminal status changed nothing more.
  EXPECT_EQ(*agent_session_snapshot(*registry_, id), run);  // kept until released
  release_agent_session(*registry_, id);
  EXPECT_EQ(agent_session_snapshot(*registry_, id).error(), kNotFound);
  EXPECT_TRUE(no_children_left());
}

// The per-version copy under HOME is preferred, and an existing transcript resumes.
TEST_F(SessionsTest, PerVersionCopyAndResume) {
  const std::string id = session_id(11);
  const fs::path bundle =
      home_ / "Library/Application Support/Claude/claude-code/2.0.1/claude.app/Contents/MacOS";
  fs::create_directories(bundle);
  fs::create_symlink(fs::path(std::getenv("TESKARON_FAKES_DIR")) / "claude", bundle / "claude");
  // With the copy in bin_ gone, a successful start can only have used the one under HOME.
  fs::remove(bin_ / "claude");
  // Named after the session id and written before the start, so that it is already there when the
  // session is set up.
  testing::write_file(home_ / ".claude/projects/-work/" / (id + ".jsonl"), "{}\n");
  ASSERT_TRUE(start(id, "success"));
  const LocalAgentRun run = wait_terminal(id);
  EXPECT_EQ(run.status, "succeeded");
  EXPECT_EQ(run.external_session_id, id);
}

// The scenario is sent as the prompt. An empty optional means that the field must be absent from
// the run, not merely unchecked.
struct OutcomeCase {
  std::string scenario;
  std::string status;
  std::optional<std::string> final_message;
  std::optional<std::string> error;
};

TEST_F(SessionsTest, OutcomesOfTheChild) {
  // A reported error serves as both final message and error. Without one, a failing exit takes its
  // error from standard error, or from the exit status if that is silent. A result that has
  // arrived outweighs a later exit code 5, and unreadable lines do not spoil the result after
  // them.
  const std::vector<OutcomeCase> cases = {
      {"is-error", "failed", "작업 실패", "작업 실패"},
      {"stderr-exit-2", "failed", std::nullopt, "무언가 잘못됐습니다 (stderr)"},
      {"silent-exit-3", "failed", std::nullopt,
       "에이전트 프로세스가 exit status: 3 상태로 종료됐습니다."},
      {"no-result", "succeeded", std::nullopt, std::nullopt},
      {"result-then-exit-5", "succeeded", "끝", std::nullopt},
      {"invalid-lines", "succeeded", "잘못된 줄 다음", std::nullopt},
  };
  // All children run at once; each outcome is checked once every thread has ended.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Ids 100 to 105, worked out from the index again in the second loop, so the case order must
    // not change in between.
    auto started = start(session_id(100 + static_cast<int>(i)), cases[i].scenario);
    ASSERT_TRUE(started) << started.error();
  }
  wait_threads_end();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].scenario);
    auto run = agent_session_snapshot(*registry_, session_id(100 + static_cast<int>(i)));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, cases[i].status);
    EXPECT_EQ(run->final_message, cases[i].final_message);
    EXPECT_EQ(run->error, cases[i].error);
    EXPECT_FALSE(run->error_code);
  }
  EXPECT_TRUE(no_children_left());
}

TEST_F(SessionsTest, VeryLongEventLine) {
  const std::string id = session_id(12);
  ASSERT_TRUE(start(id, "long-line"));
  wait_threads_end();
  auto run = agent_session_snapshot(*registry_, id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, "succeeded");
  ASSERT_TRUE(run->final_message);
  // One event carries three million bytes, far more than a pipe holds, so the line has to be
  // joined from many reads. The size and the search for a byte other than 'a' together show that
  // nothing was lost or mixed in.
  EXPECT_EQ(run->final_message->size(), 3000000u);
  EXPECT_EQ(run->final_message->find_first_not_of('a'), std::string::npos);
}

// 20000 bytes of Korean standard error: the last 16384 bytes, moved forward to a
// character boundary, and no character broken by the reader's chunks.
TEST_F(SessionsTest, StandardErrorTail) {
  const std::string id = session_id(13);
  ASSERT_TRUE(start(id, "stderr-20000"));
  wait_threads_end();
  auto run = agent_session_snapshot(*registry_, id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, "failed");
  ASSERT_TRUE(run->error);
  std::string expected;
  // 16384 is 3 * 5461 + 1, so the cut leaves one stray byte of a broken syllable at the front.
  // Dropping it gives 5461 whole syllables, 16383 bytes.
  for (int i = 0; i < 5461; ++i) expected += "가";
  EXPECT_EQ(run->error->size(), 16383u);
  EXPECT_EQ(*run->error, expected);
}

TEST(AppendStderr, KeepsTheLastBytesOnACharacterBoundary) {
  LocalAgentProcess process("/w", LocalAgentRun{});
  // 16000 + 3 + 381 is exactly 16384. The "d" makes 16385, so one "a" falls off the front and the
  // newest byte stays.
  append_stderr(process, std::string(16000, 'a'));
  append_stderr(process, "bbb");
  EXPECT_EQ(process.stderr_tail.size(), 16003u);
  append_stderr(process, std::string(381, 'c'));
  EXPECT_EQ(process.stderr_tail.size(), 16384u);  // exactly the limit: nothing cut
  append_stderr(process, "d");
  EXPECT_EQ(process.stderr_tail.size(), 16384u);
  EXPECT_EQ(process.stderr_tail.front(), 'a');
  EXPECT_EQ(process.stderr_tail.back(), 'd');
  // A cut inside a four-byte character drops the whole character.
  LocalAgentProcess wide("/w", LocalAgentRun{});
  std::string emoji;
  // 16388 bytes lose exactly one emoji, which leaves 16384 and cuts nothing in half. Adding "x"
  // makes 16385: cutting one byte breaks the first emoji, so its other three go too, leaving 4095
  // * 4 + 1 = 16381.
  for (int i = 0; i < 4097; ++i) emoji += "\xF0\x9F\x98\x80";  // 16388 bytes
  append_stderr(wide, emoji);
  EXPECT_EQ(wide.stderr_tail.size(), 16384u);
  append_stderr(wide, "x");
  EXPECT_EQ(wide.stderr_tail.size(), 16381u);
  EXPECT_EQ(wide.stderr_tail.substr(0, 4), "\xF0\x9F\x98\x80");
}

TEST_F(SessionsTest, CancelKillsAndStaysCancelled) {
  const std::string id = session_id(14);
  ASSERT_TRUE(start(id, "sleep"));
  wait_for_run(id, [](const LocalAgentRun& r) { return r.status == "running"; });
  const pid_t pid = read_pid(id);
  auto cancelled = cancel_agent_session(*registry_, id);
  ASSERT_TRUE(cancelled) << cancelled.error();
  // Cancelled is reported by the call itself, before the child's exit has been waited for.
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_EQ(cancelled->external_session_id, id);
  wait_threads_end();
  // Signal 0 only asks whether the process exists. A zombie would still answer 0, so -1 means that
  // the child was waited for as well.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
  auto later = agent_session_snapshot(*registry_, id);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, "cancelled");  // the exit by SIGKILL changes nothing
  EXPECT_FALSE(later->error);
  auto again = cancel_agent_session(*registry_, id);
  ASSERT_TRUE(again);
  // Cancelling twice is no error: the second call returns the stored run unchanged.
  EXPECT_EQ(*again, *later);
  EXPECT_EQ(cancel_agent_session(*registry_, session_id(999)).error(), kNotFound);
  EXPECT_TRUE(no_children_left());
}

TEST_F(SessionsTest, CancelFinishedRunChangesNothing) {
  const std::string id = session_id(15);
  ASSERT_TRUE(start(id, "success"));
  wait_threads_end();
  auto before = agent_session_snapshot(*registry_, id);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status, "succeeded");
  // Cancel succeeds on a finished run but returns it as it was, so a late cancel cannot turn
  // "succeeded" into "cancelled".
  auto after = cancel_agent_session(*registry_, id);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
}

TEST_F(SessionsTest, ReleaseLeavesTheChildRunning) {
  const std::string id = session_id(16);
  ASSERT_TRUE(start(id, "sleep"));
  wait_for_run(id, [](const LocalAgentRun& r) { return r.status == "running"; });
  const pid_t pid = read_pid(id);
  release_agent_session(*registry_, id);
  release_agent_session(*registry_, id);  // unknown now: nothing happens
  EXPECT_EQ(agent_session_snapshot(*registry_, id).error(), kNotFound);
  EXPECT_EQ(cancel_agent_session(*registry_, id).error(), kNotFound);
  // Gives a signal sent by mistake time to take effect; without the pause the next check could
  // pass too early.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(::kill(pid, 0), 0);
  // A session runs three threads, and releasing it does not end them.
  EXPECT_EQ(registry_->running_threads(), 3u);
  // The threads of the released session end with its child.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  wait_threads_end();
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped, not a zombie
  EXPECT_TRUE(no_children_left());
}

TEST_F(SessionsTest, SameIdTwiceSpawnsOneChild) {
  const std::string id = session_id(17);
  auto first = start(id, "sleep");
  ASSERT_TRUE(first);
  wait_for_run(id, [](const LocalAgentRun& r) { return r.status == "running"; });
  // Kind, prompt and folder all differ from the first start. They are ignored: the caller gets the
  // run that already exists under this id.
  auto second =
      start_agent_session(*registry_, id, "codex_app", "other prompt", dir_.path().string());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->kind, "claude_code");
  EXPECT_EQ(second->status, "running");
  // The checks still come first.
  EXPECT_EQ(start_agent_session(*registry_, id, "codex_app", " ", work_.string()).error(),
            "프롬프트는 1..100000자여야 합니다.");
  EXPECT_EQ(count_lines(testing::read_file(work_ / "spawn-log")), 1u);
  ASSERT_TRUE(cancel_agent_session(*registry_, id));
  wait_threads_end();
}

TEST_F(SessionsTest, ConcurrentStartsOfOneIdSpawnOneChild) {
  const std::string id = session_id(18);
  std::vector<std::thread> starters;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. The index is captured by value because the loop goes on changing it.
  std::vector<std::optional<LocalAgentRun>> runs(8);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    starters.emplace_back([&, i] {
      auto run = start(id, "sleep");
      if (run) runs[i] = *run;
    });
  }
  for (auto& t : starters) t.join();
  // All eight starts must succeed: those that lose the race get the one session, not an error.
  for (const auto& run : runs) EXPECT_TRUE(run);
  wait_for_run(id, [](const LocalAgentRun& r) { return r.status == "running"; });
  EXPECT_EQ(count_lines(testing::read_file(work_ / "spawn-log")), 1u);
  ASSERT_TRUE(cancel_agent_session(*registry_, id));
  wait_threads_end();
  EXPECT_TRUE(no_children_left());
}

TEST(FailSnapshot, KeepsAnEarlierErrorCode) {
  LocalAgentRun run;
  run.status = "running";
  fail_snapshot(run, "first");
  EXPECT_EQ(run.status, "failed");
  // With no code set, the general one is filled in. Below, the more specific code survives a
  // second failure while the message is replaced.
  EXPECT_EQ(run.error_code, "codex_app_server_failed");
  EXPECT_EQ(run.error, "first");
  run.error_code = "codex_auth_failed";
  fail_snapshot(run, "second");
  EXPECT_EQ(run.error_code, "codex_auth_failed");
  EXPECT_EQ(run.error, "second");
}

TEST(WriteJsonMessage, ClosedConnection) {
  // A process to which no pipe was attached counts as closed, with the same text as after a close.
  LocalAgentProcess process("/w", LocalAgentRun{});
  EXPECT_EQ(process.codex.write(base::Json::object()).error(),
            "Codex app-server 연결이 닫혔습니다.");
}

TEST(WriteJsonMessage, OneCompactLinePerMessage) {
  auto pipe = base::make_pipe();
  ASSERT_TRUE(pipe);
  LocalAgentProcess process("/w", LocalAgentRun{});
  process.codex.attach(std::move(pipe->write_end));
  ASSERT_TRUE(process.codex.write(base::Json{{"method", "x"}, {"id", 1}, {"p", "가"}}));
  close_process_connection(process);
  close_process_connection(process);  // already closed: nothing happens
  EXPECT_FALSE(process.codex.is_open());
  char buf[256];
  // One read is enough: the short line is already in the pipe and its write end is closed. The
  // keys come out sorted, not in the order given above.
  auto n = pipe->read_end.read_some(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "{\"id\":1,\"method\":\"x\",\"p\":\"가\"}\n");
}

// Many sessions, finished and cancelled: afterwards no child, descriptor or thread is
// left behind.
TEST_F(SessionsTest, NoLeaks) {
  // Both counts are taken before the first start. Later the descriptors must match exactly, while
  // one more thread is allowed.
  const int threads_before = testing::baseline_thread_count();
  const int fds_before = testing::open_fd_count();
  // Runs on through both loops so that no id repeats. 10 * 20 finished sessions and 50 cancelled
  // ones make the 250 lines expected in the spawn log.
  int next = 1000;
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) {
      ids.push_back(session_id(next++));
      auto started = start(ids.back(), "success");
      ASSERT_TRUE(started) << started.error();
    }
    for (const auto& id : ids) {
      EXPECT_EQ(wait_terminal(id).status, "succeeded");
      // Released at the terminal status, perhaps with threads still ending; the wait after the
      // second loop covers them.
      release_agent_session(*registry_, id);
    }
  }
  std::vector<std::string> sleepers;
  for (int i = 0; i < 50; ++i) {
    sleepers.push_back(session_id(next++));
    ASSERT_TRUE(start(sleepers.back(), "sleep"));
  }
  for (const auto& id : sleepers) {
    wait_for_run(id, [](const LocalAgentRun& r) { return r.status == "running"; });
    auto run = cancel_agent_session(*registry_, id);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, "cancelled");
    release_agent_session(*registry_, id);
  }
  wait_threads_end();
  // One thread more: the registry's spawner, which lasts as long as the registry so
  // that the agents end with it.
  EXPECT_TRUE(wait_until([&] { return testing::thread_count() == threads_before + 1; }))
      << testing::thread_count() << " threads, " << threads_before << " before";
  EXPECT_EQ(testing::open_fd_count(), fds_before);
  EXPECT_TRUE(no_children_left());
  EXPECT_EQ(count_lines(testing::read_file(work_ / "spawn-log")), 250u);
}

// Program stop: sessions running, released or not, and one whose child started a child
// of its own; afterwards nothing is left and no new session starts.
TEST_F(SessionsTest, StopKillsEveryChildAndWaitsForTheThreads) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(session_id(2000 + i));
    ASSERT_TRUE(start(ids.back(), "sleep"));
  }
  for (const auto& id : ids) {
    // Every child must be running before the stop, so that there is something to kill and a pid
    // file to read afterwards.
    wait_for_run(id, [](const LocalAgentRun& r) { return r.status == "running"; });
  }
  release_agent_session(*registry_, ids[0]);  // released: its child still runs
  const auto start_time = std::chrono::steady_clock::now();
  // The argument is a point in time, not a duration. The result is true here because all threads
  // ended before it.
  EXPECT_TRUE(registry_->stop(start_time + 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, 2s);
  EXPECT_EQ(registry_->running_threads(), 0u);
  EXPECT_TRUE(no_children_left());
  for (const auto& id : ids) {
    const pid_t pid = std::stoi(testing::read_file(work_ / ("pid-" + id)));
    // ESRCH says that there is no such process. Another error, such as a missing permission, would
    // also make kill fail but prove nothing.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << id;
  }
  // A stopped registry stays stopped: a start that would otherwise be valid is refused.
  auto refused = start(session_id(2100), "success");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "프로그램이 종료되는 중이라 세션을 시작하지 않았습니다.");
}

// Each registry owns the threads of its own sessions: stopping one neither waits for nor
// ends another's.
TEST_F(SessionsTest, AStopWaitsOnlyForItsOwnRegistrysThreads) {
  const std::string id = session_id(2200);
  ASSERT_TRUE(start(id, "sleep"));
  wait_for_run(id, [](const LocalAgentRun& r) { return r.status == "running"; });
  const std::size_t threads = registry_->running_threads();
  EXPECT_EQ(threads, 3u);
  {
    // This registry never started a session, so its stop has nothing to wait for. If it waited for
    // the other's sleeping child, it would use up the 5 s instead of returning within 500 ms.
    SessionRegistry other(env_);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(other.stop(t0 + 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(other.running_threads(), 0u);
  }
  EXPECT_EQ(registry_->running_threads(), threads);
  EXPECT_EQ(agent_session_snapshot(*registry_, id)->status, "running");
  // Ends the sleeping child, without which the wait after the test would fail.
  EXPECT_TRUE(registry_->stop(std::chrono::steady_clock::now() + 2s));
  EXPECT_EQ(registry_->running_threads(), 0u);
}

}  // namespace
}  // namespace app_lib::agent_sessions
