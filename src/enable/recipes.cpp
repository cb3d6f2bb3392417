/*
 * Installs the connect skill for the agent clients whose traces are found in a home folder, and
 * undoes it again. Installing and removing share one cleanup step, which reads the Codex
 * instruction file, passes it through the block stripper and writes the result back. Failures end
 * only the step they occur in, so the callers' remaining steps still run.
 */
#include "enable/recipes.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "base/files.h"
#include "base/text.h"
#include "enable/skill_texts.h"

namespace app_lib::enable {

namespace {

bool stat_is(const std::string& path, mode_t kind) {
  struct stat st {};
  // The mask drops the permission bits before comparing: mode 040755 & 0170000 gives 040000, which
  // is S_IFDIR. stat follows symbolic links, so a link to a folder counts as a folder; a missing
  // path gives false.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

void install_skill(const std::string& dir, std::string_view text,
                   std::vector<std::string>& written) {
  if (!base::create_dir_all(dir)) return;
  const std::string file = base::join_path(dir, "SKILL.md");
  // Recorded only after a successful write, so the list never names a file that was not written.
  if (base::write_file_atomically(file, text)) written.push_back(file);
}

// Removes the managed recipe block from the Codex instruction file, if it has one. The
// file is rewritten only when it contains the start marker.
void clean_codex_agents_md(const std::string& home) {
  const std::string path = base::join_path(home, ".codex/AGENTS.md");
  const auto file = base::read_file_bytes(path);
  // A missing, unreadable or non-UTF-8 file is left untouched.
  if (!file.ok() || !base::is_valid_utf8(*file)) return;
  if (file->find(kRecipeStartMarker) == std::string::npos) return;
  const std::string stripped = strip_recipe(*file);
  // Nothing left after stripping gives an empty file, not one holding a lone newline.
  const std::string content =
      stripped.empty() ? std::string() : std::string(base::trim_end(stripped)) + "\n";
  [[maybe_unused]] auto ignored = base::write_file_atomically(path, content);
}

}  // namespace

std::string claude_skill_text() {
  return std::string(embedded::kClaudeSkillText);
}

std::string hermes_skill_text() {
  return std::string(embedded::kHermesSkillText);
}

std::vector<std::string> write_agent_recipes(const std::string& home) {
  std::vector<std::string> written;
  if (stat_is(base::join_path(home, ".claude"), S_IFDIR) ||
      stat_is(base::join_path(home, ".claude.json"), S_IFREG)) {
    install_skill(base::join_path(home, ".claude/skills/teskaron-connect"), embedded::kClaudeSkillText,
                  written);
  }
  if (stat_is(base::join_path(home, ".codex"), S_IFDIR)) {
    install_skill(base::join_path(home, ".codex/skills/teskaron-connect"), embedded::kClaudeSkillText,
                  written);
    clean_codex_agents_md(home);
  }
  if (stat_is(base::join_path(home, ".hermes"), S_IFDIR)) {
    install_skill(base::join_path(home, ".hermes/skills/integrations/teskaron-connect"),
                  embedded::kHermesSkillText, written);
  }
  return written;
}

void remove_agent_recipes(const std::string& home) {
  for (const char* dir : {".claude/skills/teskaron-connect", ".codex/skills/teskaron-connect",
                          ".hermes/skills/integrations/teskaron-connect"}) {
    std::error_code ignored;
    std::filesystem::remove_all(base::join_path(home, dir), ignored);
  }
  clean_codex_agents_md(home);
}

std::string strip_recipe(std::string_view text) {
  const auto start = text.find(kRecipeStartMarker);
  const auto end = text.find(kRecipeEndMarker);
  // Both markers must be present and in order; an end marker found ahead of the start returns the
  // text as it came.
  if (start == std::string_view::npos || end == std::string_view::npos || start >= end) {
    return std::string(text);
  }
  const std::string_view head = base::trim_end(text.substr(0, start));
  std::string_view tail = text.substr(end + kRecipeEndMarker.size());
  while (!tail.empty() && tail.front() == '\n') tail.remove_prefix(1);
  std::string out(head);
  // The blank line is put back only between two remaining parts: "A\n\n[block]\n\nB\n" becomes
  // "A\n\nB\n", while a block at the top leaves just "B\n".
  if (!head.empty() && !tail.empty()) out += "\n\n";
  out.append(tail);
  return out;
}

}  // namespace app_lib::enable
