// What the terminal commands (`status`, `show`, `logs`, `cancel`, `pause`, `resume`)
// print with: the wait for the running instance, tables padded to their widest cell, the
// width of a text on a terminal, and the times and texts read from the instance's answers.
// Thread contract: plain functions, on the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "runner/activity.h"

namespace app_lib {

// How long a command waits for the running instance's answer.
inline constexpr auto kControlWait = std::chrono::milliseconds(5000);

inline constexpr const char* kNotRunning =
    "teskaron: Teskaron is not running for this user. Start it with `teskaron --headless` or\n"
    "`systemctl --user start teskaron`.\n";

// The terminal width of `text`: wide East Asian characters count two columns, combining
// marks none.
std::size_t display_width(std::string_view text);
// The number of characters (UTF-8 code points) in `text`; a stray continuation byte
// belongs to the character before it.
std::size_t character_count(std::string_view text);

// Rows of cells, each column padded to its widest cell as `width` measures it, two spaces
// apart; the last column is not padded.
using TextWidth = std::size_t (*)(std::string_view);
std::string table(const std::vector<std::vector<std::string>>& rows, TextWidth width = display_width);

// The string member `key` of `object`, "" when there is none.
std::string text_of(const base::Json& object, const char* key);
// The member `key` of `object` as a time (milliseconds since the epoch), if there is one.
std::optional<runner::WallTime> time_of(const base::Json& object, const char* key);
// `t` in local time as `format` (strftime) writes it; "-" for none.
std::string local_time(std::optional<runner::WallTime> t, const char* format = "%Y-%m-%d %H:%M:%S");

// What both forms of `teskaron status` say of the runner and of empty lists.
inline constexpr std::string_view kRunnerPaused = "Runner: paused (`teskaron resume` takes jobs again)\n";
inline constexpr std::string_view kRunnerTaking = "Runner: taking jobs\n";
inline constexpr std::string_view kNoConnections = "No gateway connection (no workspace is connected to this device).\n";
inline constexpr std::string_view kNoJobs = "No jobs yet.\n";

// The array `member` of `object` when it has one with anything in it; else null.
const base::Json* nonempty_array(const base::Json& object, const char* member);

// A duration in its two largest units: "42s", "3m 07s", "2h 05m" and, with `days`, "3d 4h"
// from a day on (otherwise the hours go on counting). Below zero is "0s".
enum class LargestUnit { hours, days };
std::string duration_text(std::chrono::milliseconds d, LargestUnit largest);

}  // namespace app_lib
