/*
 * Decides whether a job may run on this device and for how long, and loads, edits and saves the
 * policy behind those decisions. check_job sends a job through check_place (agent kind, then
 * folder) and, if that passes, check_capacity; check_time applies to a job already running. A
 * policy comes from JSON through policy_from_json or is changed by command words through
 * apply_policy_setting, and both reject a bad value with a message. PolicyStore ties this to the
 * runner file: current() reuses its last result while the file's version is unchanged, and
 * update() reads, edits and replaces the file under the same mutex. A file that is missing means
 * the defaults, while one that cannot be read or understood gives an error instead.
 */
#include "runner/policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "enable/client_files.h"

namespace app_lib::runner {

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr std::string_view kPolicyMember = "policy";

// Any kind other than codex_app gets the second name; check_place asks for a name only after
// matching one of the two kinds.
const char* agent_name(std::string_view kind) { return kind == "codex_app" ? "Codex" : "Claude Code"; }

// The number member `name` of `object`: absent or null is none; otherwise an integer
// from 1 to kPolicyNumberLimit.
base::Status read_number(const Json& object, const char* name, std::optional<std::int64_t>& out) {
  // `out` is written only on success or for an absent or null member, so after an error it still
  // holds its earlier value.
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    out.reset();
    return {};
  }
  if (!it->is_number_integer()) return base::fail(std::string("`policy.") + name + "` must be a whole number or null");
  const auto n = it->get<std::int64_t>();
  if (n < 1 || n > kPolicyNumberLimit) {
    return base::fail(std::string("`policy.") + name + "` must be from 1 to " + std::to_string(kPolicyNumberLimit));
  }
  out = n;
  return {};
}

// An absent flag leaves `out` as it was, which is how the defaults of RunnerPolicy survive. Unlike
// a number, a flag given as null is an error. `shown` is the full dotted name for the message,
// since `name` alone may sit in a nested object.
base::Status read_flag(const Json& object, const char* name, bool& out, const char* shown) {
  const auto it = object.find(name);
  if (it == object.end()) return {};
  if (!it->is_boolean()) return base::fail(std::string("`") + shown + "` must be true or false");
  out = it->get<bool>();
  return {};
}

// The device and inode of an existing folder (links followed).
std::optional<std::pair<dev_t, ino_t>> folder_identity(const char* path) {
  // stat follows links, so a link to a folder and the folder itself give the same pair. A missing
  // path, an unreadable one and a plain file all give none.
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// `path` and each folder above it, the longest first ("/a/b", "/a", "/").
std::vector<std::string> self_and_parents(const std::string& path) {
  std::vector<std::string> out;
  std::string p = path;
  for (;;) {
    out.push_back(p);
    if (p == "/" || p.empty()) break;
    const auto slash = p.find_last_of('/');
    if (slash == std::string::npos) break;
    // Cutting at slash 0 would leave an empty string, so the root is put back by hand: "/a"
    // becomes "/", which the test above then ends on.
    p = slash == 0 ? "/" : p.substr(0, slash);
  }
  return out;
}

// Compares by spelling first, which needs no system call, and by device and inode only for what is
// left. For example, with /srv/link pointing to /data and a job in /data/x, no spelling matches,
// but "link" looked up in /srv has the identity of /data, which is among the job's parents.
bool within_listed(const RunnerPolicy& policy, const std::string& canonical) {
  // Two folders are the same when they are the same directory: the listed folders are
  // resolved by the system (links followed, ".." removed) and compared with the folders
  // on the canonical path of the job, so no link or ".." leads out of a listed folder.
  const std::vector<std::string> parents = self_and_parents(canonical);
  // A listed folder spelt as one of them is one of them: each is a canonical path, so it
  // resolves to itself.
  std::map<std::string, std::vector<std::string>> by_parent;
  for (const auto& listed : policy.listed_folders) {
    // A relative entry would depend on the working directory of this process, so it matches
    // nothing.
    if (listed.empty() || listed[0] != '/') continue;
    if (std::find(parents.begin(), parents.end(), listed) != parents.end()) return true;
    // The entry begins with "/", so a slash is found. "/srv/a" is filed as "a" under "/srv", "/a"
    // as "a" under "/", and "/srv/" as an empty name under "/srv".
    const auto slash = listed.find_last_of('/');
    by_parent[slash == 0 ? "/" : listed.substr(0, slash)].push_back(listed.substr(slash + 1));
  }
  if (by_parent.empty()) return false;
  // The identities of the job's folder and everything above it; a listed folder contains the job
  // exactly when its own identity is in this set.
  std::set<std::pair<dev_t, ino_t>> above;
  for (const auto& p : parents) {
    if (auto id = folder_identity(p.c_str())) above.insert(*id);
  }
  // The others are looked up from their parent folder, opened once for all its listed
  // children (the folders of one list mostly share a few parents).
  for (const auto& [parent, names] : by_parent) {
    // O_PATH gives a handle that serves only as the starting point for the lookups below, so the
    // folder needs no read permission.
    const int dir = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;  // gone: none of its children matches
    bool found = false;
    for (const auto& name : names) {
      // The flags of 0 in the lookup make it follow a link in the last component, as
      // folder_identity does; otherwise a listed link could not match its target.
      struct stat st {};
      // An empty name (a path ending in "/") is the parent itself.
      const int rc = name.empty() ? ::fstat(dir, &st) : ::fstatat(dir, name.c_str(), &st, 0);
      if (rc == 0 && S_ISDIR(st.st_mode) && above.contains({st.st_dev, st.st_ino})) {
        // Leaves the loop instead of returning, so that the descriptor is closed on this path too.
        found = true;
        break;
      }
    }
    ::close(dir);
    if (found) return true;
  }
  return false;
}

bool within_enabled(const std::string& canonical, const EnabledFolderTest& enabled) {
  // Without a test from the caller, the folders' own configuration files decide. The reference
  // keeps the chosen temporary alive until the function returns.
  const EnabledFolderTest& test = enabled ? enabled : EnabledFolderTest(has_teskaron_entry);
  // Goes from the job's folder up to the root and stops at the first hit, so an entry in /a also
  // covers /a/b/c.
  for (const auto& p : self_and_parents(canonical)) {
    if (test(p)) return true;
  }
  return false;
}

}  // namespace

