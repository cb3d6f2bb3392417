/*
 * Keeps the activity shown to the user, that is connections, jobs, pause state and policy, in
 * memory, and the jobs also in a file of one JSON object per line that outlasts the process. A job
 * travels as a whole record keyed by its session id: the in-memory model replaces the record,
 * while the journal appends another line and sorts out the newest when it reads. The model changes
 * its state under one mutex and tells its observers after letting go of it. The journal consists
 * of a current file and one older file; appends share a lock that a removal of finished jobs takes
 * alone. What the journal reads back can be put behind the model's live jobs after a start.
 */
#include "runner/activity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "runner/policy.h"

namespace app_lib::runner {

namespace {

// Whole milliseconds; anything finer is cut off, so a time read back through from_ms may be
// slightly earlier than the one written.
std::int64_t to_ms(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

WallTime from_ms(std::int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

// An absent value is written as null, so the key is present either way.
base::OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? base::OrderedJson(*value) : base::OrderedJson(nullptr);
}

base::OrderedJson optional_time(const std::optional<WallTime>& value) {
  return value ? base::OrderedJson(to_ms(*value)) : base::OrderedJson(nullptr);
}

base::OrderedJson connection_json(const ConnectionActivity& c) {
  base::OrderedJson out = base::OrderedJson::object();
  out["label"] = c.label;
  out["state"] = std::string(connection_state_name(c.state));
  out["since"] = to_ms(c.since);
  out["next_attempt"] = optional_time(c.next_attempt);
  out["last_error"] = optional_text(c.last_error);
  out["refused"] = c.refused;
  return out;
}

// Waiting after a failure, or trying again after one.
bool in_failure_streak(const ConnectionActivity& c) {
  return c.state == ConnectionState::retrying || (c.state == ConnectionState::connecting && c.last_error);
}

}  // namespace

std::string_view connection_state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::connecting: return "connecting";
    case ConnectionState::connected: return "connected";
    case ConnectionState::retrying: return "retrying";
    case ConnectionState::ended: return "ended";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets the
  // compiler warn when a new state is added without a name.
  return "ended";
}

// Any other text, an unknown status included, counts as not ended. That decides a lot: such a job
// is not dropped from the model's list, and read_recent reports it as interrupted.
bool is_final_job_status(std::string_view status) {
  return status == "succeeded" || status == "failed" || status == "cancelled" || status == kStatusInterrupted;
}

// The agent's process and the sign-in URL and code of a record are not written here. journal_json
// adds the process for the file; the sign-in values reach neither the file nor activity_json.
base::OrderedJson job_json(const JobActivity& job) {
  base::OrderedJson out = base::OrderedJson::object();
  out["session_id"] = job.session_id;
  out["label"] = job.label;
  out["runtime_kind"] = job.runtime_kind;
  out["cwd"] = job.cwd;
  out["prompt"] = job.prompt;
  out["status"] = job.status;
  out["started_at"] = to_ms(job.started_at);
  out["ended_at"] = optional_time(job.ended_at);
  out["error"] = optional_text(job.error);
  out["error_code"] = optional_text(job.error_code);
  out["handoff_status"] = optional_text(job.handoff_status);
  out["ended_by"] = optional_text(job.ended_by);
  out["final_message"] = optional_text(job.final_message);
  out["policy"] = job.policy;
  out["policy_rule"] = optional_text(job.policy_rule);
  out["outside_policy"] = optional_text(job.outside_policy);
  return out;
}

base::OrderedJson journal_json(const JobActivity& job) {
  base::OrderedJson out = job_json(job);
  if (job.agent) {
    out["agent_pid"] = job.agent->pid;
    out["agent_start"] = job.agent->start;
  }
  return out;
}

// Gives nothing for a value that is not an object, lacks a required field or has an empty session
// id. ActivityJournal::remove_finished relies on the last: an empty id there marks a line that is
// no job's.
std::optional<JobActivity> job_from_json(const base::Json& value) {
  if (!value.is_object()) return std::nullopt;
  JobActivity job;
  std::int64_t started = 0;
  std::optional<std::int64_t> ended;
  std::optional<std::int64_t> agent_pid;
  std::optional<std::string> agent_start;
  base::FieldReader fields(value);
  fields.required("session_id", job.session_id)
      .required("label", job.label)
      .required("runtime_kind", job.runtime_kind)
      .required("cwd", job.cwd)
      .required("prompt", job.prompt)
      .required("status", job.status)
      .required("started_at", started)
      .optional("ended_at", ended)
      .optional("error", job.error)
      .optional("error_code", job.error_code)
      .optional("handoff_status", job.handoff_status)
      .optional("ended_by", job.ended_by)
      .optional("final_message", job.final_message)
      .optional("agent_pid", agent_pid)
      .optional("agent_start", agent_start)
      .optional("policy_rule", job.policy_rule)
      .optional("outside_policy", job.outside_policy);
  if (!fields || job.session_id.empty()) return std::nullopt;
  // Lines written before the policy existed have none.
  if (const auto policy = value.find("policy"); policy != value.end() && policy->is_object()) job.policy = *policy;
  job.started_at = from_ms(started);
  if (ended) job.ended_at = from_ms(*ended);
  // Both halves of the identity are needed, and the range is checked before the cast: with a
  // 32-bit pid_t, 4294967298 would otherwise turn into process 2. Zero and negative numbers mean
  // process groups to kill(), and 1 is init, so none of them may become an agent to end.
  if (agent_pid && agent_start && *agent_pid > 1 && *agent_pid <= std::numeric_limits<pid_t>::max()) {
    job.agent = base::ProcessIdentity{.pid = static_cast<pid_t>(*agent_pid), .start = std::move(*agent_start)};
  }
  return job;
}

// A job_limit of 0 means no limit. Otherwise the first jobs of the snapshot are taken, which are
// the newest because put_job inserts at the front.
base::OrderedJson activity_json(const ActivitySnapshot& snapshot, std::size_t job_limit) {
  base::OrderedJson out = base::OrderedJson::object();
  out["paused"] = snapshot.paused;
  out["policy"] = snapshot.policy;
  out["policy_problem"] = optional_text(snapshot.policy_problem);
  out["connections"] = base::OrderedJson::array();
  for (const auto& c : snapshot.connections) out["connections"].push_back(connection_json(c));
  out["jobs"] = base::OrderedJson::array();
  for (const auto& j : snapshot.jobs) {
    if (job_limit != 0 && out["jobs"].size() >= job_limit) break;
    base::OrderedJson job = job_json(j);
    // The final message can be long and stays out of this view; the journal's lines keep it.
    job.erase("final_message");
    out["jobs"].push_back(std::move(job));
  }
  return out;
}

// --- model ----------------------------------------------------------------------------

ActivityModel::ActivityModel(std::size_t job_limit) : job_limit_(std::max<std::size_t>(job_limit, 1)) {}

// Replaces the single observer held in this slot, whereas add_observer adds to a list and leaves
// this one in place.
void ActivityModel::set_observer(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

ActivitySnapshot ActivityModel::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void ActivityModel::add_observer(Observer observer) {
  std::lock_guard lock(mutex_);
  more_observers_.push_back(std::move(observer));
}

// Call this with mutex_ released. The observers are copied under the lock and called outside it,
// so one of them can call snapshot() without locking the mutex a second time. Calls from several
// threads may overlap, so an observer should read the present state and not count calls.
void ActivityModel::changed() {
  Observer observer;
  std::vector<Observer> more;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
    more = more_observers_;
  }
  if (observer) observer();
  for (const auto& o : more) o();
}

void ActivityModel::set_connection(const ConnectionActivity& connection) {
  {
    std::lock_guard lock(mutex_);
    auto& list = state_.connections;
    // The list is kept sorted by label, so this finds either the entry itself or the place to
    // insert it. With a and c present, b stops at c and goes in before it.
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const ConnectionActivity& c) { return c.label >= connection.label; });
    if (it != list.end() && it->label == connection.label) {
      ConnectionActivity next = connection;
      // During a run of failures, since stays at the moment the trouble began. Retrying since
      // 10:00, then connecting at 10:05, still shows 10:00. The error carried over below also
      // keeps the run going: in_failure_streak recognises a connecting entry only by its
      // last_error, so without it the next failure would start a new since.
      if (in_failure_streak(*it) && (next.state == ConnectionState::connecting || next.state == ConnectionState::retrying)) {
        next.since = it->since;
        // A new attempt still shows why the last one failed.
        if (next.state == ConnectionState::connecting && !next.last_error) {
          next.last_error = it->last_error;
          next.refused = it->refused;
        }
      }
      // Compared after the carry-over, so a repeated report that differs only in its since during
      // a failure run does not wake the observers.
      if (*it == next) return;
      *it = std::move(next);
    } else {
      list.insert(it, connection);
    }
  }
  changed();
}

