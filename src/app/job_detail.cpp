/*
 * Gives the page a job's record as readable Korean entries along two paths: job_detail_json()
 * builds one answer from the newest lines, and JobDetailFeed passes on lines as they are written.
 * Both read a line through readable_line(). In the feed, watch() chooses the session and clears
 * the queue, line() adds entries and posts at most one outstanding task, and deliver() empties the
 * queue into a single event; the mutex guards what they share. Apart from this,
 * open_in_file_manager() starts the desktop's launcher and watches it for a limited time.
 */
#include "app/job_detail.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/subprocess.h"
#include "base/text.h"
#include "runner/record_text.h"

namespace app_lib {

namespace {

namespace fs = std::filesystem;

// A line that is not a JSON object gives no entries rather than an error, so one damaged line
// cannot hide the others. When a member name is repeated, the last value counts.
std::vector<runner::ReadableEntry> readable_line(std::string_view line) {
  auto parsed = base::parse_json(line, {.duplicates = base::DuplicateMembers::keep_last});
  if (!parsed || !parsed->is_object()) return {};
  return runner::readable_entries(*parsed, runner::RecordLanguage::korean);
}

// How long the file manager's launcher may take before it is left to end by itself.
constexpr auto kOpenerWait = std::chrono::seconds(10);

#ifdef __APPLE__
constexpr std::string_view kOpener = "open";
#else
constexpr std::string_view kOpener = "xdg-open";
#endif

// Folders are tried in PATH order first; the fixed ones at the end still find the launcher when
// PATH is unset or short.
std::optional<fs::path> find_opener() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    // The piece is added before the check for npos, so the last one, which has no colon after it,
    // is kept: "/a:/b" gives "/a" and then "/b".
    while (true) {
      const auto colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  dirs.insert(dirs.end(), {"/usr/local/bin", "/usr/bin", "/bin"});
  for (const auto& d : dirs) {
    if (d.empty() || d.front() != '/') continue;  // never the current folder
    const fs::path candidate = fs::path(d) / kOpener;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

base::OrderedJson job_detail_json(const runner::JobActivity& job, const base::Result<runner::JobRecords::Lines>& record,
                                  std::size_t count) {
  using Json = base::OrderedJson;
  Json out = Json::object();
  Json job_out = runner::job_json(job);
  const std::vector<std::string> none;
  // With no record the job is still answered: no entries, "more" false, "seq" 0, and the reason in
  // "record_error".
  const std::vector<std::string>& lines = record ? record->lines : none;
  // The record's first entry has the whole prompt (the journal keeps its beginning).
  if (!lines.empty()) {
    // The prompt is replaced only when the first line is a "started" event with a string prompt.
    // Indexing a missing member adds a null to this local object, which is no string, so the
    // prompt from job_json() then stays.
    if (auto first = base::parse_json(lines.front()); first && first->is_object() &&
                                                      first->value("event", std::string()) == "started" &&
                                                      (*first)["prompt"].is_string()) {
      job_out["prompt"] = (*first)["prompt"].get<std::string>();
    }
  }
  out["job"] = std::move(job_out);
  out["ended_by_words"] = runner::is_final_job_status(job.status)
                              ? Json(runner::ended_by_words_ko(job.ended_by.value_or(""), job.status))
                              : Json(nullptr);
  // From the end, whole lines, until `count` entries are taken: a long record is read
  // back only as far as it is shown.
  std::vector<std::vector<runner::ReadableEntry>> taken;
  std::size_t entries = 0;
  std::size_t start = lines.size();
  // Lines are taken whole, so the total may pass `count`. With count 3 and lines giving 2, 2, 0
  // and 2 entries, the last gives 2, the empty one is skipped, the next makes 4, and the loop
  // stops at start 1 with one older line unread.
  while (start > 0 && entries < count) {
    --start;
    auto e = readable_line(lines[start]);
    if (e.empty()) continue;
    entries += e.size();
    taken.push_back(std::move(e));
  }
  std::vector<runner::ReadableEntry> shown;
  shown.reserve(entries);
  // `taken` holds the newest line first; walking it backwards restores the order of writing, while
  // entries within a line keep theirs.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) shown.insert(shown.end(), it->begin(), it->end());
  out["entries"] = runner::readable_json(shown);
  out["more"] = start > 0;
  out["seq"] = record ? record->seq : 0;
  out["record_error"] = record ? Json(nullptr) : Json("이 작업의 기록을 읽지 못했습니다: " + record.error());
  return out;
}

// --- live entries -----------------------------------------------------------------------

JobDetailFeed::JobDetailFeed(std::function<void(std::function<void()>)> post,
                             std::function<void(const base::OrderedJson&)> send)
    : post_(std::move(post)), send_(std::move(send)) {}

// posted_ is left alone: a task posted for the former job still runs, and finds either an empty
// queue or entries of the new one.
void JobDetailFeed::watch(const std::optional<std::string>& session_id) {
  std::lock_guard lock(mutex_);
  watched_ = session_id.value_or("");
  pending_ = base::OrderedJson::array();
  dropped_ = 0;
}

void JobDetailFeed::line(const std::string& session_id, std::uint64_t seq, std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    // Checked before parsing, so lines of jobs nobody is looking at cost only a comparison.
    if (watched_.empty() || session_id != watched_) return;
  }
  // Read outside the lock: the main thread may be taking what waits meanwhile.
  auto entries = readable_line(line);
  if (entries.empty()) return;
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    // watch() may have changed the session during the parsing. deliver() labels the whole queue
    // with watched_, so entries of the former job must not get in.
    if (session_id != watched_) return;
    for (const auto& e : entries) {
      base::OrderedJson item = base::OrderedJson::object();
      item["seq"] = seq;
      item["at"] = e.at;
      item["kind"] = e.kind;
      item["text"] = e.text;
      pending_.push_back(std::move(item));
    }
    // The oldest entries go first: 498 waiting and 4 new ones make 502, so 2 are erased and
    // dropped_ grows by 2.
    if (pending_.size() > kLiveEntriesPending) {
      const std::size_t drop = pending_.size() - kLiveEntriesPending;
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
      dropped_ += drop;
    }
    // Only the call that turns posted_ from false to true posts; lines that follow join the queue
    // of the task already on its way. The posting itself happens after the lock is released,
    // because deliver() takes the same mutex.
    post = !std::exchange(posted_, true);
  }
  if (post) post_([self = shared_from_this()] { self->deliver(); });
}

void JobDetailFeed::deliver() {
  base::OrderedJson event = base::OrderedJson::object();
  {
    std::lock_guard lock(mutex_);
    // Cleared under the same lock that empties the queue, so a line arriving just afterwards posts
    // a new task instead of waiting for one that has already run.
    posted_ = false;
    if (pending_.empty()) return;
    event["session_id"] = watched_;
    event["entries"] = std::exchange(pending_, base::OrderedJson::array());
    event["dropped"] = std::exchange(dropped_, 0);
  }
  // Sent with the mutex free, so the writer thread in line() does not wait for the page.
  send_(event);
}

// --- the folder ---------------------------------------------------------------------------

base::Status open_in_file_manager(const fs::path& folder) {
  std::error_code ec;
  // The error_code overload makes a folder that cannot be examined count as missing instead of
  // throwing.
  if (!folder.is_absolute() || !fs::is_directory(folder, ec)) {
    return base::fail("작업 폴더가 이 기기에 없습니다: " + folder.string());
  }
  const auto opener = find_opener();
  if (!opener) return base::fail("폴더를 열 프로그램이 없습니다: " + std::string(kOpener) + "을(를) 찾지 못했습니다");
  base::Command command;
  command.program = *opener;
  command.args = {folder.string()};  // absolute: never taken for an option
  command.stdin_mode = base::Stdio::null;
  command.stdout_mode = base::Stdio::null;
  command.stderr_mode = base::Stdio::null;
  auto child = base::Subprocess::spawn(command);
  if (!child) return base::fail("폴더를 열지 못했습니다: " + child.error());
  const auto until = std::chrono::steady_clock::now() + kOpenerWait;
  // Polling every 50 ms catches a launcher that fails quickly and reports its status; one still
  // running after kOpenerWait counts as success.
  while (std::chrono::steady_clock::now() < until) {
    auto ended = child->try_wait();
    if (!ended) return base::fail("폴더를 열지 못했습니다: " + ended.error());
    if (*ended) {
      if (!(*ended)->success()) return base::fail("폴더를 열지 못했습니다: " + std::string(kOpener) + " " + (*ended)->to_string());
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A launcher that stays (it runs the file manager itself) is ended with the call; the
  // file manager it started by then has a life of its own.
  return {};
}

}  // namespace app_lib
