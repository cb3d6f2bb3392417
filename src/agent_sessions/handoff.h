// Handing a finished Claude Code session over to the Claude Desktop application: the
// conversation is resumed in a pseudo-terminal under expect, "/desktop" is typed into
// it, and Desktop's own session records are searched for the conversation.
//
// Thread contract: every function may be called from any thread. The hand-off takes the
// registry lock for its look-up only and the session's run and child locks for short
// steps; the waits, the expect child and the file search run without a lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_sessions/sessions.h"
#include "base/json.h"
#include "base/result.h"

namespace app_lib::agent_sessions {

// The expect program's script, passed as one argument.
extern const std::string_view kHandoffScript;

inline constexpr std::uintmax_t kDesktopRecordLimit = 1048576;
inline constexpr int kDesktopSearchDepth = 4;

struct HandoffOptions {
  std::filesystem::path expect_program = "/usr/bin/expect";
  // Claude Desktop's own folder; empty: home/Library/Application Support/Claude, with
  // home from the registry's environment. Its "claude-code-sessions" folder holds the
  // session records.
  std::filesystem::path desktop_dir;
  // Added to the environment of the expect child.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Sleeps for the given time; returns false when the caller is being stopped, which
  // ends the hand-off at once (a running expect is killed). Null: a plain sleep.
  std::function<bool(std::chrono::milliseconds)> sleep;
};

// Claude Desktop's folder for a home folder, or nothing without one.
std::optional<std::filesystem::path> claude_desktop_dir(const AgentEnvironment& env);

// Hands the session over (at most once per session) and returns a copy of its run
// afterwards; a failed hand-off is reported in the run's surface fields, not as an
// error. Fails with "로컬 에이전트 세션을 찾지 못했습니다." for an unknown id. Never changes the
// run's status.
base::Result<LocalAgentRun> handoff_claude_session(SessionRegistry& registry, const std::string& session_id,
                                                   const HandoffOptions& options = {});

// Desktop's id of the Claude session `claude_session_id`, searched below the
// "claude-code-sessions" folder of `desktop_dir`.
std::optional<std::string> find_claude_desktop_session(const std::filesystem::path& desktop_dir,
                                                       std::string_view claude_session_id);

// The depth-first search: the folder itself is depth `depth`; nothing below depth 4.
std::optional<std::string> find_claude_desktop_session_in(const std::filesystem::path& dir,
                                                          std::string_view claude_session_id, int depth);

// The record's "sessionId" when its "cliSessionId" is the string `claude_session_id` and
// "sessionId" is a string.
std::optional<std::string> claude_desktop_session_id(const base::Json& record, std::string_view claude_session_id);

}  // namespace app_lib::agent_sessions