void ActivityModel::set_paused(bool paused) {
  {
    std::lock_guard lock(mutex_);
    if (state_.paused == paused) return;
    state_.paused = paused;
  }
  changed();
}

void ActivityModel::set_policy(base::Json policy, std::optional<std::string> problem) {
  {
    std::lock_guard lock(mutex_);
    if (state_.policy == policy && state_.policy_problem == problem) return;
    state_.policy = std::move(policy);
    state_.policy_problem = std::move(problem);
  }
  changed();
}

// A known session is replaced where it stands, so the order is that of first arrival, newest
// first, and not of the latest change.
void ActivityModel::put_job(const JobActivity& job) {
  {
    std::lock_guard lock(mutex_);
    auto& jobs = state_.jobs;
    auto it = std::find_if(jobs.begin(), jobs.end(),
                           [&](const JobActivity& j) { return j.session_id == job.session_id; });
    if (it != jobs.end()) {
      if (*it == job) return;
      *it = job;
    } else {
      jobs.insert(jobs.begin(), job);
      // The oldest finished job goes first; running jobs are never dropped.
      while (jobs.size() > job_limit_) {
        auto old = std::find_if(jobs.rbegin(), jobs.rend(),
                                [](const JobActivity& j) { return is_final_job_status(j.status); });
        // With only running jobs left, the list stays longer than the limit until a later insert
        // finds a finished one.
        if (old == jobs.rend()) break;
        // A reverse iterator's base() points one element behind the one it refers to. In [a, b, c]
        // with old at b, old.base() is c and std::next(old).base() is b, the one to erase.
        jobs.erase(std::next(old).base());
      }
    }
  }
  changed();
}

