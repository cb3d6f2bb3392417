// The window's detail of one job: its record in readable form (the last entries, more on
// request), its final message, full error and who ended it; the live entries of the job
// whose detail is open, pushed to the page as the record is written; and the opening of a
// job's folder in the file manager.
// Thread contract: job_detail_json and open_in_file_manager are plain functions for any
// thread (the latter blocks briefly: run it on the pool). JobDetailFeed: `watch` on the
// main thread, `line` on the records' writer thread; it sends on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "runner/activity.h"
#include "runner/job_record.h"

namespace app_lib {

// The detail of `job` for the page (the command runner_job_detail):
//   {"job": job_json with its full prompt, "ended_by_words": Korean or null,
//    "entries": [{"at", "kind", "text"}...] the last `count` readable entries (whole
//    lines of the record, so a few more when the last line gives several), "more": older
//    entries exist, "seq": the number of the record's last line (live entries continue
//    after it; 0 when the record is not being written), "record_error": why there is no
//    record (a Korean sentence, ": " and the detail) or null}.
base::OrderedJson job_detail_json(const runner::JobActivity& job, const base::Result<runner::JobRecords::Lines>& record,
                                  std::size_t count);

// How many live entries wait for the main thread at most; older ones are dropped (the page
// is told, and keeps its last entries).
inline constexpr std::size_t kLiveEntriesPending = 500;

// Made with std::make_shared: a task it posts keeps it.
class JobDetailFeed : public std::enable_shared_from_this<JobDetailFeed> {
 public:
  // `post` runs a task on the main thread; `send` hands the page one "job_record" event:
  // {"session_id", "entries": [{"seq", "at", "kind", "text"}...], "dropped": entries left
  // out before these}.
  JobDetailFeed(std::function<void(std::function<void()>)> post, std::function<void(const base::OrderedJson&)> send);

  // The job whose detail is open; nothing: none. What was waiting for another job goes.
  void watch(const std::optional<std::string>& session_id);
  // A line written to a running job's record (the records' line observer).
  void line(const std::string& session_id, std::uint64_t seq, std::string_view line);

 private:
  void deliver();

  std::function<void(std::function<void()>)> post_;
  std::function<void(const base::OrderedJson&)> send_;
  std::mutex mutex_;
  std::string watched_;  // empty: none
  base::OrderedJson pending_ = base::OrderedJson::array();
  std::size_t dropped_ = 0;
  bool posted_ = false;
};

// Shows `folder` in the desktop's file manager (xdg-open; open on macOS). Fails with a
// Korean sentence, ": " and the detail.
base::Status open_in_file_manager(const std::filesystem::path& folder);

}  // namespace app_lib
