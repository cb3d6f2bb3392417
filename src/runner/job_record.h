// Each job's record on the device: jobs/<session id>.jsonl in the per-application folder
// (the folder 0700, the files 0600), one JSON object a line, each write whole lines (one,
// or those of a run that came together, up to 64 KiB). A record holds the agent's own lines (a Claude job's stream events, a Codex
// job's app-server messages) and the program's entries (started, each status change, the
// hand-off, the final message, the error, the end and who ended the job).
//
// Lines, each with "at" (milliseconds since the epoch):
//   {"agent": <the agent's JSON line as it came>, "at": ...}
//   {"agent_text": "<a line that was not JSON>", "at": ...}
//   {"agent_cut": "<the first 64 KiB of a line over 1 MiB>", "at": ..., "bytes": <its size>}
//   {"at": ..., "event": "started" | "status" | "handoff" | "final_message" | "error" |
//    "ended" | "omitted", ...}
//
// Bounds: a record stops growing at 4 MiB; then the first 1 MiB and the latest lines
// (the last 2.5 to 3 MiB) are kept, with one "omitted" entry between them counting the
// bytes left out. The store keeps the last 200 records and 64 MiB in all, removing the
// oldest finished records first; a running job's record is never removed.
//
// Thread contract: one writer thread, owned by the store, does every file operation of
// the records it writes. Producers (a session's reader thread, the runner's worker) append
// whole lines to their record's own buffer, which the writer takes in one swap: a line
// costs its producer one append (no allocation once the buffers have grown, no lock but
// the record's own), and a producer waits only when its record holds more than
// kQueueLimit bytes the writer has not taken yet. The readers at the bottom are plain
// functions for any thread (or another process).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/task_group.h"
#include "base/weak_list.h"
#include "agent_sessions/sessions.h"
#include "runner/activity.h"
#include "runner/job.h"

namespace app_lib::runner {

inline constexpr std::string_view kJobsFolderName = "jobs";

struct RecordLimits {
  std::size_t file_cap = 4u << 20;          // a record's size at most
  std::size_t head = 1u << 20;              // kept from its beginning
  std::size_t tail = 3u << 20;              // kept from its end, at most
  std::size_t tail_slack = 512u << 10;      // what the end gives up at each cut, so that
                                            // a long run is not cut at every line
  std::size_t line = 1u << 20;              // an agent line above this is cut
  std::size_t line_cut = 64u << 10;         // to this much of its text
  std::size_t records = 200;                // records kept in the store
  std::size_t total = 64u << 20;            // bytes kept in the store
};

// The bytes of a record's lines not yet taken by the writer beyond which its producer
// waits for the writer.
inline constexpr std::size_t kQueueLimit = 16u << 20;

class JobRecords;
struct RecordFeed;  // a record's lines on their way to the writer

// One job's record while it runs. Any thread.
class JobRecord {
 public:
  // The agent's line as read from its output; `is_json` when it parsed as JSON (it is
  // then kept as it is, inside the entry).
  void agent_line(std::string_view line, bool is_json);
  // An entry of the program: `entry` gets "at" and becomes one line.
  void note(base::Json entry);
  // The job has ended: the record is written out and may be swept from now on.
  // Idempotent; also done when the last reference goes.
  void close();

  const std::string& session_id() const;

  ~JobRecord();
  JobRecord(const JobRecord&) = delete;
  JobRecord& operator=(const JobRecord&) = delete;

 private:
  friend class JobRecords;
  JobRecord(std::shared_ptr<JobRecords> store, std::shared_ptr<RecordFeed> feed);
  // Appends one line made of `parts` (the last ends it with its line break).
  void append(std::initializer_list<std::string_view> parts);

  std::shared_ptr<JobRecords> store_;
  std::shared_ptr<RecordFeed> feed_;
  std::once_flag closed_;
};

using JobRecordPtr = std::shared_ptr<JobRecord>;

class JobRecords : public std::enable_shared_from_this<JobRecords> {
 public:
  // Records in `app_folder`/jobs; `now` null: the system clock.
  static std::shared_ptr<JobRecords> start(std::filesystem::path app_folder, RecordLimits limits = {},
                                           WallClock now = {});
  ~JobRecords();  // stop() without a deadline
  JobRecords(const JobRecords&) = delete;
  JobRecords& operator=(const JobRecords&) = delete;

  // The record of a job that starts now (a record left by an earlier job of the same id
  // is replaced). Null once the store has stopped.
  JobRecordPtr open(const std::string& session_id);

  // Writes what is queued, then ends the writer; true when it ended by `deadline` (what
  // is still queued then is dropped). Later lines are dropped. Idempotent.
  bool stop(std::chrono::steady_clock::time_point deadline);

