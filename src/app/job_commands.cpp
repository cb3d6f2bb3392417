/*
 * Carries out the terminal commands about one job and lays out the narrow status report.
 * run_job_command() parses the arguments, loads the job list from the running instance or, when
 * none runs, from the stored journal and records, resolves the given id to one job and hands it to
 * show(), logs() or cancel(). The job travels as a JSON object, so live and stored jobs take the
 * same path from there on. Record contents are read from the job's file, while a cancellation goes
 * through the socket. The status functions work only on the JSON and the time they are given, and
 * print nothing themselves.
 */
#include "app/job_commands.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "app/policy_control.h"
#include "app/problems_watch.h"
#include "app/terminal_text.h"
#include "app_ui/single_instance.h"
#include "base/text.h"
#include "runner/job_record.h"
#include "runner/record_text.h"

namespace app_lib {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A shorter prefix matches nothing, though an id given in full is accepted at any length.
constexpr std::size_t kMinPrefix = 4;
constexpr std::size_t kShowEntries = 40;
// How often `logs --follow` looks for new lines, and asks whether the job still runs.
constexpr auto kFollowPoll = std::chrono::milliseconds(200);
constexpr auto kFollowAsk = std::chrono::milliseconds(2000);

// One table cell: one line, what could steer the terminal escaped, at most `columns` wide ("…" when cut), "-" when empty.
std::string cell(std::string_view text, std::size_t columns = 0) {
  // The text is flattened and escaped before it is measured, so the width counts what is really
  // printed, escapes included.
  std::string flat = base::terminal_safe(runner::one_line(text, SIZE_MAX / 8));
  if (columns != 0 && display_width(flat) > columns) {
    std::string cut;
    std::size_t width = 0;
    for (std::size_t i = 0; i < flat.size();) {
      std::size_t len = 1;
      const auto c = static_cast<unsigned char>(flat[i]);
      // The lead byte gives the length of the UTF-8 sequence, so a cut never falls inside a
      // character. Other bytes count as one.
      if (c >= 0xF0) len = 4; else if (c >= 0xE0) len = 3; else if (c >= 0xC0) len = 2;
      const std::size_t w = display_width(std::string_view(flat).substr(i, len));
      // The extra 1 keeps a column free for the "…". With 5 columns, "abcdefg" stops after four
      // letters, since 4 + 1 + 1 is more than 5, and becomes "abcd…".
      if (width + w + 1 > columns) break;
      cut.append(flat, i, len);
      width += w;
      i += len;
    }
    flat = cut + "…";
  }
  return flat.empty() ? "-" : flat;
}

// A folder cut from its left, so that its last components show.
std::string folder_cell(std::string_view folder, std::size_t columns) {
  std::string flat = base::terminal_safe(runner::one_line(folder, SIZE_MAX / 8));
  if (display_width(flat) <= columns) return flat.empty() ? "-" : flat;
  std::size_t from = flat.size();
  std::size_t width = 1;  // the "…"
  while (from > 0) {
    // Walks back over UTF-8 continuation bytes (10xxxxxx) to the start of the character that ends
    // at `from`, so whole characters are taken from the right. With 6 columns, "/home/me" becomes
    // "…me/me": one column for the mark and five for the text.
    std::size_t start = from - 1;
    while (start > 0 && (static_cast<unsigned char>(flat[start]) & 0xC0) == 0x80) --start;
    const std::size_t w = display_width(std::string_view(flat).substr(start, from - start));
    if (width + w > columns) break;
    width += w;
    from = start;
  }
  return "…" + flat.substr(from);
}

// How long ago, how long for: days from a day on.
std::string relative_duration(std::chrono::milliseconds d) { return duration_text(d, LargestUnit::days); }

// Shortens the known runtime kinds for the narrow table; any other kind is shown as it is.
std::string short_runtime(std::string_view kind) {
  if (kind == "claude_code") return "claude";
  if (kind == "codex_app") return "codex";
  return std::string(kind);
}

// Who ended a job, in a word or two for the narrow table.
std::string short_reason(std::string_view ended_by) {
  if (ended_by == runner::kEndedByUser) return "user";
  if (ended_by == runner::kEndedByPause) return "pause";
  if (ended_by == runner::kEndedByCredential) return "credential";
  if (ended_by == runner::kEndedByConnection) return "connection";
  if (ended_by == runner::kEndedByProgram) return "stopped";
  if (ended_by == runner::kEndedByLimit) return "limit";
  // An unknown or missing reason gives an empty string, which the table shows as "-".
  return "";
}

// --- what the commands know of the jobs ------------------------------------------------

struct Jobs {
  // Stays false when the jobs come from the stored files, and also when the instance answered
  // without a job list. cancel and `logs --follow` depend on it to know whether the list is live.
  bool instance = false;          // the running instance answered
  std::vector<base::Json> jobs;   // job_json objects, newest first
};

// The running instance's answer to `request`: nothing when none runs; the error text in
// `error` when it cannot be reached or read.
std::optional<base::Json> ask(const fs::path& socket, const std::string& request, std::string& error) {
  // There are two layers to the answer: a failed result means the exchange went wrong, while a
  // successful but empty one means no instance is there. Only the first sets `error`, so callers
  // pass in an empty string and tell the two apart by it.
  auto answer = app_ui::send_control(socket, request, kControlWait);
  if (!answer) {
    error = answer.error();
    return std::nullopt;
  }
  if (!*answer) return std::nullopt;
  auto parsed = base::parse_json(**answer);
  if (!parsed || !parsed->is_object()) {
    error = "the running instance gave an answer that cannot be read";
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Prefers the live list and reads the files only if there is neither a list nor an error. An error
// ends the load with no jobs, so stored data is not passed off as the state of an instance that
// could not be asked.
Jobs load_jobs(const fs::path& folder, const fs::path& socket, std::string& error) {
  Jobs out;
  if (auto answer = ask(socket, "jobs", error)) {
    if (answer->contains("jobs") && (*answer)["jobs"].is_array()) {
      out.instance = true;
      for (auto& j : (*answer)["jobs"]) out.jobs.push_back(std::move(j));
      return out;
    }
    if (answer->contains("error")) error = text_of(*answer, "error");
  }
  if (!error.empty()) return out;
  // No instance: the journal and the records as the last run left them.
  runner::ActivityJournal journal(folder);
  // Collects the ids the journal knows, so that the record folder adds only jobs without a journal
  // entry. Those carry just an id and the status "interrupted", and come last whatever their age.
  std::set<std::string> known;
  for (const auto& job : journal.read_recent(100000)) {
    known.insert(job.session_id);
    // The round trip through text turns the result of job_json into the base::Json that Jobs
    // holds.
    out.jobs.push_back(base::Json::parse(base::to_compact(runner::job_json(job))));
  }
  for (const auto& id : runner::recorded_sessions(folder / runner::kJobsFolderName)) {
    if (!known.contains(id)) out.jobs.push_back(base::Json{{"session_id", id}, {"status", "interrupted"}});
  }
  return out;
}

// The job `prefix` names, or the message that lists the candidates.
std::optional<base::Json> find_job(const Jobs& jobs, std::string_view prefix, std::FILE* err) {
  // `ids` runs parallel to jobs.jobs, one entry for each job in the same order; the list of recent
  // jobs below uses one index for both.
  std::vector<std::string> ids;
  for (const auto& j : jobs.jobs) ids.push_back(text_of(j, "session_id"));
  const auto found = ids_for_prefix(ids, prefix);
  if (found.size() == 1) {
    for (const auto& j : jobs.jobs)
      if (text_of(j, "session_id") == found[0]) return j;
  }
  // Asks for a longer prefix only when nothing matched, because a short id given in full has
  // already been found above.
  if (prefix.size() < kMinPrefix && found.empty()) {
    std::fprintf(err, "teskaron: a job id or a prefix of at least %zu characters, please\n", kMinPrefix);
    return std::nullopt;
  }
  if (found.empty()) {
    std::fprintf(err, "teskaron: no job %s\n", cell(prefix).c_str());
    if (!ids.empty()) {
      std::fputs("Recent jobs:\n", err);
      for (std::size_t i = 0; i < ids.size() && i < 10; ++i) {
        std::fprintf(err, "  %s  %s\n", cell(ids[i]).c_str(), cell(text_of(jobs.jobs[i], "status")).c_str());
      }
    }
    return std::nullopt;
  }
  std::fprintf(err, "teskaron: %s names more than one job:\n", cell(prefix).c_str());
  for (const auto& id : found) std::fprintf(err, "  %s\n", cell(id).c_str());
  return std::nullopt;
}

// A journal line names its job; only a name the store itself would give a record becomes a
// path (an id that is not one reads as no record at all).
fs::path record_path(const fs::path& folder, const std::string& id) {
  // The check keeps an id read from a journal or an answer from adding path components of its own.
  // The empty path then fails to read like a missing record, which show() and logs() both report.
  if (!runner::is_record_name(id)) return {};
  return folder / runner::kJobsFolderName / (id + ".jsonl");
}

// The readable lines of entries, each with its local time.
std::string readable_text(const std::vector<runner::ReadableEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    std::string mark;
    if (e.kind == "tool") mark = "→ ";
    else if (e.kind == "result") mark = "  ← ";
    else if (e.kind == "error") mark = "! ";
    else if (e.kind == "final") mark = "= ";
    else if (e.kind == "status" || e.kind == "ended" || e.kind == "handoff") mark = "• ";
    // An entry without a time gets eight blanks, the width of HH:MM:SS, so that the texts stay
    // aligned.
    const std::string time =
        e.at != 0 ? local_time(runner::WallTime(std::chrono::milliseconds(e.at)), "%H:%M:%S") : "        ";
    std::string text = base::terminal_safe(e.text, base::Layout::lines);
    std::string line = time + "  " + mark;
    for (std::size_t i = 0; i < text.size(); ++i) {
      line.push_back(text[i]);
      // Continuation lines start under the first line's text: 8 columns of time, 2 spaces and the
      // width of the mark. An entry without a mark is therefore continued after 10 spaces.
      if (text[i] == '\n') line += std::string(10 + display_width(mark), ' ');
    }
    out += line + "\n";
  }
  return out;
}

// Puts two spaces before the text and after each line break in it. Escaping with Layout::lines
// keeps the line breaks, which the loop relies on.
std::string indented(std::string_view text) {
  std::string out = "  ";
  for (const char c : base::terminal_safe(text, base::Layout::lines)) {
    out.push_back(c);
    if (c == '\n') out += "  ";
  }
  return out + "\n";
}

// --- the commands ----------------------------------------------------------------------

int show(const base::Json& job, const fs::path& folder, bool json, std::FILE* out) {
  // Merges two sources: the job object gives the state, times and reason, while the record's own
  // prompt and final message replace the job's where it has them. Among several such events the
  // last one wins. A record that cannot be read is not an error here, and the exit status stays 0.
  const std::string id = text_of(job, "session_id");
  auto entries = runner::read_record(record_path(folder, id));
  // Only the contents are moved out. `entries` still tells whether the read succeeded, and that is
  // tested again further down.
  std::vector<base::Json> all = entries ? std::move(*entries) : std::vector<base::Json>{};
  std::string prompt = text_of(job, "prompt");
  std::optional<std::string> final_message;
  if (job.contains("final_message") && job["final_message"].is_string()) final_message = job["final_message"];
  for (const auto& e : all) {
    const std::string event = text_of(e, "event");
    if (event == "started" && e.contains("prompt")) prompt = text_of(e, "prompt");
    if (event == "final_message") final_message = text_of(e, "text");
  }
  if (!final_message) {
    // The journal keeps it when the record has gone.
    for (const auto& j : runner::ActivityJournal(folder).read_recent(100000)) {
      if (j.session_id == id) final_message = j.final_message;
    }
  }
  auto readable = runner::readable_record(all);
  // Drops entries from the front, so the newest 40 remain. This counts readable entries, of which
  // a stored event may not give exactly one.
  if (readable.size() > kShowEntries) readable.erase(readable.begin(), readable.end() - kShowEntries);
  const std::string status = text_of(job, "status");
  const std::string ended_by = text_of(job, "ended_by");
  const bool final = runner::is_final_job_status(status);
  if (json) {
    // Parsed again as OrderedJson so that members can be added to a copy while the job itself
    // stays untouched. `ended_by_words` is null until the status is final.
    base::OrderedJson o = base::OrderedJson::parse(job.dump());
    o["prompt"] = prompt;
    o["final_message"] = final_message ? base::OrderedJson(*final_message) : base::OrderedJson(nullptr);
    o["ended_by_words"] = final ? base::OrderedJson(runner::ended_by_words(ended_by, status)) : base::OrderedJson(nullptr);
    o["entries"] = runner::readable_json(readable);
    std::fputs((base::terminal_safe(base::to_pretty(o), base::Layout::lines) + "\n").c_str(), out);
    return 0;
  }
  const auto started = time_of(job, "started_at");
  const auto ended = time_of(job, "ended_at");
  const auto now = std::chrono::system_clock::now();
  std::string text;
  text += "Job:          " + cell(id) + "\n";
  text += "Status:       " + cell(status) + (final ? " (" + runner::ended_by_words(ended_by, status) + ")" : "") + "\n";
  text += "Runtime:      " + cell(text_of(job, "runtime_kind")) + "\n";
  text += "Folder:       " + cell(text_of(job, "cwd")) + "\n";
  text += "Credential:   " + cell(text_of(job, "label")) + "\n";
  text += "Started:      " + local_time(started) + "\n";
  text += "Ended:        " + local_time(ended) + "\n";
  if (started) {
    // A job without an end time is measured up to now.
    text += "Duration:     " +
            relative_duration(std::chrono::duration_cast<std::chrono::milliseconds>(ended.value_or(now) - *started)) +
            (ended ? "" : " (running)") + "\n";
  }
  if (const std::string handoff = text_of(job, "handoff_status"); !handoff.empty()) text += "Hand-off:     " + cell(handoff) + "\n";
  if (const std::string error = text_of(job, "error"); !error.empty()) {
    const std::string code = text_of(job, "error_code");
    text += "Error:" + (code.empty() ? std::string() : "        " + cell(code)) + "\n" + indented(error);
  }
  text += "Prompt:\n" + indented(prompt);
  if (final_message) text += "Final message:\n" + indented(*final_message);
  if (!entries) {
    text += "No record of this job is kept (" + entries.error() + ").\n";
  } else {
    text += "Last entries of its record (`teskaron logs " + cell(id.substr(0, 8)) + "` for all):\n" + readable_text(readable);
  }
  std::fputs(text.c_str(), out);
  return 0;
}

// `logs`: the whole record, then (following) what comes until the job ends.
int logs(const base::Json& job, const fs::path& folder, const fs::path& socket, bool follow, bool raw,
         std::FILE* out, std::FILE* err) {
  // Prints the record once, then with --follow polls the file for new lines and, less often, asks
  // the instance whether the job still runs. `printed`, `last_line` and `ended` are the state
  // shared with the print lambda: how far the output has got, the line that proves it, and whether
  // the end was seen. Following stops at an "ended" line, at an answer that the job is over, or
  // with status 1 when no live job list can be had.
  const std::string id = text_of(job, "session_id");
  const fs::path file = record_path(folder, id);
  std::size_t printed = 0;    // lines printed
  std::string last_line;      // the last of them
  bool ended = false;
  const auto print = [&](const std::vector<std::string>& lines, std::size_t from) {
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (raw) {
        std::fputs((base::terminal_safe(lines[i], base::Layout::lines) + "\n").c_str(), out);
      } else if (auto parsed = base::parse_json(lines[i], {.duplicates = base::DuplicateMembers::keep_last});
                 parsed && parsed->is_object()) {
        std::fputs(readable_text(runner::readable_entries(*parsed)).c_str(), out);
      }
      // Looks at the stored text and not the parsed entry, so the end is noticed in raw mode too,
      // and in a line that gave no readable output.
      if (lines[i].find(R"("event":"ended")") != std::string::npos) ended = true;
    }
    std::fflush(out);
    // Counts every line of the record, including those skipped as unreadable, because it serves as
    // an index into the next read.
    printed = lines.size();
    if (!lines.empty()) last_line = lines.back();
  };
  auto lines = runner::read_record_lines(file);
  if (!lines) {
    std::fprintf(err, "teskaron: no record of job %s is kept (%s)\n", cell(id).c_str(),
                 base::terminal_safe(lines.error()).c_str());
    return 1;
  }
  print(*lines, 0);
  // The status is the one found when the command started. A job that was final then has nothing
  // left to follow.
  if (!follow || runner::is_final_job_status(text_of(job, "status"))) return 0;
  struct stat seen {};
  (void)::stat(file.c_str(), &seen);
  auto next_ask = std::chrono::steady_clock::now() + kFollowAsk;
  while (!ended) {
    std::this_thread::sleep_for(kFollowPoll);
    struct stat now {};
    // A changed inode shows that the file was replaced by another, which may happen to have the
    // same size; a changed size shows that it grew or was cut in place.
    if (::stat(file.c_str(), &now) == 0 && (now.st_ino != seen.st_ino || now.st_size != seen.st_size)) {
      seen = now;
      auto fresh = runner::read_record_lines(file);
      if (!fresh) continue;
      std::size_t from = fresh->size();
      if (printed <= fresh->size() && (printed == 0 || (*fresh)[printed - 1] == last_line)) {
        from = printed;
      } else {
        // The record was cut meanwhile: go on after the last line printed.
        for (std::size_t i = fresh->size(); i > 0; --i) {
          if ((*fresh)[i - 1] == last_line) {
            from = i;
            break;
          }
        }
      }
      print(*fresh, from);
    }
    // The file is checked every 200 ms but the instance only every 2 seconds, as each question
    // costs a socket exchange and the whole job list.
    if (!ended && std::chrono::steady_clock::now() >= next_ask) {
      next_ask = std::chrono::steady_clock::now() + kFollowAsk;
      std::string error;
      const Jobs jobs = load_jobs(folder, socket, error);
      if (!jobs.instance) {
        std::fputs("teskaron: Teskaron is no longer running; the job did not end in its record\n", err);
        return 1;
      }
      // Stays false when the answer does not list the job, so a job the instance no longer knows
      // counts as ended.
      bool running = false;
      for (const auto& j : jobs.jobs) {
        if (text_of(j, "session_id") == id) running = !runner::is_final_job_status(text_of(j, "status"));
      }
      // Ended without an end in the record: the last lines, then stop.
      if (!running) {
        // Reads once more, since lines may have been written between the last poll and the answer.
        // A record that has become shorter is left alone, because `printed` would not be a valid
        // index into it.
        auto fresh = runner::read_record_lines(file);
        if (fresh && printed <= fresh->size()) print(*fresh, printed);
        break;
      }
    }
  }
  return 0;
}

// Refuses a job that is already over, going by the list just loaded, then sends the full id so
// that the instance has no prefix to resolve. The instance can go away between the two requests,
// which is why the "not running" case with status 3 is handled again here.
int cancel(const base::Json& job, const fs::path& socket, std::FILE* out, std::FILE* err) {
  const std::string id = text_of(job, "session_id");
  const std::string status = text_of(job, "status");
  if (runner::is_final_job_status(status)) {
    std::fprintf(err, "teskaron: job %s is not running (it %s: %s)\n", cell(id).c_str(), cell(status).c_str(),
                 runner::ended_by_words(text_of(job, "ended_by"), status).c_str());
    return 1;
  }
  std::string error;
  const auto answer = ask(socket, "cancel " + id, error);
  if (!answer) {
    if (!error.empty()) {
      std::fprintf(err, "teskaron: %s\n", base::terminal_safe(error).c_str());
      return 1;
    }
    std::fputs(kNotRunning, err);
    return 3;
  }
  // The instance can still turn the request down, for example with an error text in its answer;
  // that gives status 1.
  if (answer->contains("error")) {
    std::fprintf(err, "teskaron: %s\n", cell(text_of(*answer, "error")).c_str());
    return 1;
  }
  std::fprintf(out, "Cancelled job %s: the service is told it was cancelled.\n", cell(id).c_str());
  return 0;
}

}  // namespace

