/*
 * Handles the "policy" command on both ends of the control socket and words the policy for status
 * output. run_policy_command() checks the setting, asks the running instance, and works on the
 * stored policy itself only when no instance runs. answer_policy() is the instance's end; its
 * "policy", "error" and "usage" members are what the asking end reads. Either way a change goes
 * through runner::apply_policy_setting(). policy_status_lines() instead takes the policy out of an
 * activity object and folds it to the terminal's width.
 */
#include "app/policy_control.h"

#include <chrono>

#include "app_ui/single_instance.h"
#include "base/text.h"
#include "runner/policy.h"

namespace app_lib {

namespace {

namespace fs = std::filesystem;

constexpr auto kPolicyWait = std::chrono::milliseconds(5000);

std::string answer_json(const base::Json& value) { return base::to_compact(value) + "\n"; }

bool is_usage(const base::Error& e) { return e.code == base::ErrorCode(runner::PolicyErrc::usage); }

// Prints the policy; `json`: its JSON as the file and the window have it.
void print_policy(const runner::RunnerPolicy& policy, bool json, bool on_file, std::FILE* out) {
  // Returns before the note below, so the JSON output stays parseable whether or not an instance
  // runs.
  if (json) {
    std::fputs((base::to_pretty(runner::policy_json(policy)) + "\n").c_str(), out);
    return;
  }
  std::fputs(runner::policy_text(policy).c_str(), out);
  if (on_file) {
    std::fputs("(Teskaron is not running: this is the policy in runner.json, which it meets when it starts.)\n", out);
  }
}

// Exit code 2 marks a wrongly written command and 1 any other failure.
int fail_with(const base::Error& e, std::FILE* err) {
  std::fprintf(err, "teskaron policy: %s\n", base::terminal_safe(e.message, base::Layout::lines).c_str());
  return is_usage(e) ? 2 : 1;
}

}  // namespace

bool is_policy_command(const std::vector<std::string>& args) { return !args.empty() && args[0] == "policy"; }

int run_policy_command(const std::vector<std::string>& args, const fs::path& socket, const fs::path& config_dir,
                       const std::string& cwd, std::FILE* out, std::FILE* err) {
  bool json = false;
  std::vector<std::string> setting;
  // Starts after "policy" itself. --json may stand anywhere: "policy --json allow-folder /a"
  // leaves the setting {"allow-folder", "/a"}.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else {
      setting.push_back(args[i]);
    }
  }
  // A folder is sent as an absolute path: the instance does not share this working folder.
  if (setting.size() == 2 && (setting[0] == "allow-folder" || setting[0] == "forget-folder") && !setting[1].empty() &&
      setting[1][0] != '/' && !cwd.empty()) {
    // The join does not tidy the path: "/srv/work" and "../lib" give "/srv/work/../lib".
    setting[1] = (fs::path(cwd) / setting[1]).string();
  }
  // What does not parse is refused here, before anything is asked or changed.
  if (auto well_formed = runner::check_policy_setting(setting); !well_formed) return fail_with(well_formed.failure(), err);

  auto answer = app_ui::send_control(socket, "policy", kPolicyWait, setting);
  // A failed request is kept apart from an empty answer, which means that no instance runs. Here
  // one may be running, so the command stops and leaves the stored policy alone.
  if (!answer) {
    std::fprintf(err, "teskaron: %s\n", base::terminal_safe(answer.error()).c_str());
    return 1;
  }
  if (*answer) {
    auto parsed = base::parse_json(**answer);
    if (!parsed || !parsed->is_object()) {
      std::fputs("teskaron: the running instance gave an answer that cannot be read\n", err);
      return 1;
    }
    // Looked for before "policy". The "usage" flag carries the kind of error over the socket, so
    // the exit code matches that of a local refusal.
    if (const auto e = parsed->find("error"); e != parsed->end()) {
      std::fprintf(err, "teskaron policy: %s\n",
                   e->is_string() ? base::terminal_safe(e->get<std::string>(), base::Layout::lines).c_str() : "error");
      return parsed->value("usage", false) ? 2 : 1;
    }
    const auto p = parsed->find("policy");
    auto policy = p != parsed->end() ? runner::policy_from_json(*p) : base::Result<runner::RunnerPolicy>(base::fail("no policy"));
    if (!policy) {
      std::fputs("teskaron: the running instance gave an answer that cannot be read\n", err);
      return 1;
    }
    print_policy(*policy, json, false, out);
    return 0;
  }

  // No instance runs: the file itself.
  runner::PolicyStore store(config_dir);
  // Without a setting the command only reads; with one, the lambda edits the policy that change()
  // hands it, and a refusal comes back as the error handled below.
  auto policy = setting.empty() ? store.current() : store.change([&](runner::RunnerPolicy& p) {
    return runner::apply_policy_setting(p, setting);
  });
  if (!policy) return fail_with(policy.failure(), err);
  print_policy(*policy, json, true, out);
  return 0;
}