std::string_view folder_scope_name(FolderScope scope) {
  switch (scope) {
    case FolderScope::any: return "any";
    case FolderScope::enabled: return "enabled";
    case FolderScope::listed: return "listed";
  }
  // Reached only by a value outside the enumeration; each named scope has returned above.
  return "any";
}

// The inverse of folder_scope_name. The match is exact and case-sensitive, and the callers turn
// none into their own error message.
std::optional<FolderScope> folder_scope_from_name(std::string_view name) {
  if (name == "any") return FolderScope::any;
  if (name == "enabled") return FolderScope::enabled;
  if (name == "listed") return FolderScope::listed;
  return std::nullopt;
}

Json policy_json(const RunnerPolicy& policy) {
  // An unset limit is written as null rather than left out, so that change(), which copies these
  // members over the stored ones, really clears a limit that was there.
  const auto number = [](const std::optional<std::int64_t>& n) { return n ? Json(*n) : Json(nullptr); };
  return Json{{"agents", Json{{"claude_code", policy.allow_claude_code}, {"codex_app", policy.allow_codex_app}}},
              {"folders", std::string(folder_scope_name(policy.folders))},
              {"listed_folders", policy.listed_folders},
              {"max_jobs", number(policy.max_jobs)},
              {"max_run_minutes", number(policy.max_run_minutes)},
              {"max_silent_minutes", number(policy.max_silent_minutes)},
              {"one_job_per_folder", policy.one_job_per_folder}};
}