  // Removes the records of these jobs (finished jobs the user cleared); a running job's
  // record stays. Runs on the writer, after what is queued.
  void remove(std::vector<std::string> session_ids);

  // Waits until every line queued so far is on disk (tests, benchmarks). False on time-out.
  bool flush(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  // Told of each line written to a running job's record, on the writer thread, after the
  // write: the session, the line's number in that record (1 for its first line, counting
  // on across the cuts of a long record) and the line with its line break. Keep it short:
  // the writer waits for it. Null: nobody is told.
  using LineObserver = std::function<void(const std::string& session_id, std::uint64_t seq, std::string_view line)>;
  void set_line_observer(LineObserver observer);

  // A record as it stands between two writes: its complete lines (as read_record_lines)
  // and the number of the last line written to it while it runs (0 for a record that is
  // not being written), so that lines told to the observer later continue it exactly.
  struct Lines {
    std::vector<std::string> lines;
    std::uint64_t seq = 0;
  };
  // Any thread; waits for the writer (a stopped store reads the file itself). The error
  // when the record cannot be read.
  base::Result<Lines> read_lines(const std::string& session_id);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path path_of(std::string_view session_id) const;
  WallTime now() const;

 private:
  friend class JobRecord;
  struct Pending {
    // `lines`: the record of `feed` has lines for the writer to take.
    enum class Kind { open, lines, close, remove, read } kind;
    std::string session_id;
    std::shared_ptr<RecordFeed> feed;  // lines
    std::vector<std::string> ids;  // remove
    std::function<void(base::Result<Lines>)> done;  // read
  };
  struct Writing;  // the writer thread's own state

  JobRecords(std::filesystem::path folder, RecordLimits limits, WallClock now);
  bool push(Pending pending);  // false once stopping (nothing queued); never waits
  void writer();

  const std::filesystem::path folder_;
  const RecordLimits limits_;
  const WallClock now_;

  std::mutex mutex_;
  std::condition_variable wake_;      // the writer: something queued, or stop
  std::condition_variable drained_;   // flush: written
  std::deque<Pending> queue_;
  base::WeakList<RecordFeed> feeds_;  // to wake their producers at the stop
  std::uint64_t pushed_ = 0;          // items queued so far
  std::uint64_t written_ = 0;         // items the writer has finished
  std::atomic<bool> stopping_ = false;  // written under mutex_; read by producers without it
  bool writer_idle_ = false;          // the writer waits for the queue (to be woken)
  LineObserver line_observer_;
  base::TaskGroup writer_task_{"app_lib::runner"};
};

// What the runner keeps of one job as it goes, beside the gateway's events: the program's
// entries in the job's record (none when `record` is null) and the diagnostic records of
// its start and end (information level). Belongs to the job's worker thread.
class JobTrace {
 public:
  explicit JobTrace(JobRecordPtr record) : record_(std::move(record)) {}
  ~JobTrace();  // closes the record

  // The agent's lines for the session's start; nothing without a record.
  agent_sessions::OutputObserver output_observer() const;

  // The job was taken: its "started" entry and start record.
  void started(const RunnerJob& job, const JobActivity& activity);
  // The job's state now (`run` its run, when known): a status or hand-off that changed
  // is recorded.
  void follow(const JobActivity& activity, const agent_sessions::LocalAgentRun* run = nullptr);
  // The job has ended (`activity` final, with `ended_by`); `run` its last run when it
  // had one. The final message, the error, the "ended" entry and the end record; then
  // the record is closed. Once.
  void ended(const JobActivity& activity, const agent_sessions::LocalAgentRun* run);

  JobTrace(const JobTrace&) = delete;
  JobTrace& operator=(const JobTrace&) = delete;

 private:
  JobRecordPtr record_;
  std::string status_;
  std::optional<std::string> handoff_;
  bool ended_ = false;
};

// Whether `session_id` can name a record file (a UUID in its usual text form, no path
// characters).
bool is_record_name(std::string_view session_id);

// --- readers ---------------------------------------------------------------------------

// The complete lines of a record file (a torn last line is left out): at most the last
// 16 MiB of it. The error when it cannot be read (also when it is no regular file).
base::Result<std::vector<std::string>> read_record_lines(const std::filesystem::path& file);

// The entries of a record file that decode (a torn last line is skipped); `last` keeps
// only the newest ones (0: all). The error when the file cannot be read.
base::Result<std::vector<base::Json>> read_record(const std::filesystem::path& file, std::size_t last = 0);

// The record files of a store folder, by session id.
std::vector<std::string> recorded_sessions(const std::filesystem::path& jobs_folder);

}  // namespace app_lib::runner