bool is_job_command(std::string_view name) { return name == "show" || name == "logs" || name == "cancel"; }

// An exact match is tried first and is case-sensitive; it wins even if other ids begin with the
// same text. Prefixes ignore ASCII case and repeated ids are returned once. For "abcd1111" and
// "abcd2222", "ABCD1" gives the first, "abcd" gives both and "abc" gives none.
std::vector<std::string> ids_for_prefix(const std::vector<std::string>& ids, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (id == prefix) return {id};
  }
  if (prefix.size() < kMinPrefix) return out;
  const std::string lower = base::ascii_lower(prefix);
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (base::ascii_lower(id).starts_with(lower) && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Each part after the version is added only if the answer holds it, so a missing port state says
// nothing instead of claiming that the port is closed.
std::string status_heading(const base::Json& answer, runner::WallTime now) {
  if (!answer.is_object() || !answer.contains("version")) return {};
  std::string out = "Teskaron " + cell(text_of(answer, "version"));
  if (const auto pid = base::integer_at(answer, {"pid"})) out += " · pid " + std::to_string(*pid);
  if (const auto started = time_of(answer, "started_at")) {
    out += " · up " + relative_duration(std::chrono::duration_cast<std::chrono::milliseconds>(now - *started));
  }
  if (const auto port = base::boolean_at(answer, {"port_listening"})) {
    out += *port ? " · 127.0.0.1:8791 listening" : " · 127.0.0.1:8791 NOT listening";
  }
  return out + "\n";
}

std::string narrow_status_table(const base::Json& activity, runner::WallTime now, std::size_t width) {
  std::string out;
  const bool paused = base::boolean_at(activity, {"paused"}).value_or(false);
  bool busy = false;
  if (const auto jobs = activity.find("jobs"); jobs != activity.end() && jobs->is_array()) {
    // One job whose status is not final is enough to make a paused runner show as "pausing".
    for (const auto& j : *jobs) busy = busy || !runner::is_final_job_status(text_of(j, "status"));
  }
  if (paused && busy) {
    out += "Runner: pausing (the running job finishes first; `teskaron pause --now` stops it)\n";
  } else {
    out += paused ? kRunnerPaused : kRunnerTaking;
  }
  out += policy_status_lines(activity, width);
  const auto ago = [&](std::optional<runner::WallTime> t) {
    if (!t) return std::string("-");
    return relative_duration(std::chrono::duration_cast<std::chrono::milliseconds>(now - *t)) + " ago";
  };

  out += "\n";
  const base::Json* connections = nonempty_array(activity, "connections");
  if (!connections) {
    out += kNoConnections;
  } else {
    std::vector<std::vector<std::string>> rows = {{"CONNECTION", "STATE", "SINCE", "NEXT", "LAST ERROR"}};
    for (const auto& c : *connections) {
      const auto next = time_of(c, "next_attempt");
      std::string in = "-";
      if (next) in = "in " + relative_duration(std::chrono::duration_cast<std::chrono::milliseconds>(*next - now));
      const std::string failing = failing_since_text(c, now);  // "12분째 연결 안 됨"
      // The error text goes in uncut, because its width is known only after the other columns have
      // been measured.
      rows.push_back({cell(text_of(c, "label"), 24), cell(text_of(c, "state")),
                      failing.empty() ? ago(time_of(c, "since")) : failing, in, text_of(c, "last_error")});
    }
    // The last column gets what is left of the width.
    std::size_t used = 0;
    // Adds up the widest cell of each column but the last, plus 2 for the gap between columns.
    for (std::size_t col = 0; col + 1 < rows[0].size(); ++col) {
      std::size_t w = 0;
      for (const auto& r : rows) w = std::max(w, display_width(r[col]));
      used += w + 2;
    }
    // Comparing before subtracting keeps the unsigned result from wrapping. At width 80, 50 used
    // columns leave 30; with 75 used the minimum of 10 applies and the line grows past the width.
    const std::size_t left = width > used + 10 ? width - used : 10;
    for (std::size_t i = 1; i < rows.size(); ++i) rows[i].back() = cell(rows[i].back(), left);
    out += table(rows);
  }

  out += "\n";
  const base::Json* jobs = nonempty_array(activity, "jobs");
  if (!jobs) {
    out += kNoJobs;
    return out;
  }
  std::vector<std::vector<std::string>> rows = {{"JOB", "STATUS", "WHY", "AGENT", "STARTED", "TOOK", "FOLDER", "PROMPT"}};
  std::vector<std::string> folders, prompts;
  for (const auto& j : *jobs) {
    const std::string status = text_of(j, "status");
    const auto started = time_of(j, "started_at");
    const auto ended = time_of(j, "ended_at");
    std::string took = "-";
    // A final job without an end time keeps "-", since counting up to now would show a duration
    // that goes on growing.
    if (started && (ended || !runner::is_final_job_status(status))) {
      took = relative_duration(std::chrono::duration_cast<std::chrono::milliseconds>(ended.value_or(now) - *started));
    }
    const std::string why = short_reason(text_of(j, "ended_by"));
    // The last two cells stay empty until the six columns before them have been measured.
    rows.push_back({cell(text_of(j, "session_id").substr(0, 8)), cell(status), why.empty() ? "-" : why,
                    cell(short_runtime(text_of(j, "runtime_kind"))), ago(started), took, "", ""});
    folders.push_back(text_of(j, "cwd"));
    prompts.push_back(text_of(j, "prompt"));
  }
  std::size_t used = 0;
  for (std::size_t col = 0; col < 6; ++col) {
    std::size_t w = 0;
    for (const auto& r : rows) w = std::max(w, display_width(r[col]));
    used += w + 2;
  }
  // What is left goes to the folder (up to 24 columns, a third) and the prompt.
  const std::size_t left = width > used + 16 ? width - used : 16;
  std::size_t folder_width = 6;
  for (const auto& f : folders) folder_width = std::max(folder_width, display_width(f));
  // With 30 columns left and long folders, the folder gets min(24, 30 / 3) = 10 and the prompt 30
  // - 10 - 2 = 18. At the minimum of 16 the folder gets 6 and the prompt 8.
  folder_width = std::min({folder_width, std::size_t(24), std::max<std::size_t>(6, left / 3)});
  const std::size_t prompt_width = left > folder_width + 2 ? left - folder_width - 2 : 6;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // Row 0 is the header, so job i is in row i + 1.
    rows[i + 1][6] = folder_cell(folders[i], folder_width);
    rows[i + 1][7] = cell(prompts[i], prompt_width);
  }
  out += table(rows);
  return out;
}

