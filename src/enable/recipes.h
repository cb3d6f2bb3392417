// Agent skills: a "teskaron-connect" skill installed into the skill folder of each agent
// client found in the home folder, which teaches the agent to enable Teskaron in a folder
// through the daemon's loopback API; and the removal of the managed recipe block from the
// Codex instruction file "~/.codex/AGENTS.md".
// May be called from any thread; takes no lock. Callers run these after releasing the
// daemon's configuration lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app_lib::enable {

inline constexpr std::string_view kRecipeStartMarker =
    "<!-- >>> Teskaron 연결 레시피 (managed by Teskaron desktop) -->";
inline constexpr std::string_view kRecipeEndMarker = "<!-- <<< Teskaron 연결 레시피 -->";

// Installs SKILL.md for each client present in `home` (Claude Code: ".claude" folder or
// ".claude.json" file; Codex: ".codex" folder; Hermes: ".hermes" folder) and cleans
// ".codex/AGENTS.md" when Codex is present. Returns the skill files written, in the order
// Claude Code, Codex, Hermes. Never fails: a file that cannot be written is skipped.
std::vector<std::string> write_agent_recipes(const std::string& home);

// Removes the three skill folders with everything in them and cleans
// ".codex/AGENTS.md". Never fails.
void remove_agent_recipes(const std::string& home);

// `text` without its first managed recipe block; unchanged when the block is not complete.
std::string strip_recipe(std::string_view text);

// The skill installed for Claude Code and Codex.
std::string claude_skill_text();

// The skill installed for Hermes.
std::string hermes_skill_text();

}  // namespace app_lib::enable
