// The terminal commands that talk to the running instance over its single-instance
// socket: `teskaron status [--json]`, `teskaron pause` and `teskaron resume`, and the
// instance's answers to them.
// Thread contract: `answer_control` runs on the instance's listener thread and reaches
// the services only through their thread-safe calls; the rest are plain functions.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"
#include "base/json.h"
#include "runner/activity.h"

namespace app_lib {

// The exit status of a terminal command when no instance runs for this user.
inline constexpr int kNoInstanceExit = 3;
// How many jobs `teskaron status` shows.
inline constexpr std::size_t kStatusJobs = 20;

// Whether the arguments (without the program name) are a terminal command.
bool is_control_command(const std::vector<std::string>& args);

// Runs the terminal command `args` against the instance listening on `socket`, printing
// to `out` and `err`; the exit status (0, 2 for a usage error, kNoInstanceExit, 1).
// `folder` is the per-application folder, which `show` and `logs` read.
int run_control_command(const std::vector<std::string>& args, const std::filesystem::path& socket,
                        std::FILE* out, std::FILE* err, const std::filesystem::path& folder = {});

// The running instance's answer (JSON text) to the control request `name`; `services`
// null: the instance is still starting.
std::string answer_control(std::string_view name, const std::vector<std::string>& args, Services* services);

// The aligned table `teskaron status` prints for the activity JSON, with local times.
std::string status_table(const base::Json& activity, runner::WallTime now);

}  // namespace app_lib