// Starts from the defaults and overwrites what is present, so a partial object is valid. Members
// it does not know are ignored, and the first bad value ends the reading with an error, so no
// half-read policy gets out.
base::Result<RunnerPolicy> policy_from_json(const Json& value) {
  if (!value.is_object()) return base::fail("`policy` must be a JSON object");
  RunnerPolicy p;
  if (const auto it = value.find("folders"); it != value.end()) {
    // A value that is not a string ends up as none here too, so a wrong type and an unknown word
    // share one message.
    const auto scope = it->is_string() ? folder_scope_from_name(it->get<std::string>()) : std::nullopt;
    if (!scope) return base::fail("`policy.folders` must be \"any\", \"enabled\" or \"listed\"");
    p.folders = *scope;
  }
  if (const auto it = value.find("listed_folders"); it != value.end()) {
    if (!it->is_array()) return base::fail("`policy.listed_folders` must be a list of absolute paths");
    for (const auto& f : *it) {
      // Paths are kept as spelt, so ".." or a trailing slash can remain, and within_listed copes
      // with both. A NUL is refused because the system calls would see only the text before it.
      if (!f.is_string() || f.get<std::string>().empty() || f.get<std::string>()[0] != '/' ||
          f.get<std::string>().find('\0') != std::string::npos) {
        return base::fail("`policy.listed_folders` must be a list of absolute paths");
      }
      p.listed_folders.push_back(f.get<std::string>());
    }
  }
  if (const auto it = value.find("agents"); it != value.end()) {
    if (!it->is_object()) return base::fail("`policy.agents` must be a JSON object");
    if (auto s = read_flag(*it, "claude_code", p.allow_claude_code, "policy.agents.claude_code"); !s) return s.failure();
    if (auto s = read_flag(*it, "codex_app", p.allow_codex_app, "policy.agents.codex_app"); !s) return s.failure();
  }
  if (auto s = read_number(value, "max_jobs", p.max_jobs); !s) return s.failure();
  if (auto s = read_flag(value, "one_job_per_folder", p.one_job_per_folder, "policy.one_job_per_folder"); !s)
    return s.failure();
  if (auto s = read_number(value, "max_run_minutes", p.max_run_minutes); !s) return s.failure();
  if (auto s = read_number(value, "max_silent_minutes", p.max_silent_minutes); !s) return s.failure();
  return p;
}

std::string minutes_text(std::int64_t minutes) {
  // Examples: 45 gives "45분", 60 gives "1시간" with no minutes part, and 90 gives "1시간 30분".
  if (minutes < 60) return std::to_string(minutes) + "분";
  std::string out = std::to_string(minutes / 60) + "시간";
  if (minutes % 60 != 0) out += " " + std::to_string(minutes % 60) + "분";
  return out;
}