int run_job_command(const std::vector<std::string>& args, const fs::path& folder, const fs::path& socket,
                    std::FILE* out, std::FILE* err) {
  // `args` must hold at least the command name, and at() throws otherwise. The name should have
  // passed is_job_command(), because anything other than show or logs ends in cancel below.
  const std::string& name = args.at(0);
  bool json = false, follow = false, raw = false;
  std::optional<std::string> id;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (name == "show" && a == "--json") {
      json = true;
    } else if (name == "logs" && (a == "--follow" || a == "-f")) {
      follow = true;
    } else if (name == "logs" && a == "--raw") {
      // Options are accepted only for the command they belong to. A second id falls through to the
      // usage error, just like an unknown option.
      raw = true;
    } else if (!a.starts_with("-") && !id) {
      id = a;
    } else {
      std::fprintf(err, "teskaron %s: unknown argument %s\n", name.c_str(), cell(a).c_str());
      return 2;
    }
  }
  if (!id) {
    std::fprintf(err, "teskaron %s: which job? teskaron %s ID (a session id or its first characters)\n",
                 name.c_str(), name.c_str());
    return 2;
  }
  std::string error;
  const Jobs jobs = load_jobs(folder, socket, error);
  if (!error.empty()) {
    std::fprintf(err, "teskaron: %s\n", base::terminal_safe(error).c_str());
    return 1;
  }
  // Jobs from the stored files can be shown but not cancelled, so this is settled before the id is
  // looked up, and a wrong id also gives status 3 when nothing runs.
  if (name == "cancel" && !jobs.instance) {
    std::fputs(kNotRunning, err);
    return 3;
  }
  const auto job = find_job(jobs, *id, err);
  if (!job) return 1;
  if (name == "show") return show(*job, folder, json, out);
  if (name == "logs") return logs(*job, folder, socket, follow, raw, out, err);
  return cancel(*job, socket, out, err);
}

}  // namespace app_lib