// An empty why clears the mark. A finished job keeps the mark it ended with.
void ActivityModel::mark_outside_policy(const std::string& session_id, std::optional<std::string> why) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(state_.jobs.begin(), state_.jobs.end(),
                           [&](const JobActivity& j) { return j.session_id == session_id; });
    if (it == state_.jobs.end() || is_final_job_status(it->status) || it->outside_policy == why) return;
    it->outside_policy = std::move(why);
  }
  changed();
}

// Expects the newest first, as read_recent returns them, since they go behind the live jobs and
// the oldest are cut off at the limit. With a limit of 50 and 3 live jobs, at most 47 are added. A
// session already present keeps its live record, which is newer than the journal's.
void ActivityModel::add_past_jobs(std::vector<JobActivity> past) {
  {
    std::lock_guard lock(mutex_);
    for (auto& j : past) {
      if (state_.jobs.size() >= job_limit_) break;
      const bool known = std::any_of(state_.jobs.begin(), state_.jobs.end(),
                                     [&](const JobActivity& k) { return k.session_id == j.session_id; });
      if (!known) state_.jobs.push_back(std::move(j));
    }
  }
  changed();
}

std::vector<std::string> ActivityModel::remove_finished() {
  std::vector<std::string> removed;
  {
    std::lock_guard lock(mutex_);
    auto& jobs = state_.jobs;
    for (const auto& j : jobs)
      if (is_final_job_status(j.status)) removed.push_back(j.session_id);
    std::erase_if(jobs, [](const JobActivity& j) { return is_final_job_status(j.status); });
  }
  if (!removed.empty()) changed();
  return removed;
}

// --- journal --------------------------------------------------------------------------

ActivityJournal::ActivityJournal(std::filesystem::path folder, std::size_t rotate_at)
    : folder_(std::move(folder)), rotate_at_(rotate_at) {}