bool has_teskaron_entry(const std::string& folder) {
  // The root becomes an empty prefix so that the joined path is "/.mcp.json" and not
  // "//.mcp.json".
  const std::string base = folder == "/" ? std::string() : folder;
  const auto usable = [](const std::optional<std::string>& key) { return key && !key->empty(); };
  // Only what exists is read: most folders on the way up hold neither file.
  const std::string mcp = base + "/.mcp.json";
  struct stat st {};
  // A file that exists but yields no key, or an empty one, does not settle the matter; the Codex
  // file is still tried.
  if (::stat(mcp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && usable(enable::read_mcp_json_key(mcp))) return true;
  const std::string codex = base + "/.codex/config.toml";
  return ::stat(codex.c_str(), &st) == 0 && S_ISREG(st.st_mode) && usable(enable::read_codex_toml_key(codex));
}

// The agent rule comes first and returns before any file is touched. In the result, `folder` is
// the resolved path where there is one and otherwise the job's own text, and check_capacity later
// compares that value with the folders of running jobs.
PolicyPlace check_place(const RunnerPolicy& policy, const PolicyJob& job, const EnabledFolderTest& enabled) {
  PolicyPlace place;
  place.folder = job.cwd;
  const bool claude = job.runtime_kind == "claude_code";
  const bool codex = job.runtime_kind == "codex_app";
  if ((claude && !policy.allow_claude_code) || (codex && !policy.allow_codex_app)) {
    place.refusal = PolicyRefusal{std::string(kRuleAgents),
                                  "이 기기의 작업 허용 범위에서 허용하지 않은 에이전트입니다: " +
                                      std::string(agent_name(job.runtime_kind))};
    return place;
  }
  // Only an absolute folder is resolved: a relative one would be taken from wherever this
  // program happens to run.
  std::optional<std::string> canonical;
  if (!job.cwd.empty() && job.cwd[0] == '/' && job.cwd.find('\0') == std::string::npos) {
    // With a null buffer realpath allocates the result, which must be freed here. It fails when
    // any part of the path is missing, and `canonical` then stays empty.
    if (char* resolved = ::realpath(job.cwd.c_str(), nullptr)) {
      canonical = resolved;
      std::free(resolved);
    }
  }
  if (canonical) place.folder = *canonical;
  // With this scope, a folder that could not be resolved is no reason for a refusal here; the
  // other two scopes require a resolved, existing directory.
  if (policy.folders == FolderScope::any) return place;
  const bool inside = canonical && folder_identity(canonical->c_str()) &&
                      (policy.folders == FolderScope::listed ? within_listed(policy, *canonical)
                                                             : within_enabled(*canonical, enabled));
  if (!inside) {
    place.refusal = PolicyRefusal{std::string(kRuleFolders), "이 기기의 작업 허용 범위에 없는 폴더입니다: " + job.cwd};
  }
  return place;
}

std::optional<PolicyRefusal> check_capacity(const RunnerPolicy& policy, const std::string& folder,
                                            const std::vector<std::string>& running_folders) {
  // running_folders has one entry per running job and does not count the new one, hence >=: with a
  // limit of 2, one running job lets another in and two refuse it.
  if (policy.max_jobs && static_cast<std::int64_t>(running_folders.size()) >= *policy.max_jobs) {
    return PolicyRefusal{std::string(kRuleMaxJobs), "이 기기에서 동시에 실행할 수 있는 작업 수(" +
                                                        std::to_string(*policy.max_jobs) + ")를 넘었습니다."};
  }
  // The comparison is by text, so the running folders must be in the form check_place returns; a
  // link and its target would otherwise count as two folders.
  if (policy.one_job_per_folder &&
      std::find(running_folders.begin(), running_folders.end(), folder) != running_folders.end()) {
    return PolicyRefusal{std::string(kRuleOneJobPerFolder),
                         "이 폴더에서는 이미 작업이 실행 중입니다(한 폴더에 작업 하나): " + folder};
  }
  return std::nullopt;
}

PolicyPlace check_job(const RunnerPolicy& policy, const PolicyJob& job, const std::vector<std::string>& running_folders,
                      const EnabledFolderTest& enabled) {
  PolicyPlace place = check_place(policy, job, enabled);
  // A refusal over the place is kept, and capacity is then not looked at, so the job gets one
  // reason only.
  if (!place.refusal) place.refusal = check_capacity(policy, place.folder, running_folders);
  return place;
}

std::optional<PolicyRefusal> check_time(const RunnerPolicy& policy, std::chrono::steady_clock::duration running,
                                        std::chrono::steady_clock::duration silent, std::chrono::milliseconds minute) {
  // `minute` is the length of one policy minute: a limit of 30 at 60000 ms is 1800000 ms, and a
  // job that has run exactly that long is over it. When both limits are passed, the run time is
  // the one reported.
  if (policy.max_run_minutes && running >= *policy.max_run_minutes * minute) {
    return PolicyRefusal{std::string(kRuleMaxRunMinutes),
                         "작업 시간 제한(" + minutes_text(*policy.max_run_minutes) + ")을 넘겨 기기에서 중지했습니다."};
  }
  if (policy.max_silent_minutes && silent >= *policy.max_silent_minutes * minute) {
    return PolicyRefusal{std::string(kRuleMaxSilentMinutes), "응답 없는 시간 제한(" +
                                                                 minutes_text(*policy.max_silent_minutes) +
                                                                 ")을 넘겨 기기에서 중지했습니다."};
  }
  return std::nullopt;
}

// ---- settings in words ---------------------------------------------------------------

const std::string_view kPolicyUsage =
    "  teskaron policy [--json]\n"
    "  teskaron policy reset\n"
    "  teskaron policy folders any|enabled|listed\n"
    "  teskaron policy allow-folder PATH\n"
    "  teskaron policy forget-folder PATH\n"
    "  teskaron policy agent claude_code|codex_app allow|deny\n"
    "  teskaron policy max-jobs N|none\n"
    "  teskaron policy one-job-per-folder on|off\n"
    "  teskaron policy max-run-minutes N|none\n"
    "  teskaron policy max-silent-minutes N|none\n";

namespace {

base::Error usage(std::string what) {
  return base::fail(PolicyErrc::usage, std::move(what) + "\naccepted forms:\n" + std::string(kPolicyUsage));
}

// "N" (1 to kPolicyNumberLimit, digits only) or "none".
base::Result<std::optional<std::int64_t>> number_or_none(const std::string& text, const std::string& setting) {
  if (text == "none") return std::optional<std::int64_t>();
  // Seven digits at most keep std::stoll from overflowing, since the length is tested before the
  // conversion. Leading zeros pass ("007" is 7), while a sign, a space or an empty text does not.
  const bool digits = !text.empty() && text.size() <= 7 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const std::int64_t n = digits ? std::stoll(text) : 0;
  if (!digits || n < 1 || n > kPolicyNumberLimit) {
    return usage(setting + ": \"" + text + "\" is not a whole number from 1 to " + std::to_string(kPolicyNumberLimit) +
                 " or none");
  }
  return std::optional<std::int64_t>(n);
}

// An absolute path without "." and ".." and without a trailing slash.
base::Result<std::string> absolute_path(const std::string& text, const std::string& setting) {
  if (text.empty() || text[0] != '/' || text.find('\0') != std::string::npos) {
    return usage(setting + ": \"" + text + "\" is not an absolute path");
  }
  // Works on the text alone, so the path need not exist: "/a/./b/../c/" becomes "/a/c/", and the
  // loop then drops the last slash. The size test there keeps "/" from becoming empty.
  std::string normal = fs::path(text).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// `n` counts the setting's own name as well, so "max-jobs 3" has 2.
base::Status arity(const std::vector<std::string>& setting, std::size_t n, const char* form) {
  if (setting.size() != n) return usage(std::string("expected: teskaron policy ") + form);
  return {};
}

}  // namespace

// Checks a setting without the real policy. An empty one passes here, although
// apply_policy_setting refuses it.
base::Status check_policy_setting(const std::vector<std::string>& setting) {
  RunnerPolicy scratch;
  if (setting.empty()) return {};
  const std::string& what = setting[0];
  // These two are checked for form only: applying them also asks whether the folder exists or is
  // listed, and the scratch policy does not hold the owner's list.
  if (what == "allow-folder" || what == "forget-folder") {
    if (auto a = arity(setting, 2, (what + " PATH").c_str()); !a) return a;
    if (auto p = absolute_path(setting[1], what); !p) return p.failure();
    return {};
  }
  return apply_policy_setting(scratch, setting);
}

base::Status apply_policy_setting(RunnerPolicy& policy, const std::vector<std::string>& setting) {
  if (setting.empty()) return usage("no setting given");
  const std::string& what = setting[0];
  // All edits go to this copy, which replaces the caller's policy only at the end, so a setting
  // that fails leaves the policy as it was.
  RunnerPolicy p = policy;
  if (what == "reset") {
    if (auto a = arity(setting, 1, "reset"); !a) return a;
    p = RunnerPolicy{};
  } else if (what == "folders") {
    if (auto a = arity(setting, 2, "folders any|enabled|listed"); !a) return a;
    const auto scope = folder_scope_from_name(setting[1]);
    if (!scope) return usage("folders: \"" + setting[1] + "\" is not any, enabled or listed");
    p.folders = *scope;
  } else if (what == "allow-folder") {
    if (auto a = arity(setting, 2, "allow-folder PATH"); !a) return a;
    auto path = absolute_path(setting[1], what);
    if (!path) return path.failure();
    if (!folder_identity(path->c_str())) return usage("allow-folder: " + *path + " is not an existing folder");
    // Allowing the same path twice succeeds without a second entry. The scope is left alone: the
    // list takes effect only while `folders` is set to listed.
    if (std::find(p.listed_folders.begin(), p.listed_folders.end(), *path) == p.listed_folders.end()) {
      p.listed_folders.push_back(*path);
    }
  } else if (what == "forget-folder") {
    if (auto a = arity(setting, 2, "forget-folder PATH"); !a) return a;
    auto path = absolute_path(setting[1], what);
    if (!path) return path.failure();
    // None when the folder is gone, which is no error here: a deleted folder can still be taken
    // off the list by its spelling.
    const auto same = folder_identity(path->c_str());
    const auto before = p.listed_folders.size();
    // Removes each entry that is spelt this way or is the same directory, so forgetting a folder
    // also drops a listed link to it, and several entries can go at once.
    std::erase_if(p.listed_folders, [&](const std::string& listed) {
      if (listed == *path) return true;
      const auto id = folder_identity(listed.c_str());
      return same && id && *id == *same;
    });
    // An unchanged size means that nothing matched.
    if (p.listed_folders.size() == before) return usage("forget-folder: " + *path + " is not a listed folder");
  } else if (what == "agent") {
    if (auto a = arity(setting, 3, "agent claude_code|codex_app allow|deny"); !a) return a;
    if (setting[2] != "allow" && setting[2] != "deny") return usage("agent: \"" + setting[2] + "\" is not allow or deny");
    const bool allow = setting[2] == "allow";
    if (setting[1] == "claude_code") {
      p.allow_claude_code = allow;
    } else if (setting[1] == "codex_app") {
      p.allow_codex_app = allow;
    } else {
      return usage("agent: \"" + setting[1] + "\" is not claude_code or codex_app");
    }
  } else if (what == "one-job-per-folder") {
    if (auto a = arity(setting, 2, "one-job-per-folder on|off"); !a) return a;
    if (setting[1] != "on" && setting[1] != "off") return usage("one-job-per-folder: \"" + setting[1] + "\" is not on or off");
    p.one_job_per_folder = setting[1] == "on";
  } else if (what == "max-jobs" || what == "max-run-minutes" || what == "max-silent-minutes") {
    if (auto a = arity(setting, 2, (what + " N|none").c_str()); !a) return a;
    // The outer result says whether the text was valid; the optional inside it is empty for
    // "none", and assigning that lifts the limit.
    auto n = number_or_none(setting[1], what);
    if (!n) return n.failure();
    (what == "max-jobs" ? p.max_jobs : what == "max-run-minutes" ? p.max_run_minutes : p.max_silent_minutes) = *n;
  } else {
    return usage("unknown setting \"" + what + "\"");
  }
  policy = std::move(p);
  return {};
}

// The list is shown under every scope, even one that does not use it, so the owner can see what
// switching to listed would allow.
std::string policy_text(const RunnerPolicy& p) {
  const auto minutes = [](const std::optional<std::int64_t>& n) {
    return n ? std::to_string(*n) + (*n == 1 ? " minute" : " minutes") : std::string("no limit");
  };
  std::string out;
  switch (p.folders) {
    case FolderScope::any: out += "Folders:             any folder\n"; break;
    case FolderScope::enabled: out += "Folders:             folders Teskaron was enabled in, and below them\n"; break;
    case FolderScope::listed: out += "Folders:             the listed folders, and below them\n"; break;
  }
  if (p.listed_folders.empty()) {
    out += "Listed folders:      none\n";
  } else {
    for (std::size_t i = 0; i < p.listed_folders.size(); ++i) {
      const bool exists = folder_identity(p.listed_folders[i].c_str()).has_value();
      // Folder names may contain control characters, so they go through terminal_safe before they
      // are shown.
      out += (i == 0 ? "Listed folders:      " : "                     ") + base::terminal_safe(p.listed_folders[i]) +
             (exists ? "" : "  (does not exist: matches nothing)") + "\n";
    }
  }
  out += std::string("Claude Code jobs:    ") + (p.allow_claude_code ? "allowed" : "denied") + "\n";
  out += std::string("Codex jobs:          ") + (p.allow_codex_app ? "allowed" : "denied") + "\n";
  out += "Jobs at once:        " + (p.max_jobs ? std::to_string(*p.max_jobs) : std::string("no limit")) + "\n";
  out += std::string("One job per folder:  ") + (p.one_job_per_folder ? "on" : "off") + "\n";
  out += "Max run time:        " + minutes(p.max_run_minutes) + "\n";
  out += "Max silent time:     " + minutes(p.max_silent_minutes) + "\n";
  return out;
}

// ---- runner.json -------------------------------------------------------------------

std::string policy_file_problem(const fs::path& file, std::string_view detail) {
  return "작업 허용 범위 파일을 읽을 수 없어 이 기기는 작업을 받지 않습니다: " + file.string() + ": " +
         std::string(detail);
}

namespace {

// Reads a regular file of at most kRunnerFileLimit bytes without waiting on it (a FIFO
// or a device there is refused, not opened for reading); nothing when there is none.
base::Result<std::optional<std::string>> read_small_file(const fs::path& file, base::FileVersion* seen) {
  auto read = base::read_file_bytes(file, kRunnerFileLimit, seen);
  if (read) return std::optional<std::string>(std::move(*read));
  // Absence is a success with no text, which is not the same as an empty file: that one returns an
  // empty string and goes on to the parser.
  if (read.sys_errno() == ENOENT) return std::optional<std::string>();
  if (read.code() == base::FileError::not_regular || read.sys_errno() == EISDIR) return base::fail("not a regular file");
  return read.failure();
}

// A missing file counts as an empty object, so a first update can start from nothing. `seen`, when
// given, receives the version of the file that was read.
base::Result<Json> runner_file_object(const fs::path& file, base::FileVersion* seen) {
  auto read = read_small_file(file, seen);
  if (!read) return base::fail(policy_file_problem(file, read.error()));
  if (!*read) return Json::object();
  auto parsed = base::parse_json_object(**read);
  if (!parsed) return base::fail(policy_file_problem(file, parsed.error()));
  return std::move(*parsed);
}

// Only an absent member gives the defaults. A member that is present but invalid is an error
// naming the file, so a typing mistake does not silently lift the owner's limits.
base::Result<RunnerPolicy> policy_of_object(const fs::path& file, const Json& object) {
  const auto it = object.find(kPolicyMember);
  if (it == object.end()) return RunnerPolicy{};
  auto policy = policy_from_json(*it);
  if (!policy) return base::fail(policy_file_problem(file, policy.error()));
  return policy;
}

}  // namespace

base::Result<Json> read_runner_file(const fs::path& file) { return runner_file_object(file, nullptr); }

// file_ is built from the member folder_, as the parameter has been moved from by then; folder_
// must therefore stay declared before file_.
PolicyStore::PolicyStore(fs::path folder) : folder_(std::move(folder)), file_(folder_ / kRunnerFileName) {}

base::Result<RunnerPolicy> PolicyStore::current() const {
  // A rewrite renames a new file into place, so the inode changes with every write of
  // this program.
  const base::FileVersion now = base::file_version_at(file_);
  std::lock_guard lock(mutex_);
  // A file that was not there, and is not now, holds the defaults; a file seen before
  // and unchanged holds what it held then.
  if (seen_ && *seen_ == now) return cached_;
  base::FileVersion read_version;
  auto object = runner_file_object(file_, &read_version);
  // Errors are cached like policies, so a broken file is not parsed again at each call while its
  // version stays the same.
  cached_ = object ? policy_of_object(file_, *object) : base::Result<RunnerPolicy>(object.failure());
  // What was read is remembered by the version of the descriptor read (the file may have
  // been replaced between the two looks; the next call then reads it again).
  seen_ = read_version.exists ? read_version : (object ? base::FileVersion{} : std::optional<base::FileVersion>());
  return cached_;
}

std::optional<std::string> PolicyStore::problem() const {
  auto policy = current();
  if (policy) return std::nullopt;
  return policy.error();
}

// The lock spans the read, the edit and the write, so two threads using this store cannot
// overwrite each other's change. `edit` runs under that lock and should work only on the object it
// is given. If it fails, nothing is written.
base::Status PolicyStore::update(const std::function<base::Status(Json&)>& edit) {
  std::lock_guard lock(mutex_);
  auto object = runner_file_object(file_, nullptr);
  if (!object) return object.failure();  // never written over
  // Nor is a file whose policy cannot be read: the owner's limits would be lost.
  if (auto policy = policy_of_object(file_, *object); !policy) return policy.failure();
  if (auto edited = edit(*object); !edited) return edited;
  // Done only after the checks and the edit have passed, so a refused change does not leave a new
  // folder behind.
  if (auto made = base::create_dir_all(folder_); !made) return made;
  auto written = base::write_file_atomically(file_, base::to_pretty(*object) + "\n",
                                             base::AtomicWrite{.mode = 0600, .follow_links = true});
  // Cleared whether or not the write succeeded, so current() goes by what is really on disk.
  seen_.reset();  // read again next time
  return written;
}

base::Result<RunnerPolicy> PolicyStore::change(const std::function<base::Status(RunnerPolicy&)>& change) {
  RunnerPolicy changed;
  auto written = update([&](Json& object) -> base::Status {
    auto policy = policy_of_object(file_, object);
    if (!policy) return policy.failure();
    // Copied out of the lambda so that the caller gets the policy as saved; it is returned only
    // once the write has succeeded.
    changed = *policy;
    if (auto s = change(changed); !s) return s;
    // Members this program does not know stay in the policy object.
    Json merged = object.contains(kPolicyMember) ? object[std::string(kPolicyMember)] : Json::object();
    const Json known = policy_json(changed);
    // For example, {"max_jobs": 2, "x": 1} with the limit changed to 3 keeps "x" and gets 3, along
    // with every other known member at its present value.
    for (const auto& [key, value] : known.items()) merged[key] = value;
    object[std::string(kPolicyMember)] = std::move(merged);
    return {};
  });
  if (!written) return written.failure();
  return changed;
}

// The flag sits beside the policy object, not in it. Going through update() keeps the file's other
// members, and also means that pausing fails while the stored policy cannot be read.
base::Status PolicyStore::set_paused(bool paused) {
  return update([paused](Json& object) -> base::Status {
    object["paused"] = paused;
    return {};
  });
}

}  // namespace app_lib::runner
