/*
 * Holds both ends of the terminal commands that talk to a running instance. The terminal side
 * checks the arguments, sends one request string over the socket and turns the JSON answer into
 * text and an exit code; job commands branch off before that. The instance side maps the request
 * string to a call on the services and answers in JSON. A failure travels as an "error" member,
 * which the terminal side looks for before it prints a result, while a "warning" leaves the exit
 * code at 0.
 */
#include "app/control.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "app/job_commands.h"
#include "app/policy_control.h"
#include "app/problems_watch.h"
#include "app/terminal_text.h"
#include "app_ui/single_instance.h"
#include "base/service_settings.h"
#include "base/text.h"
#include "runner/record_text.h"

namespace app_lib {

namespace {

// How much of an error a table row shows, in characters (`--json` has all of it).
constexpr std::size_t kErrorColumn = 80;

// Puts the text in as a JSON value instead of pasting it between quotes, so a message that
// contains quotes cannot break the answer.
std::string error_answer(std::string_view text) {
  return base::to_compact(base::Json{{"error", std::string(text)}}) + "\n";
}

// One line of a terminal message; what the instance or the user sent is shown with its
// controls escaped.
void print_line(std::FILE* to, std::string_view text) {
  // The line feed is added after the escaping, so it still ends the line.
  std::fputs((base::terminal_safe(text) + "\n").c_str(), to);
}

// The text in one table cell: one line, what could steer the terminal escaped, at most
// `limit` characters of the text (0: all of it), "-" when empty.
std::string cell(std::string_view text, std::size_t limit = 0) {
  std::string shown(text);
  if (limit != 0) shown = base::first_characters(text, limit);
  // Compared before the escaping, which can change the length, so the ellipsis tells only of text
  // lost to the limit: with a limit of 80, a text of 100 characters shows 80 and the ellipsis.
  const bool cut = shown.size() < text.size();
  shown = base::terminal_safe(shown);
  if (cut) shown += "…";
  return shown.empty() ? "-" : shown;
}

}  // namespace

// For status, pause and resume only the first argument counts. `status --now` is therefore still a
// control command, and run_control_command turns it down.
bool is_control_command(const std::vector<std::string>& args) {
  return !args.empty() &&
         (args[0] == "status" || args[0] == "pause" || args[0] == "resume" || is_job_command(args[0]) ||
          is_policy_command(args));
}

// Returns 2 for an unknown argument, 1 for a failed request, an unreadable answer or an error in
// it, kNoInstanceExit when no instance is running, kProblemsExit when a status lists problems, and
// otherwise 0. Job commands return their own code. `args` must not be empty, because at(0) throws
// then.
int run_control_command(const std::vector<std::string>& args, const std::filesystem::path& socket,
                        std::FILE* out, std::FILE* err, const std::filesystem::path& folder) {
  const std::string& name = args.at(0);
  if (is_job_command(name)) return run_job_command(args, folder, socket, out, err);
  bool json = false, wide = false, now = false;
  // Each flag belongs to one command, so `pause --json` ends here before anything is sent.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (name == "status" && args[i] == "--json") {
      json = true;
    } else if (name == "status" && args[i] == "--wide") {
      wide = true;
    } else if (name == "pause" && args[i] == "--now") {
      now = true;
    } else {
      print_line(err, "teskaron " + name + ": unknown argument " + args[i]);
      return 2;
    }
  }
  // The flag travels inside the request name, because answer_control tells the two kinds of pause
  // apart by comparing the whole string.
  auto answer = app_ui::send_control(socket, now ? "pause --now" : name, kControlWait);
  if (!answer) {
    print_line(err, "teskaron: " + answer.error());
    return 1;
  }
  // The outer result is empty when the request failed; an empty inner value means that there was
  // no instance to answer.
  if (!*answer) {
    std::fputs(kNotRunning, err);
    return kNoInstanceExit;
  }
  auto parsed = base::parse_json(**answer);
  if (!parsed || !parsed->is_object()) {
    std::fputs("teskaron: the running instance gave an answer that cannot be read\n", err);
    return 1;
  }
  // An error that is not a string still counts as a failure and is shown as the bare word.
  if (const auto e = parsed->find("error"); e != parsed->end()) {
    print_line(err, "teskaron: " + (e->is_string() ? e->get<std::string>() : std::string("error")));
    return 1;
  }
  if (name == "status") {
    // One moment serves the whole report, so the ages and durations in its parts agree.
    const auto at = std::chrono::system_clock::now();
    // What is wrong comes first.
    const auto problems = parsed->find("problems");
    const std::string first = problems != parsed->end() ? problems_text(*problems, at) : std::string();
    // The JSON keeps its values: the escapes it gets are JSON's own.
    std::fputs((json   ? base::terminal_safe(base::to_pretty(*parsed), base::Layout::lines) + "\n"
                : wide ? first + status_heading(*parsed, at) + status_table(*parsed, at)
                       : first + status_heading(*parsed, at) + narrow_status_table(*parsed, at))
                   .c_str(),
               out);
    // Something is wrong while the instance lists a problem.
    if (const auto p = parsed->find("problems"); p != parsed->end() && p->is_array() && !p->empty()) {
      // The report is already printed by now; the separate code lets a script notice problems
      // without reading the text.
      return kProblemsExit;
    }
  } else if (name == "pause") {
    std::fputs(now ? "Paused: the running jobs are cancelled; no jobs are taken and no gateway connection is held\n"
                     "until `teskaron resume`.\n"
                   : "Paused: no jobs are taken; a running job finishes first, then no gateway connection is held\n"
                     "until `teskaron resume` (`teskaron pause --now` also stops the running job).\n",
               out);
  } else {
    std::fputs("Resumed: jobs are taken again.\n", out);
  }
  // Goes to `err` so that `out` carries just the result.
  if (const auto w = base::string_at(*parsed, {"warning"})) print_line(err, "teskaron: " + *w);
  return 0;
}

