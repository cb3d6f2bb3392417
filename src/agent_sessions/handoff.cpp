/*
 * Drives a Claude Code conversation into Claude Desktop and records the outcome in the session's
 * run. handoff_claude_session claims the run under its lock, looks for a Desktop record that
 * already names the conversation, waits for the session's child to end, runs the expect script and
 * then polls the records again. Only such a record counts as success, whatever expect reported.
 * After the claim each return goes through one lambda that locks the run and stores the end state.
 */
#include "agent_sessions/handoff.h"

#include <fstream>
#include <iterator>
#include <thread>

namespace app_lib::agent_sessions {

namespace fs = std::filesystem;

// The program and the session id come in through the environment, so neither has to be quoted for
// Tcl. The pause gives the resumed program 1.5 seconds to start before "/desktop" is typed. End of
// output exits with 0; 30 seconds without it exits with 124, which the caller treats as failure.
const std::string_view kHandoffScript =
    "\n"
    "    log_user 0\n"
    "    set timeout 30\n"
    "    spawn -noecho $env(TESKARON_CLAUDE_BIN) --resume $env(TESKARON_CLAUDE_SESSION)\n"
    "    after 1500\n"
    "    send -- \"/desktop\\r\"\n"
    "    expect {\n"
    "      eof { exit 0 }\n"
    "      timeout { exit 124 }\n"
    "    }\n"
    "  ";

namespace {

constexpr std::string_view kNotFound = "로컬 에이전트 세션을 찾지 못했습니다.";
constexpr std::string_view kStopped = "Claude Desktop 인계가 중단됐습니다.";

// Never reports a stop, so with this default the hand-off runs until it finishes or its own limits
// end it.
bool plain_sleep(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
  return true;
}

// Waits for the expect child, polling so that a stop of the caller is noticed.
// Nothing when the caller is being stopped (the child is then killed and reaped).
std::optional<base::Result<base::ExitStatus>> wait_interruptibly(
    base::Subprocess& child, const std::function<bool(std::chrono::milliseconds)>& sleep) {
  for (;;) {
    auto status = child.try_wait();
    if (!status) return base::Result<base::ExitStatus>(base::fail(status.error()));
    if (*status) return base::Result<base::ExitStatus>(**status);
    if (!sleep(std::chrono::milliseconds(20))) {
      (void)child.kill();
      (void)child.wait();
      return std::nullopt;
    }
  }
}

}  // namespace

std::optional<fs::path> claude_desktop_dir(const AgentEnvironment& env) {
  if (!env.home) return std::nullopt;
  return fs::path(*env.home) / "Library/Application Support/Claude";
}

std::optional<std::string> claude_desktop_session_id(const base::Json& record, std::string_view claude_session_id) {
  if (!record.is_object()) return std::nullopt;
  const auto cli = record.find("cliSessionId");
  if (cli == record.end() || !cli->is_string() || cli->get_ref<const std::string&>() != claude_session_id) {
    return std::nullopt;
  }
  const auto id = record.find("sessionId");
  if (id == record.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::optional<std::string> find_claude_desktop_session_in(const fs::path& dir, std::string_view claude_session_id,
                                                          int depth) {
  // The top folder is depth 0, so depths 0 to 4 are read and a folder at depth 5 returns at once.
  if (depth > kDesktopSearchDepth) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    // The link itself is examined, not its target: symbolic links are neither entered nor read, so
    // a cycle of them cannot trap the search.
    const fs::file_status status = entry.symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(status)) {
      if (auto found = find_claude_desktop_session_in(entry.path(), claude_session_id, depth + 1)) return found;
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    const std::string name = entry.path().filename().string();
    if (name.size() < 6 || !name.starts_with("local_") || !name.ends_with(".json")) continue;
    std::error_code size_ec;
    const std::uintmax_t size = entry.file_size(size_ec);
    // Checked before reading, so that a huge file is not loaded: 1048576 bytes pass, 1048577 are
    // skipped.
    if (size_ec || size > kDesktopRecordLimit) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    const base::Json record = base::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    // A half-written record is just skipped; the polling in handoff_claude_session can read it
    // again later.
    if (record.is_discarded()) continue;
    if (auto id = claude_desktop_session_id(record, claude_session_id)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> find_claude_desktop_session(const fs::path& desktop_dir,
                                                       std::string_view claude_session_id) {
  return find_claude_desktop_session_in(desktop_dir / "claude-code-sessions", claude_session_id, 0);
}

base::Result<LocalAgentRun> handoff_claude_session(SessionRegistry& registry, const std::string& session_id,
                                                   const HandoffOptions& options) {
  const LocalAgentProcessPtr process = registry.find(session_id);
  if (!process) return base::fail(std::string(kNotFound));
  const auto sleep = options.sleep ? options.sleep : std::function<bool(std::chrono::milliseconds)>(plain_sleep);

  std::string claude_session;
  {
    RunLock lock(*process);
    LocalAgentRun& run = lock.run();
    const auto& status = run.surface_handoff_status;
    // A run already opened, being opened or failed comes back as it is, so a failed hand-off is
    // not tried again.
    if (run.kind != kClaudeCode || (status && (*status == "opened" || *status == "opening" || *status == "failed"))) {
      return run;
    }
    if (!run.external_session_id) {
      run.surface_handoff_status = "failed";
      run.surface_handoff_error = "Claude 세션 ID가 없어 Desktop으로 인계하지 못했습니다.";
      return run;
    }
    claude_session = *run.external_session_id;
    // Set under the same lock as the test above, so of two simultaneous callers only one goes on.
    // The id was copied because the lock ends here.
    run.surface_handoff_status = "opening";
  }

  // Locks the run itself, so call it only after the block above has given up its lock. A Desktop
  // id means success, and the error text is then ignored.
  const auto finish = [&](std::optional<std::string> desktop_id, std::string error) {
    RunLock lock(*process);
    LocalAgentRun& run = lock.run();
    if (desktop_id) {
      run.surface_kind = "claude_desktop";
      run.surface_session_id = std::move(*desktop_id);
      run.surface_handoff_status = "opened";
      run.surface_handoff_error.reset();
    } else {
      run.surface_handoff_status = "failed";
      run.surface_handoff_error = std::move(error);
    }
    return run;
  };

  const AgentEnvironment env = registry.environment();
  std::optional<fs::path> desktop_dir = options.desktop_dir.empty() ? claude_desktop_dir(env) : options.desktop_dir;
  // Without Claude Desktop nothing can take the session: expect and the wait for a record
  // would only hold back the job's final event.
  std::error_code dir_ec;
  if (!desktop_dir || !fs::is_directory(*desktop_dir, dir_ec)) {
    return finish(std::nullopt, "Claude Desktop이 설치되어 있지 않아 인계하지 않았습니다.");
  }

  if (auto found = find_claude_desktop_session(*desktop_dir, claude_session)) return finish(found, {});

  // Let the Claude child end, so that the resumed conversation is complete.
  for (int attempt = 0; attempt < 50; ++attempt) {
    {
      // The child lock covers one poll and is free during the sleep. After 50 polls, about 5
      // seconds, the hand-off goes on even if the child is still running.
      std::lock_guard lock(process->child_mutex);
      if (!process->child) break;
      auto exited = process->child->try_wait();
      if (exited && *exited) break;
    }
    if (!sleep(std::chrono::milliseconds(100))) return finish(std::nullopt, std::string(kStopped));
  }

  const auto claude = find_claude_executable(env);
  if (!claude) return finish(std::nullopt, "Claude 실행 파일을 찾지 못했습니다.");
  std::error_code expect_ec;
  if (!fs::is_regular_file(options.expect_program, expect_ec)) {
    return finish(std::nullopt, "Claude Desktop 인계에 필요한 macOS PTY 도구를 찾지 못했습니다.");
  }

  base::Command command;
  command.program = options.expect_program;
  command.args = {"-c", std::string(kHandoffScript)};
  // The names must match those the script reads from env.
  command.env = {{"TESKARON_CLAUDE_BIN", claude->string()}, {"TESKARON_CLAUDE_SESSION", claude_session}};
  command.env.insert(command.env.end(), options.extra_env.begin(), options.extra_env.end());
  command.work_dir = process->work_dir;
  // The script's spawn gives the program a terminal of its own, so expect's streams carry nothing
  // needed here and no pipe has to be drained.
  command.stdin_mode = base::Stdio::null;
  command.stdout_mode = base::Stdio::null;
  command.stderr_mode = base::Stdio::null;
  auto child = base::Subprocess::spawn(command);
  if (!child) return finish(std::nullopt, "Claude Desktop 인계 프로세스를 시작하지 못했습니다: " + child.error());
  const auto exit_status = wait_interruptibly(*child, sleep);
  if (!exit_status) return finish(std::nullopt, std::string(kStopped));
  if (!*exit_status) {
    return finish(std::nullopt, "Claude Desktop 인계 프로세스를 기다리지 못했습니다: " + exit_status->error());
  }
  if (!(*exit_status)->success()) {
    return finish(std::nullopt, "Claude Desktop 인계가 " + (*exit_status)->to_string() + " 상태로 종료됐습니다.");
  }

  // A zero exit only says that the program's output ended in time, so the record is the proof. 40
  // searches 250 ms apart give Desktop about 10 seconds to write it.
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (auto found = find_claude_desktop_session(*desktop_dir, claude_session)) return finish(found, {});
    if (!sleep(std::chrono::milliseconds(250))) return finish(std::nullopt, std::string(kStopped));
  }
  return finish(std::nullopt, "Claude Desktop이 세션 등록을 확인해 주지 않았습니다.");
}

}  // namespace app_lib::agent_sessions