std::string answer_policy(const std::vector<std::string>& setting, Services& services) {
  auto policy = setting.empty() ? services.policy() : services.change_policy([&](runner::RunnerPolicy& p) {
    return runner::apply_policy_setting(p, setting);
  });
  // The flag goes along because the message alone would not tell the asking end whether to exit
  // with 2 or 1.
  if (!policy) return answer_json(base::Json{{"error", policy.error()}, {"usage", is_usage(policy.failure())}});
  return answer_json(base::Json{{"policy", runner::policy_json(*policy)}});
}

namespace {

// `text` in lines of at most `width` characters, broken at spaces where it can be; the
// lines after the first indented by two. What could steer the terminal shows escaped.
std::string wrapped(const std::string& text, std::size_t width) {
  const std::string clean = base::terminal_safe(text);
  // Width 0 turns folding off and gives the text as one line.
  if (width == 0) return clean + "\n";
  const auto chars = [](std::string_view s) {
    std::size_t n = 0;
    // UTF-8 continuation bytes (binary 10xxxxxx) are not counted, so a three-byte Korean syllable
    // counts as one character, not three.
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  };
  std::string out, line;
  std::size_t start = 0;
  while (start < clean.size()) {
    auto end = clean.find(' ', start);
    if (end == std::string::npos) end = clean.size();
    const std::string word = clean.substr(start, end - start);
    // Steps over the space; after the last word this is size + 1, which ends the loop.
    start = end + 1;
    const std::string candidate = line.empty() ? (out.empty() ? "" : "  ") + word : line + " " + word;
    // With width 10, "one two three" gives "one two" (7 characters); adding "three" would make 13,
    // so it starts the next line as "  three". The check for an empty line lets a word longer than
    // the width stand whole instead of being cut.
    if (!line.empty() && chars(candidate) > width) {
      out += line + "\n";
      line = "  " + word;
    } else {
      line = candidate;
    }
  }
  if (!line.empty()) out += line + "\n";
  return out;
}

}  // namespace

std::string policy_status_lines(const base::Json& activity, std::size_t width) {
  // Comes first because an unreadable policy means that every job is refused, whatever the
  // "policy" member may hold.
  if (const auto problem = activity.find("policy_problem"); problem != activity.end() && problem->is_string()) {
    return wrapped("Job policy: cannot be read, so every job is refused: " + problem->get<std::string>(), width);
  }
  const auto p = activity.find("policy");
  if (p == activity.end()) return "";
  auto policy = runner::policy_from_json(*p);
  // A missing or unreadable policy gives an empty string, with no line break, so the caller can
  // print the result as it is.
  if (!policy) return "";
  if (*policy == runner::RunnerPolicy{}) {
    return wrapped("Job policy: none (any folder, both agents, no limits; `teskaron policy`)", width);
  }
  std::vector<std::string> parts;
  // Only restrictions become parts; a folder scope of `any` adds nothing.
  switch (policy->folders) {
    case runner::FolderScope::any: break;
    case runner::FolderScope::enabled: parts.push_back("enabled folders only"); break;
    case runner::FolderScope::listed:
      parts.push_back(std::to_string(policy->listed_folders.size()) + " listed folder(s) only");
      break;
  }
  if (!policy->allow_claude_code) parts.push_back("Claude Code denied");
  if (!policy->allow_codex_app) parts.push_back("Codex denied");
  if (policy->max_jobs) parts.push_back("at most " + std::to_string(*policy->max_jobs) + " at once");
  if (policy->one_job_per_folder) parts.push_back("one job per folder");
  if (policy->max_run_minutes) parts.push_back("runs up to " + std::to_string(*policy->max_run_minutes) + " min");
  if (policy->max_silent_minutes) parts.push_back("silent up to " + std::to_string(*policy->max_silent_minutes) + " min");
  std::string line = "Job policy:";
  // The first part follows a space and later ones a comma: "Job policy: Codex denied, one job per
  // folder".
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? " " : ", ") + parts[i];
  return wrapped(line + " (`teskaron policy`)", width);
}

}  // namespace app_lib