// `services` is null until the application has published them, so that check must stay ahead of
// the branches, which all use them.
std::string answer_control(std::string_view name, const std::vector<std::string>& args, Services* services) {
  if (!services) return error_answer("Teskaron is still starting; try again in a moment");
  if (name == "policy") return answer_policy(args, *services);
  if (name == "status" || name == "jobs") {
    auto answer = runner::activity_json(services->activity_snapshot(), name == "status" ? kStatusJobs : 0);
    if (name == "status") {
      answer["version"] = base::kVersion;
      answer["pid"] = static_cast<long long>(::getpid());
      answer["started_at"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 services->started_at().time_since_epoch())
                                 .count();
      answer["port_listening"] = services->http() != nullptr;
      answer["problems"] = base::problems_json(services->problems()->snapshot());
    }
    return base::to_compact(answer) + "\n";
  }
  if (name.starts_with("cancel ")) {
    // "cancel " is seven characters long, so "cancel abc" passes on "abc"; nothing after the space
    // gives an empty id.
    if (auto cancelled = services->cancel_job(std::string(name.substr(7))); !cancelled) {
      return error_answer(cancelled.error());
    }
    return base::to_compact(base::Json{{"cancelled", true}}) + "\n";
  }
  if (name == "pause" || name == "resume" || name == "pause --now") {
    // Both forms of pause give true here and differ only in the second argument of set_paused.
    const bool paused = name != "resume";
    base::Json answer{{"paused", paused}};
    // A failure is reported beside the requested state as a warning, not as an error, so the
    // terminal still prints its usual pause or resume message.
    if (auto kept = services->set_paused(paused, name == "pause --now"); !kept) answer["warning"] = kept.error();
    return base::to_compact(answer) + "\n";
  }
  return error_answer("unknown request: " + std::string(name));
}

// Builds the wide view from the answer's JSON alone. Missing members have a fallback: without
// "paused" the runner is shown as taking jobs, and a missing or empty list gives its fixed text in
// place of a table.
std::string status_table(const base::Json& activity, runner::WallTime now) {
  std::string out;
  const bool is_paused = base::boolean_at(activity, {"paused"}).value_or(false);
  out += is_paused ? kRunnerPaused : kRunnerTaking;
  out += policy_status_lines(activity);

  out += "\n";
  const base::Json* connections = nonempty_array(activity, "connections");
  if (!connections) {
    out += kNoConnections;
  } else {
    std::vector<std::vector<std::string>> rows = {{"CONNECTION", "STATE", "SINCE", "NEXT ATTEMPT", "LAST ERROR"}};
    for (const auto& c : *connections) {
      const auto next = time_of(c, "next_attempt");
      const std::string failing = failing_since_text(c, now);
      // The next attempt loses the first 11 characters of its local time, the length of a
      // year-month-day date and a space. substr throws on a shorter text, so that format must keep
      // at least this length.
      rows.push_back({cell(text_of(c, "label")), cell(text_of(c, "state")),
                      local_time(time_of(c, "since")) + (failing.empty() ? "" : " (" + failing + ")"),
                      next ? local_time(next).substr(11) : "-", cell(text_of(c, "last_error"), kErrorColumn)});
    }
    out += table(rows, character_count);
  }

  out += "\n";
  const base::Json* jobs = nonempty_array(activity, "jobs");
  if (!jobs) {
    out += kNoJobs;
  } else {
    // Values are matched to these headings by position, so a new column has to be added at the
    // same place in the row below.
    std::vector<std::vector<std::string>> rows = {
        {"JOB", "STATUS", "RUNTIME", "STARTED", "DURATION", "FOLDER", "ENDED BY", "PROMPT", "ERROR"}};
    for (const auto& j : *jobs) {
      const auto started = time_of(j, "started_at");
      const auto ended = time_of(j, "ended_at");
      std::string duration = "-";
      // A started job is timed to its end, or to `now` while its status is not final: begun five
      // minutes ago and still running, it shows five minutes. A final job without an end time
      // keeps "-", since its duration would otherwise grow with each call.
      if (started && (ended || !runner::is_final_job_status(text_of(j, "status")))) {
        duration = duration_text(std::chrono::duration_cast<std::chrono::milliseconds>(ended.value_or(now) - *started),
                                 LargestUnit::hours);
      }
      const std::string status = text_of(j, "status");
      // The session id and folder are shown uncut, while the prompt stops at 60 characters and the
      // error at 80. ENDED BY stays "-" until the status is final.
      rows.push_back({cell(text_of(j, "session_id")), cell(status), cell(text_of(j, "runtime_kind")),
                      local_time(started), duration, cell(text_of(j, "cwd")),
                      runner::is_final_job_status(status) ? runner::ended_by_words(text_of(j, "ended_by"), status) : "-",
                      cell(text_of(j, "prompt"), 60), cell(text_of(j, "error"), kErrorColumn)});
    }
    out += table(rows, character_count);
  }
  return out;
}

}  // namespace app_lib
