// Finding the agent executables (claude, codex and other client programs) and building
// the command lines of the two kinds of agent session. Nothing is cached: every call
// searches the file system afresh.
//
// All functions may be called from any thread; they block on the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/subprocess.h"

namespace app_lib::agent_sessions {

// The parts of the process environment that the search depends on. Production code
// uses `from_process()`; tests substitute every part.
struct AgentEnvironment {
  // PATH, when set (an empty text is set: it names the current directory).
  std::optional<std::string> path;
  // The home directory: HOME, or USERPROFILE when HOME is not set.
  std::optional<std::string> home;
  // Tried after PATH, in order, before the home folders.
  std::vector<std::string> fixed_dirs = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
  // Where the system-wide desktop applications live.
  std::string applications_dir = "/Applications";

  // Reads PATH, HOME and USERPROFILE now.
  static AgentEnvironment from_process();
};

// The failures of the command builders that callers branch on.
enum class DiscoveryError {
  agent_not_found,  // the agent program is in none of the places searched
};

// The folders find_executable searches for a program, in order (for telling the user).
std::vector<std::string> searched_places(const AgentEnvironment& env);

// True when the path's metadata can be read (following symbolic links) and it is a
// regular file. Permission bits are not examined.
bool is_executable_file(const std::filesystem::path& path);

// Searches PATH, then the fixed folders, then the home folders (.local/bin,
// .npm-global/bin, .claude/local, .bun/bin) for a program file name.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     const AgentEnvironment& env);

// The claude tool: the newest per-version copy kept by the Claude desktop application
// (home/Library/Application Support/Claude/claude-code/<version>/claude.app/Contents/
// MacOS/claude), else `find_executable("claude")`.
std::optional<std::filesystem::path> find_claude_executable(const AgentEnvironment& env);

// The codex tool: the copies inside the ChatGPT and Codex applications (system-wide,
// then in home/Applications), else `find_executable("codex")`.
std::optional<std::filesystem::path> find_codex_app_server_executable(const AgentEnvironment& env);

// The program with `args` in order, run in `work_dir`, all three standard streams piped
// to the parent, the environment inherited unchanged.
base::Command piped_command(const std::filesystem::path& program, std::vector<std::string> args,
                            const std::filesystem::path& work_dir);

// The "--session-id" or "--resume" flag for a Claude session id: "--resume" when a
// transcript <id>.jsonl exists in a folder directly below home/.claude/projects.
std::string claude_session_flag(std::string_view session_id, const AgentEnvironment& env);

// claude -p --output-format stream-json --verbose (--session-id|--resume) <id>, piped,
// in `work_dir`. Fails with the Korean not-found text when claude is not found.
base::Result<base::Command> build_claude_command(const std::filesystem::path& work_dir,
                                                 std::string_view session_id,
                                                 const AgentEnvironment& env);

// codex app-server, piped, in `work_dir`: a private app-server for the session (the
// tool's shared daemon is not started). Fails with the Korean not-found text when codex
// is not found.
base::Result<base::Command> build_codex_app_server_command(const std::filesystem::path& work_dir,
                                                           const AgentEnvironment& env);

}  // namespace app_lib::agent_sessions
