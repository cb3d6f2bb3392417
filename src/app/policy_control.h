// The terminal's `teskaron policy ...`: it shows or changes the job policy through the
// running instance (over its single-instance socket), or in runner.json itself when no
// instance runs; and the instance's answer to it. Also the policy's line in
// `teskaron status`.
// Thread contract: `answer_policy` runs on the instance's listener thread and reaches the
// services only through their thread-safe calls; the rest are plain functions.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/services.h"
#include "base/json.h"

namespace app_lib {

// Whether the arguments (without the program name) are `teskaron policy ...`.
bool is_policy_command(const std::vector<std::string>& args);

// Runs `teskaron policy ...` (`args` starts with "policy"); a relative PATH is taken from
// `cwd`. Exit status: 0; 2 for a value that does not parse (the accepted forms are
// printed, nothing changes); 1 when the policy cannot be read or written.
int run_policy_command(const std::vector<std::string>& args, const std::filesystem::path& socket,
                       const std::filesystem::path& config_dir, const std::string& cwd, std::FILE* out,
                       std::FILE* err);

// The instance's answer to a policy request with `setting` (empty: show):
// {"policy": {...}}, or {"error": text, "usage": bool}.
std::string answer_policy(const std::vector<std::string>& setting, Services& services);

// The policy's lines in `teskaron status`, for the activity JSON; each at most `width`
// characters when it is not 0 (the words are wrapped).
std::string policy_status_lines(const base::Json& activity, std::size_t width = 0);

}  // namespace app_lib
