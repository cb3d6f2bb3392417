// A job's record in readable form, for `teskaron logs`/`show` and the window's job detail:
// the agent's messages as text, each tool call as one line with the tool's name and its
// input cut to one line, tool results cut to three lines, the status changes, the
// hand-off, the final message, the error and the end with who ended the job. And the
// words for who ended a job. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace app_lib::runner {

// Who or what ended a job (JobActivity::ended_by, the "ended" entry of its record).
inline constexpr std::string_view kEndedByAgent = "agent";                // it finished or failed
inline constexpr std::string_view kEndedByUser = "user";                  // the window's "중지", `teskaron cancel`
inline constexpr std::string_view kEndedByPause = "pause";                // "지금 중지", `teskaron pause --now`
inline constexpr std::string_view kEndedByCredential = "credential_removed";
inline constexpr std::string_view kEndedByConnection = "connection_lost";  // the connection to the service broke
inline constexpr std::string_view kEndedByProgram = "program_stopped";    // Teskaron was stopped
inline constexpr std::string_view kEndedByLimit = "limit";             // a time limit of the job policy
inline constexpr std::string_view kEndedByPolicy = "policy";           // the job policy refused it

// The error the gateway hears for a job that was running when the program stopped.
inline constexpr std::string_view kProgramStoppedError = "기기에서 Teskaron이 종료되어 작업을 중지했습니다.";

// The program's own words in the readable entries: English for the terminal, Korean for the
// window (the agent's text is the agent's).
enum class RecordLanguage { english, korean };

// In words: English for the terminal, Korean for the window. `status` tells a finished
// from a failed agent.
std::string ended_by_words(std::string_view ended_by, std::string_view status,
                           RecordLanguage language = RecordLanguage::english);
std::string ended_by_words_ko(std::string_view ended_by, std::string_view status);

// One readable entry.
struct ReadableEntry {
  std::int64_t at = 0;  // milliseconds since the epoch; 0 when unknown
  // "message" (the agent's text), "tool" (a call), "result" (a tool's result), "status",
  // "handoff", "final" (the final message), "error", "ended", "omitted", "note" (the rest).
  std::string kind;
  std::string text;  // may hold line breaks ("message", "final", "error", "result")

  bool operator==(const ReadableEntry&) const = default;
};

// The readable entries of one record entry; none for what is not worth showing (an
// agent's deltas, its bookkeeping).
std::vector<ReadableEntry> readable_entries(const base::Json& entry, RecordLanguage language = RecordLanguage::english);

// The readable entries of a record, in order.
std::vector<ReadableEntry> readable_record(const std::vector<base::Json>& entries,
                                           RecordLanguage language = RecordLanguage::english);

// The JSON of readable entries for the window: [{"at", "kind", "text"}...].
base::OrderedJson readable_json(const std::vector<ReadableEntry>& entries);

// `text` on one line (line breaks as spaces), at most `characters` characters with "…"
// when cut.
std::string one_line(std::string_view text, std::size_t characters);

}  // namespace app_lib::runner
