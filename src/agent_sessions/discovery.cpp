/*
 * Locates the claude and codex programs on disk and builds the commands that run them with piped
 * standard streams. Each builder asks its own finder, which tries the copies inside desktop
 * applications first and falls back to find_executable. The places to look come from the
 * AgentEnvironment passed in; only from_process reads the process's variables. A folder or file
 * that cannot be read counts as no match, so a builder reports a failure only when every place has
 * been tried.
 */
#include "agent_sessions/discovery.h"

#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace app_lib::agent_sessions {

namespace fs = std::filesystem;

namespace {

// The value is copied at once because a later change of the environment may invalidate the pointer
// from getenv. A variable set to empty text gives an empty string, not nothing.
std::optional<std::string> getenv_text(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

// Version key of a per-version folder name: the pieces between dots as unsigned 64-bit
// decimal numbers, 0 for a piece that is not one.
std::vector<std::uint64_t> version_key(std::string_view name) {
  std::vector<std::uint64_t> key;
  // One turn per piece: "1.10.2" gives {1, 10, 2}, and an empty name gives {0}.
  for (;;) {
    const std::size_t dot = name.find('.');
    const std::string_view piece = name.substr(0, dot);
    std::uint64_t value = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
      // 1844674407370955161 a digit 5 still fits and reaches UINT64_MAX, while a digit 6 lowers
      // the bound to 1844674407370955160 and the piece is refused.
      if (value > (UINT64_MAX - digit) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + digit;
    }
    // A refused piece still takes its place as 0, which keeps later pieces aligned: "1.beta.3"
    // becomes {1, 0, 3}.
    key.push_back(ok ? value : 0);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return key;
}

}  // namespace

AgentEnvironment AgentEnvironment::from_process() {
  AgentEnvironment env;
  env.path = getenv_text("PATH");
  env.home = getenv_text("HOME");
  if (!env.home) env.home = getenv_text("USERPROFILE");
  return env;
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::is_regular_file(status);
}

std::optional<fs::path> find_executable(std::string_view name, const AgentEnvironment& env) {
  if (env.path) {
    std::string_view rest = *env.path;
    for (;;) {
      const std::size_t colon = rest.find(':');
      // An empty piece, as in "/a::/b", leaves just the name, which is looked up in the current
      // directory. The name must be relative, because joining an absolute path would replace the
      // folder.
      const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
      if (is_executable_file(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& dir : env.fixed_dirs) {
    const fs::path candidate = fs::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  if (env.home) {
    // searched_places repeats this list and its order; change both together, or the user is told
    // the wrong folders.
    for (const char* sub : {".local/bin", ".npm-global/bin", ".claude/local", ".bun/bin"}) {
      const fs::path candidate = fs::path(*env.home) / sub / name;
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::vector<std::string> searched_places(const AgentEnvironment& env) {
  std::vector<std::string> places;
  if (env.path) {
    std::string_view rest = *env.path;
    for (;;) {
      const std::size_t colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      places.push_back(dir.empty() ? "." : dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& dir : env.fixed_dirs) places.push_back(dir);
  if (env.home) {
    for (const char* sub : {".local/bin", ".npm-global/bin", ".claude/local", ".bun/bin"}) {
      places.push_back((fs::path(*env.home) / sub).string());
    }
  }
  return places;
}

std::optional<fs::path> find_claude_executable(const AgentEnvironment& env) {
  if (env.home) {
    const fs::path versions =
        fs::path(*env.home) / "Library/Application Support/Claude/claude-code";
    std::error_code ec;
    fs::directory_iterator it(versions, ec);
    if (!ec) {
      std::optional<std::pair<std::vector<std::uint64_t>, fs::path>> best;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path candidate = it->path() / "claude.app/Contents/MacOS/claude";
        // A version folder without the program inside is passed over, so an incomplete newest
        // version cannot hide an older one that has it.
        if (!is_executable_file(candidate)) continue;
        // Keys compare number by number, so {1, 10} beats {1, 9} although the text "1.10" sorts
        // before "1.9". When one key is the start of the other, the longer wins: {1, 2, 0} beats
        // {1, 2}.
        auto key = version_key(it->path().filename().native());
        // Equal keys: the later entry of the listing wins.
        if (!best || !(key < best->first)) best.emplace(std::move(key), candidate);
      }
      if (best) return best->second;
    }
  }
  return find_executable("claude", env);
}

std::optional<fs::path> find_codex_app_server_executable(const AgentEnvironment& env) {
  std::vector<fs::path> candidates = {
      fs::path(env.applications_dir) / "ChatGPT.app/Contents/Resources/codex",
      fs::path(env.applications_dir) / "Codex.app/Contents/Resources/codex",
  };
  if (env.home) {
    candidates.push_back(fs::path(*env.home) / "Applications/ChatGPT.app/Contents/Resources/codex");
    candidates.push_back(fs::path(*env.home) / "Applications/Codex.app/Contents/Resources/codex");
  }
  // The first hit wins, so the order of the list is the order of preference.
  for (const auto& candidate : candidates) {
    if (is_executable_file(candidate)) return candidate;
  }
  return find_executable("codex", env);
}

base::Command piped_command(const fs::path& program, std::vector<std::string> args,
                            const fs::path& work_dir) {
  base::Command command;
  command.program = program;
  command.args = std::move(args);
  command.work_dir = work_dir;
  command.stdin_mode = base::Stdio::piped;
  command.stdout_mode = base::Stdio::piped;
  command.stderr_mode = base::Stdio::piped;
  return command;
}

std::string claude_session_flag(std::string_view session_id, const AgentEnvironment& env) {
  if (!env.home) return "--session-id";
  const std::string file_name = std::string(session_id) + ".jsonl";
  std::error_code ec;
  fs::directory_iterator it(fs::path(*env.home) / ".claude/projects", ec);
  if (ec) return "--session-id";
  // The project folder is not worked out from a working directory; the folders are asked one after
  // another, so id "abc" is found as abc.jsonl in whichever of them holds it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    if (fs::is_regular_file(fs::status(it->path() / file_name, status_ec))) return "--resume";
  }
  return "--session-id";
}

base::Result<base::Command> build_claude_command(const fs::path& work_dir,
                                                 std::string_view session_id,
                                                 const AgentEnvironment& env) {
  const auto program = find_claude_executable(env);
  if (!program) {
    return base::fail(DiscoveryError::agent_not_found,
                      "claude 실행 파일을 찾지 못했습니다. 먼저 앱에서 로그인과 설치를 완료해 주세요.");
  }
  // The flag is chosen from the transcripts on disk now. Once a run has written one,
  // claude_session_flag answers "--resume" for the same id, so build a new command for each run
  // instead of reusing this one.
  return piped_command(*program,
                       {"-p", "--output-format", "stream-json", "--verbose",
                        claude_session_flag(session_id, env), std::string(session_id)},
                       work_dir);
}

base::Result<base::Command> build_codex_app_server_command(const fs::path& work_dir,
                                                           const AgentEnvironment& env) {
  const auto program = find_codex_app_server_executable(env);
  if (!program) {
    return base::fail(DiscoveryError::agent_not_found,
                      "codex 실행 파일을 찾지 못했습니다. 먼저 앱에서 로그인과 설치를 완료해 주세요.");
  }
  // A private app-server speaking JSON lines on its standard streams. The tool's shared
  // daemon is neither started nor used: starting it installs and leaves a background
  // service in the user's home, and its "app-server proxy" relays raw bytes to a
  // WebSocket endpoint, on which the line protocol of a session gets no answer.
  std::vector<std::string> args = {"app-server"};
  return piped_command(*program, std::move(args), work_dir);
}

}  // namespace app_lib::agent_sessions
