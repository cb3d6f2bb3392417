// The terminal commands about one job and the narrow status table:
//   teskaron show ID [--json]            the job, its final message and its last entries
//   teskaron logs ID [--follow] [--raw]  the whole record, readable (or as stored)
//   teskaron cancel ID                   cancels a running job (as the window's "중지")
// ID is a session id or a unique prefix of at least 4 characters. `show` and `logs` read
// the stored files themselves (the journal, jobs/), asking the running instance only for
// the live state of its jobs, so they also work when no instance runs.
// Thread contract: plain functions, on the calling thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "runner/activity.h"

namespace app_lib {

// Whether `name` is one of the commands of this file.
bool is_job_command(std::string_view name);

// Runs `args` (the command and its arguments); `folder` is the per-application folder,
// `socket` the instance's. The exit status: 0, 1 (no such job, not running, an answer
// that cannot be read), 2 (usage), 3 (cancel with no instance running).
int run_job_command(const std::vector<std::string>& args, const std::filesystem::path& folder,
                    const std::filesystem::path& socket, std::FILE* out, std::FILE* err);

// The session ids among `ids` that `prefix` names: the one equal to it, else those it
// begins (at least 4 characters, else none).
std::vector<std::string> ids_for_prefix(const std::vector<std::string>& ids, std::string_view prefix);

// `teskaron status` for an 80-column terminal: ids cut to 8 characters, relative times,
// the folder and the prompt cut to what is left of `width` columns.
std::string narrow_status_table(const base::Json& activity, runner::WallTime now, std::size_t width = 80);

// The heading of `teskaron status`: version, pid, uptime and the loopback port's state,
// when the answer has them (else empty).
std::string status_heading(const base::Json& answer, runner::WallTime now);

}  // namespace app_lib