base::Status ActivityJournal::append(const JobActivity& job) const {
  // Shared among appenders, but held off while remove_finished works: a line appended between its
  // read and its replacement of the file would be lost.
  std::shared_lock files(files_);
  std::string line = base::to_compact(journal_json(job)) + "\n";
  const std::string file = path().string();
  // Never waits for what is not a regular file there (a FIFO would block the open).
  const auto fd_or = base::open_regular_file(file, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!fd_or) return base::fail("activity journal " + file + ": " + fd_or.error());
  const int fd = *fd_or;
  // A last line without its line break (an earlier run killed, or a disk full, in the
  // middle of a write) is ended first, so that this record is a line of its own and not
  // glued to it. Only such a tail is looked at, once: the lines this process appends are
  // whole unless a write of its own fell short, and a look while another appender's line
  // is half in would take that line for torn.
  if (tail_unchecked_.load(std::memory_order_acquire)) {
    const std::lock_guard lock(tail_mutex_);
    // Looked at again under the mutex, since another appender may have done the check while this
    // one waited.
    if (tail_unchecked_.load(std::memory_order_relaxed)) {
      struct stat before {};
      if (::fstat(fd, &before) == 0 && before.st_size > 0) {
        char last = '\n';
        ssize_t got;
        do {
          got = ::pread(fd, &last, 1, before.st_size - 1);
        } while (got < 0 && errno == EINTR);
        // A torn tail such as {"session_id":"a thus becomes a line of its own, which read_all
        // fails to parse and skips, while the new record after it stays readable.
        if (got == 1 && last != '\n') line.insert(line.begin(), '\n');
      }
      tail_unchecked_.store(false, std::memory_order_release);
    }
  }
  // One write of the whole line: concurrent appenders never interleave within a line.
  ssize_t written;
  do {
    // An interrupted write that returns -1 has written nothing, so repeating it cannot double the
    // line.
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  // A short write sets no errno, so it is reported as a full disk.
  const int write_error = written < 0 ? errno : (static_cast<std::size_t>(written) != line.size() ? ENOSPC : 0);
  // What fell short may have left part of the line behind.
  if (write_error != 0) tail_unchecked_.store(true, std::memory_order_release);
  // Only a job's end is forced to disk. After a power cut a running job may be found in an earlier
  // state.
  if (write_error == 0 && is_final_job_status(job.status)) (void)::fsync(fd);
  struct stat opened {};
  const bool have_size = ::fstat(fd, &opened) == 0;
  ::close(fd);
  if (write_error != 0) return base::fail("activity journal " + file + ": " + base::errno_text(write_error));

  // One thread turns the file over at a time; the others go on without waiting, as their lines are
  // already written.
  if (have_size && static_cast<std::size_t>(opened.st_size) >= rotate_at_ && !rotating_.test_and_set()) {
    // Only the file this appender wrote is turned over; another appender may have done
    // so already, and its fresh file stays.
    struct stat current {};
    if (::stat(file.c_str(), &current) == 0 && current.st_ino == opened.st_ino && current.st_dev == opened.st_dev) {
      // The rename replaces the earlier old file, so the history is bounded to two files. An
      // appender that opened the file before the rename still writes into it under its old name,
      // where read_all looks too.
      if (::rename(file.c_str(), old_path().c_str()) != 0) {
        const int e = errno;
        rotating_.clear();
        // The record itself has been written by now; only the turnover failed.
        return base::fail("activity journal " + file + ": " + base::errno_text(e));
      }
    }
    rotating_.clear();
  }
  return {};
}

std::vector<JobActivity> ActivityJournal::read_all() const {
  // Each session's last line wins; the order is that of each session's first line.
  std::map<std::string, std::size_t> index;
  std::vector<JobActivity> jobs;
  // The old file comes first so that lines of the current one override it. Lines for a, b and then
  // a again give a in its latest state, followed by b.
  for (const auto& file : {old_path(), path()}) {
    const auto read = base::read_file_bytes(file);
    if (!read.ok()) continue;
    std::string_view rest = *read;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      // A last line without its line break was torn by a crash.
      if (end == std::string_view::npos) break;
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      auto parsed = base::parse_json(line);
      if (!parsed) continue;
      auto job = job_from_json(*parsed);
      if (!job) continue;
      if (auto it = index.find(job->session_id); it != index.end()) {
        jobs[it->second] = std::move(*job);
      } else {
        index.emplace(job->session_id, jobs.size());
        jobs.push_back(std::move(*job));
      }
    }
  }
  return jobs;
}

// These are jobs still running or left behind by a run that died; the journal alone cannot tell
// which.
std::vector<JobActivity> ActivityJournal::read_unended() const {
  std::vector<JobActivity> jobs = read_all();
  std::erase_if(jobs, [](const JobActivity& j) { return is_final_job_status(j.status); });
  return jobs;
}

// Call this before the process starts jobs of its own: they are unended in the journal as well,
// and their agents would match. The recorded start tells an agent from a later process that got
// the same pid. Only jobs whose agent was ended are returned.
std::vector<JobActivity> end_leftover_agents(const ActivityJournal& journal) {
  std::vector<JobActivity> ended;
  for (auto& job : journal.read_unended()) {
    if (job.agent && base::kill_process_if_same(*job.agent)) ended.push_back(std::move(job));
  }
  return ended;
}

std::vector<JobActivity> ActivityJournal::read_recent(std::size_t limit) const {
  std::vector<JobActivity> jobs = read_all();
  std::vector<JobActivity> recent;
  for (auto it = jobs.rbegin(); it != jobs.rend() && recent.size() < limit; ++it) {
    // Changed in the returned copy only; the file keeps the last status written.
    if (!is_final_job_status(it->status)) it->status = std::string(kStatusInterrupted);
    recent.push_back(std::move(*it));
  }
  return recent;
}

base::Result<std::vector<std::string>> ActivityJournal::remove_finished(const std::vector<std::string>& running,
                                                                        WallTime started_before) const {
  std::unique_lock files(files_);
  struct Line {
    std::string_view text;
    std::string session_id;  // empty: not a job's line (kept as it is)
  };
  std::vector<std::string> contents;  // old file, current file
  std::vector<std::vector<Line>> lines;
  std::map<std::string, JobActivity> last;  // each job's last state
  for (const auto& file : {old_path(), path()}) {
    auto read = base::read_file_bytes(file);
    // A file that cannot be read counts as empty. No line of it is dropped, so the loop at the end
    // does not write over it.
    contents.push_back(read.ok() ? std::move(*read) : std::string());
    lines.emplace_back();
    std::string_view rest = contents.back();
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      if (end == std::string_view::npos) break;  // a torn last line goes
      Line line{rest.substr(0, end + 1), {}};
      rest.remove_prefix(end + 1);
      if (auto parsed = base::parse_json(line.text)) {
        if (auto job = job_from_json(*parsed)) {
          line.session_id = job->session_id;
          // Taken over both files before anything is decided, because a job may have its running
          // lines in the old file and its end in the current one; then all of them go.
          last[job->session_id] = std::move(*job);
        }
      }
      lines.back().push_back(std::move(line));
    }
  }
  const std::set<std::string> keep_running(running.begin(), running.end());
  std::set<std::string> gone;
  for (const auto& [id, job] : last) {
    // An unended job goes too if the caller does not list it as running and it began before
    // started_before, which makes it a leftover. A later start is kept, as the job may have begun
    // after the list was made.
    if (is_final_job_status(job.status) || (!keep_running.contains(id) && job.started_at < started_before)) {
      gone.insert(id);
    }
  }
  if (gone.empty()) return std::vector<std::string>{};
  const std::filesystem::path files_of[] = {old_path(), path()};
  // The old file is rewritten first. Should the second write fail, the current file still holds
  // each job's latest lines; the other way round, a finished job could come back in an earlier,
  // unended state from the old file.
  for (std::size_t i = 0; i < 2; ++i) {
    std::string kept;
    bool changed = false;
    for (const auto& line : lines[i]) {
      if (!line.session_id.empty() && gone.contains(line.session_id)) {
        changed = true;
        continue;
      }
      kept.append(line.text);
    }
    // A file that loses no job's line is left untouched, a torn last line included.
    if (!changed) continue;
    if (auto written = base::write_file_atomically(files_of[i], kept, base::AtomicWrite{.mode = 0600, .follow_links = true});
        !written) {
      return base::fail("activity journal " + files_of[i].string() + ": " + written.error());
    }
  }
  return std::vector<std::string>(gone.begin(), gone.end());
}

// --- pause switch -----------------------------------------------------------------------

bool read_paused(const std::filesystem::path& folder) {
  const auto object = read_runner_file(folder / kPauseFileName);
  // Without a readable file the runner counts as not paused.
  if (!object) return false;
  bool paused = false;
  // The left side runs first and fills in paused, so the right side sees the value read. A missing
  // member leaves it false.
  return base::FieldReader(*object).optional("paused", paused).ok() && paused;
}

base::Status write_paused(const std::filesystem::path& folder, bool paused) {
  // The file's other members (the job policy) stay; a file that cannot be read is not
  // written over.
  return PolicyStore(folder).set_paused(paused);
}

}  // namespace app_lib::runner
