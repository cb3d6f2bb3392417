#include "runner/job_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <future>
#include <map>

#include "base/errors.h"
#include "base/log.h"
#include "base/subprocess.h"
#include "base/text.h"

namespace app_lib::runner {

namespace {

constexpr std::string_view kTarget = "app_lib::runner";
constexpr std::string_view kSuffix = ".jsonl";
// How much of a record file a reader takes in at most (a record is bounded at 4 MiB; a
// larger file was not written by this program).
constexpr std::size_t kReadLimit = 16u << 20;

std::int64_t ms_of(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string file_name(std::string_view session_id) { return std::string(session_id) + std::string(kSuffix); }

// Writes all of `data` at the file's end (the descriptor is O_APPEND): one write unless the
// system takes less.
bool append_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Opens a regular file below `dir_fd` for reading without following a link or blocking on
// a FIFO.
base::Result<base::UniqueFd> open_regular(int dir_fd, const std::string& name) {
  base::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::os_error(errno);
  if (!S_ISREG(st.st_mode)) return base::fail("not a regular file");
  return fd;
}

// At most `limit` bytes from the end of the file (the first partial line then dropped).
base::Result<std::string> read_tail_bytes(int fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::os_error(errno);
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::size_t from = size > limit ? size - limit : 0;
  std::string out(size - from, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::os_error(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  if (from > 0) {
    const auto nl = out.find('\n');
    out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
  }
  return out;
}

// The complete lines of `bytes` (a last line without its line break is left out).
std::vector<std::string> split_lines(std::string_view rest) {
  std::vector<std::string> lines;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // torn by a crash, or being written
    if (nl > 0) lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// At most this much goes out in one write of several lines.
constexpr std::size_t kChunkBytes = 64u << 10;

// A buffer of taken lines larger than this is given back to the system once written.
constexpr std::size_t kKeptBuffer = 1u << 20;

// After a batch of this many lines or more the writer lets the next ones gather for a while.
constexpr std::uint64_t kGatherBelow = 16;
constexpr auto kGather = std::chrono::milliseconds(5);

// How long a reader waits for the writer to take its turn.
constexpr auto kReadWait = std::chrono::seconds(5);

}  // namespace

bool is_record_name(std::string_view session_id) {
  return !session_id.empty() && session_id.front() != '.' && session_id.find('/') == std::string_view::npos &&
         base::parse_uuid(session_id).has_value();
}

// --- one record -----------------------------------------------------------------------

// A record's lines on their way to the writer: its producers append to `lines`; the writer
// takes them all at once, leaving an empty buffer (the one it has just written out, so
// that neither side allocates once both have grown).
struct RecordFeed {
  explicit RecordFeed(std::string id) : session_id(std::move(id)) {}
  const std::string session_id;
  std::mutex mutex;
  std::condition_variable room;  // the writer took the lines, or the store stops
  std::string lines;             // complete lines, each with its line break
  bool scheduled = false;        // the writer has an item queued to take them
  bool closed = false;           // the record has ended: nothing more is taken
};

JobRecord::JobRecord(std::shared_ptr<JobRecords> store, std::shared_ptr<RecordFeed> feed)
    : store_(std::move(store)), feed_(std::move(feed)) {}

JobRecord::~JobRecord() { close(); }

const std::string& JobRecord::session_id() const { return feed_->session_id; }

void JobRecord::append(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const auto part : parts) size += part.size();
  RecordFeed& feed = *feed_;
  const auto refused = [&] { return feed.closed || store_->stopping_.load(std::memory_order_acquire); };
  bool schedule = false;
  {
    std::unique_lock lock(feed.mutex);
    // Far ahead of the disk: wait until the writer has taken what is there.
    feed.room.wait(lock, [&] { return feed.lines.empty() || feed.lines.size() + size <= kQueueLimit || refused(); });
    if (refused()) return;
    for (const auto part : parts) feed.lines.append(part);
    if (!feed.scheduled) feed.scheduled = schedule = true;
  }
  if (schedule && !store_->push({.kind = JobRecords::Pending::Kind::lines, .session_id = {}, .feed = feed_, .ids = {}, .done = {}})) {
    std::lock_guard lock(feed.mutex);  // no writer will take them
    feed.lines.clear();
    feed.closed = true;
  }
}

void JobRecord::agent_line(std::string_view line, bool is_json) {
  const std::int64_t at = ms_of(store_->now());
  const RecordLimits& limits = store_->limits_;
  if (line.size() > limits.line) {
    append({base::to_compact(base::Json{{"agent_cut", base::limited_text(line, limits.line_cut)},
                                        {"at", at},
                                        {"bytes", line.size()}}),
            "\n"});
    return;
  }
  if (!is_json) {
    append({base::to_compact(base::Json{{"agent_text", std::string(line)}, {"at", at}}), "\n"});
    return;
  }
  // The line parsed as JSON: it goes in as it came, without a second encoding (nor a
  // string of its own: the common line is one append).
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, at);
  (void)ec;  // an int64 always fits
  append({R"({"agent":)", line, R"(,"at":)", std::string_view(digits, static_cast<std::size_t>(end - digits)), "}\n"});
}

void JobRecord::note(base::Json entry) {
  entry["at"] = ms_of(store_->now());
  append({base::to_compact(entry), "\n"});
}

void JobRecord::close() {
  std::call_once(closed_, [this] {
    {
      std::lock_guard lock(feed_->mutex);
      feed_->closed = true;  // what is there still goes (its item is queued before this one)
    }
    feed_->room.notify_all();
    store_->push({.kind = JobRecords::Pending::Kind::close, .session_id = feed_->session_id, .feed = {}, .ids = {}, .done = {}});
  });
}

// --- the store ------------------------------------------------------------------------

// What the writer thread keeps of each open record.
struct JobRecords::Writing {
  struct File {
    base::UniqueFd fd;
    std::size_t size = 0;
    std::optional<std::size_t> head_end;  // where the kept beginning ends, once full
    std::size_t omitted = 0;              // bytes left out so far
    std::uint64_t seq = 0;                // lines written so far
    bool failed = false;                  // a write failed: nothing more is written
  };
  base::UniqueFd dir;
  std::map<std::string, File> open;
};

std::shared_ptr<JobRecords> JobRecords::start(std::filesystem::path app_folder, RecordLimits limits, WallClock now) {
  std::shared_ptr<JobRecords> store(new JobRecords(app_folder / kJobsFolderName, limits, std::move(now)));
  if (auto started = store->writer_task_.spawn("job records", [s = store.get()] { s->writer(); }); !started) {
    base::log_warn(kTarget, "teskaron runner: job records are not kept: " + started.error());
    std::lock_guard lock(store->mutex_);
    store->stopping_ = true;
  }
  return store;
}

JobRecords::JobRecords(std::filesystem::path folder, RecordLimits limits, WallClock now)
    : folder_(std::move(folder)), limits_(limits), now_(std::move(now)) {}

JobRecords::~JobRecords() { (void)stop(std::chrono::steady_clock::time_point::max()); }

WallTime JobRecords::now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

std::filesystem::path JobRecords::path_of(std::string_view session_id) const { return folder_ / file_name(session_id); }

JobRecordPtr JobRecords::open(const std::string& session_id) {
  if (!is_record_name(session_id)) return nullptr;
  auto feed = std::make_shared<RecordFeed>(session_id);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return nullptr;
    feeds_.add(feed);
  }
  push({.kind = Pending::Kind::open, .session_id = session_id, .feed = {}, .ids = {}, .done = {}});
  return JobRecordPtr(new JobRecord(shared_from_this(), std::move(feed)));
}

void JobRecords::remove(std::vector<std::string> session_ids) {
  push({.kind = Pending::Kind::remove, .session_id = {}, .feed = {}, .ids = std::move(session_ids), .done = {}});
}

bool JobRecords::push(Pending pending) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  queue_.push_back(std::move(pending));
  ++pushed_;
  if (writer_idle_) {  // it sleeps only on an empty queue; else it comes by itself
    writer_idle_ = false;
    wake_.notify_one();
  }
  return true;
}

void JobRecords::set_line_observer(LineObserver observer) {
  std::lock_guard lock(mutex_);
  line_observer_ = std::move(observer);
}

base::Result<JobRecords::Lines> JobRecords::read_lines(const std::string& session_id) {
  if (!is_record_name(session_id)) return base::fail("not a job's session id");
  auto promise = std::make_shared<std::promise<base::Result<Lines>>>();
  auto answer = promise->get_future();
  const bool queued = push({.kind = Pending::Kind::read,
                            .session_id = session_id,
                            .feed = {},
                            .ids = {},
                            .done = [promise](base::Result<Lines> lines) { promise->set_value(std::move(lines)); }});
  if (queued && answer.wait_for(kReadWait) == std::future_status::ready) return answer.get();
  // No writer to ask (stopped, or stuck on a slow disk): the file as it is.
  auto lines = read_record_lines(path_of(session_id));
  if (!lines) return base::fail(lines.error());
  return Lines{std::move(*lines), 0};
}

bool JobRecords::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = pushed_;
  return drained_.wait_for(lock, limit, [&] { return written_ >= target || writer_task_.running() == 0; });
}

bool JobRecords::stop(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<RecordFeed>> feeds;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    feeds = feeds_.take_alive();
  }
  wake_.notify_all();
  drained_.notify_all();
  // A producer waiting for room gives up its line.
  for (const auto& feed : feeds) {
    { std::lock_guard lock(feed->mutex); }
    feed->room.notify_all();
  }
  writer_task_.request_stop();
  return writer_task_.wait(deadline);
}

void JobRecords::writer() {
  Writing w;
  const auto ensure_dir = [&]() -> bool {
    if (w.dir.valid()) return true;
    std::error_code ec;
    std::filesystem::create_directories(folder_.parent_path(), ec);
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
      base::log_warn(kTarget, "teskaron runner: job records " + folder_.string() + ": " + base::errno_text(errno));
      return false;
    }
    base::UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
      base::log_warn(kTarget, "teskaron runner: job records " + folder_.string() + ": " + base::errno_text(errno));
      return false;
    }
    (void)::fchmod(dir.get(), 0700);
    w.dir = std::move(dir);
    return true;
  };

  const auto sweep = [&] {
    struct Entry {
      std::string name;
      std::size_t size;
      std::int64_t mtime_ns;
      bool running;
    };
    std::vector<Entry> entries;
    std::size_t total = 0;
    for (const auto& id : recorded_sessions(folder_)) {
      struct stat st {};
      if (::fstatat(w.dir.get(), file_name(id).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const auto size = static_cast<std::size_t>(st.st_size);
      total += size;
      entries.push_back({file_name(id), size,
                         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                         w.open.contains(id)});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.name < b.name;
    });
    std::size_t count = entries.size();
    for (const auto& e : entries) {
      if (count <= limits_.records && total <= limits_.total) break;
      if (e.running) continue;
      if (::unlinkat(w.dir.get(), e.name.c_str(), 0) == 0) {
        --count;
        total -= e.size;
      }
    }
  };

  // Cuts the middle out of a record that would pass its cap with `incoming` more bytes.
  const auto cut = [&](const std::string& id, Writing::File& f, std::size_t incoming) {
    auto read = read_tail_bytes(f.fd.get(), SIZE_MAX);
    if (!read) return false;
    std::string_view content = *read;
    const std::size_t head_end = std::min(f.head_end.value_or(content.size()), content.size());
    const std::string_view head = content.substr(0, head_end);
    std::string_view rest = content.substr(head_end);
    if (f.omitted > 0) {  // the earlier marker goes; a new one counts everything left out
      const auto nl = rest.find('\n');
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    const std::size_t keep_limit = limits_.tail > limits_.tail_slack + incoming ? limits_.tail - limits_.tail_slack - incoming : 0;
    std::size_t start = 0;
    while (rest.size() - start > keep_limit) {
      const auto nl = rest.find('\n', start);
      start = nl == std::string_view::npos ? rest.size() : nl + 1;
    }
    f.omitted += start;
    const std::string marker =
        base::to_compact(base::Json{{"at", ms_of(now())}, {"bytes", f.omitted}, {"event", "omitted"}}) + "\n";
    std::string out;
    out.reserve(head.size() + marker.size() + rest.size() - start);
    out.append(head).append(marker).append(rest.substr(start));
    const std::string tmp = "." + file_name(id) + ".cut";
    base::UniqueFd t(::openat(w.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!t.valid() || !append_all(t.get(), out) ||
        ::renameat(w.dir.get(), tmp.c_str(), w.dir.get(), file_name(id).c_str()) != 0) {
      (void)::unlinkat(w.dir.get(), tmp.c_str(), 0);
      return false;
    }
    base::UniqueFd reopened(::openat(w.dir.get(), file_name(id).c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!reopened.valid()) return false;
    f.fd = std::move(reopened);
    f.size = out.size();
    f.head_end = head.size();
    return true;
  };

  LineObserver observer;  // the one of the batch being written
  // Writes one line by itself: the one that reaches the end of the kept beginning or the
  // cap (which it cuts first), or that is larger than a write of several lines.
  const auto write_line = [&](const std::string& id, Writing::File& f, std::string_view line) {
    if (!f.head_end && f.size + line.size() > limits_.head) f.head_end = f.size;
    if (f.size + line.size() > limits_.file_cap && !cut(id, f, line.size())) {
      f.failed = true;
      base::log_warn(kTarget, "teskaron runner: the record of job " + id + " could not be cut; it stops here");
      return;
    }
    if (!append_all(f.fd.get(), line)) {
      f.failed = true;
      base::log_warn(kTarget, "teskaron runner: the record of job " + id + ": " + base::errno_text(errno));
      return;
    }
    f.size += line.size();
    ++f.seq;
    if (observer) observer(id, f.seq, line);
  };

  // Writes the lines a record's producers appended (whole lines, each with its line
  // break): those that follow one another go out many to a write, whole lines only, up to
  // kChunkBytes, as long as none of them reaches the end of the kept beginning or the cap
  // (those go one by one). How many lines there were.
  const auto write_lines = [&](const std::string& id, std::string_view bytes) -> std::uint64_t {
    std::uint64_t count = 0;
    const auto it = w.open.find(id);
    Writing::File* f = it == w.open.end() || it->second.failed ? nullptr : &it->second;
    while (!bytes.empty()) {
      const std::size_t bound = f == nullptr ? 0 : f->head_end ? limits_.file_cap : std::min(limits_.head, limits_.file_cap);
      std::size_t end = 0;
      std::size_t lines = 0;
      while (end < bytes.size()) {
        const auto nl = bytes.find('\n', end);
        const std::size_t next = nl == std::string_view::npos ? bytes.size() : nl + 1;
        if (f != nullptr && (f->size + next > bound || next > kChunkBytes)) break;
        end = next;
        ++lines;
      }
      count += lines;
      if (f == nullptr) return count;  // an ended or unopened record takes nothing more
      if (lines == 0) {
        const auto nl = bytes.find('\n');
        const std::size_t next = nl == std::string_view::npos ? bytes.size() : nl + 1;
        write_line(id, *f, bytes.substr(0, next));
        ++count;
        bytes.remove_prefix(next);
      } else {
        const std::string_view chunk = bytes.substr(0, end);
        bytes.remove_prefix(end);
        if (!append_all(f->fd.get(), chunk)) {
          f->failed = true;
          base::log_warn(kTarget, "teskaron runner: the record of job " + id + ": " + base::errno_text(errno));
        } else {
          f->size += chunk.size();
          if (observer) {
            for (std::string_view rest = chunk; !rest.empty();) {
              const auto nl = rest.find('\n');  // each line has its break
              const std::size_t next = nl == std::string_view::npos ? rest.size() : nl + 1;
              observer(id, ++f->seq, rest.substr(0, next));
              rest.remove_prefix(next);
            }
          } else {
            f->seq += lines;
          }
        }
      }
      if (f->failed) f = nullptr;  // the rest is counted, not written
    }
    return count;
  };

  // The lines of a record, taken from its producers: `taken` gets them and the record the
  // buffer `taken` had (empty), so that a producer appends to a buffer that has grown.
  std::string taken;
  const auto take_lines = [&](RecordFeed& feed) -> std::uint64_t {
    {
      std::lock_guard lock(feed.mutex);
      taken.swap(feed.lines);
      feed.scheduled = false;
    }
    feed.room.notify_all();
    const std::uint64_t lines = write_lines(feed.session_id, taken);
    taken.clear();
    // A buffer grown by a burst is not kept for ever.
    if (taken.capacity() > kKeptBuffer) std::string().swap(taken);
    return lines;
  };

  const auto handle = [&](Pending& p) {
    switch (p.kind) {
      case Pending::Kind::open: {
        if (!ensure_dir()) return;
        base::UniqueFd fd(::openat(w.dir.get(), file_name(p.session_id).c_str(),
                                   O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
          base::log_warn(kTarget, "teskaron runner: the record of job " + p.session_id + " cannot be written: " +
                                      (fd.valid() ? std::string("not a regular file") : base::errno_text(errno)));
          return;
        }
        (void)::fchmod(fd.get(), 0600);
        Writing::File f;
        f.fd = std::move(fd);
        w.open[p.session_id] = std::move(f);
        sweep();
        return;
      }
      case Pending::Kind::lines:
        return;  // see the loop below
      case Pending::Kind::close:
        if (w.open.erase(p.session_id) > 0) sweep();
        return;
      case Pending::Kind::remove:
        if (!ensure_dir()) return;
        for (const auto& id : p.ids) {
          if (is_record_name(id) && !w.open.contains(id)) (void)::unlinkat(w.dir.get(), file_name(id).c_str(), 0);
        }
        return;
      case Pending::Kind::read: {
        const auto it = w.open.find(p.session_id);
        if (it == w.open.end() || it->second.failed) {
          auto lines = read_record_lines(path_of(p.session_id));
          if (!lines) return p.done(base::fail(lines.error()));
          return p.done(Lines{std::move(*lines), it == w.open.end() ? 0 : it->second.seq});
        }
        auto bytes = read_tail_bytes(it->second.fd.get(), kReadLimit);
        if (!bytes) return p.done(base::fail(bytes.error()));
        return p.done(Lines{split_lines(*bytes), it->second.seq});
      }
    }
  };

  std::deque<Pending> batch;
  bool batch_was_small = true;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!batch_was_small && !stopping_) {
        // After a busy batch, lines gather for a moment: a flooding agent's lines then go
        // out many to a write, and its reader is not woken up by the writer at each line.
        wake_.wait_for(lock, kGather, [&] { return stopping_.load(); });
      }
      writer_idle_ = true;
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      writer_idle_ = false;
      if (queue_.empty()) return;  // stopping, and everything is written
      batch.swap(queue_);
      observer = line_observer_;
    }
    std::uint64_t lines = 0;
    for (Pending& p : batch) {
      if (p.kind == Pending::Kind::lines) {
        lines += take_lines(*p.feed);
      } else {
        handle(p);
        ++lines;
      }
    }
    batch_was_small = lines < kGatherBelow;
    const std::uint64_t done = batch.size();
    batch.clear();
    {
      std::lock_guard lock(mutex_);
      written_ += done;
    }
    drained_.notify_all();
  }
}

// --- readers --------------------------------------------------------------------------

base::Result<std::vector<std::string>> read_record_lines(const std::filesystem::path& file) {
  auto fd = open_regular(AT_FDCWD, file.string());
  if (!fd) return base::fail(fd.error());
  auto bytes = read_tail_bytes(fd->get(), kReadLimit);
  if (!bytes) return base::fail(bytes.error());
  return split_lines(*bytes);
}

base::Result<std::vector<base::Json>> read_record(const std::filesystem::path& file, std::size_t last) {
  auto lines = read_record_lines(file);
  if (!lines) return base::fail(lines.error());
  std::vector<base::Json> entries;
  std::size_t from = 0;
  if (last != 0 && lines->size() > last) from = lines->size() - last;
  entries.reserve(lines->size() - from);
  for (std::size_t i = from; i < lines->size(); ++i) {
    auto parsed = base::parse_json((*lines)[i], {.duplicates = base::DuplicateMembers::keep_last});
    if (parsed && parsed->is_object()) entries.push_back(std::move(*parsed));
  }
  return entries;
}

std::vector<std::string> recorded_sessions(const std::filesystem::path& jobs_folder) {
  std::vector<std::string> out;
  DIR* dir = ::opendir(jobs_folder.c_str());
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(kSuffix)) continue;
    name.remove_suffix(kSuffix.size());
    if (is_record_name(name)) out.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace app_lib::runner

// --- the runner's trace of one job ---------------------------------------------------------

namespace app_lib::runner {

namespace {

std::string first_line(std::string_view text) {
  const auto nl = text.find('\n');
  return std::string(text.substr(0, nl));
}

}  // namespace

JobTrace::~JobTrace() {
  if (record_) record_->close();
}

agent_sessions::OutputObserver JobTrace::output_observer() const {
  if (!record_) return {};
  return [record = record_](std::string_view line, bool is_json) { record->agent_line(line, is_json); };
}

void JobTrace::started(const RunnerJob& job, const JobActivity& activity) {
  base::log_info(kTarget, "teskaron runner: job " + job.session_id + " started (credential " + activity.label +
                              ", runtime " + job.runtime_kind + ", folder " + job.cwd + ")");
  status_ = activity.status;
  if (!record_) return;
  record_->note(base::Json{{"event", "started"},
                           {"session_id", job.session_id},
                           {"label", activity.label},
                           {"runtime_kind", job.runtime_kind},
                           {"cwd", job.cwd},
                           {"prompt", job.prompt},
                           {"status", activity.status},
                           {"policy", activity.policy}});
}

void JobTrace::follow(const JobActivity& activity, const agent_sessions::LocalAgentRun* run) {
  if (ended_ || !record_) return;
  if (activity.status != status_ && !is_final_job_status(activity.status)) {
    status_ = activity.status;
    record_->note(base::Json{{"event", "status"}, {"status", status_}});
  }
  if (activity.handoff_status != handoff_) {
    const bool first_pending = !handoff_ && activity.handoff_status == "pending";
    handoff_ = activity.handoff_status;
    if (!first_pending && handoff_) {
      base::Json entry{{"event", "handoff"}, {"status", *handoff_}};
      if (run && run->surface_handoff_error) {
        entry["error"] = base::limited_text(*run->surface_handoff_error, kHandoffErrorLimit);
      }
      record_->note(std::move(entry));
    }
  }
}

void JobTrace::ended(const JobActivity& activity, const agent_sessions::LocalAgentRun* run) {
  if (ended_) return;
  follow(activity, run);
  ended_ = true;
  const std::string ended_by = activity.ended_by.value_or("");
  std::string text = "teskaron runner: job " + activity.session_id + " ended: " + activity.status;
  if (!ended_by.empty()) text += " (" + ended_by + ")";
  text += "; credential " + activity.label + ", runtime " + activity.runtime_kind + ", folder " + activity.cwd;
  if (activity.error_code) text += ", error code " + *activity.error_code;
  if (activity.error) text += ", error: " + first_line(*activity.error);
  base::log_info(kTarget, text);
  if (!record_) return;
  if (run && run->final_message) {
    record_->note(base::Json{{"event", "final_message"}, {"text", base::limited_text(*run->final_message, kFinalMessageLimit)}});
  }
  if (activity.error || activity.error_code) {
    base::Json e{{"event", "error"}};
    e["error"] = activity.error ? base::Json(*activity.error) : base::Json(nullptr);
    e["error_code"] = activity.error_code ? base::Json(*activity.error_code) : base::Json(nullptr);
    record_->note(std::move(e));
  }
  base::Json end{{"event", "ended"}, {"status", activity.status}, {"ended_by", ended_by}};
  if (activity.policy_rule) end["policy_rule"] = *activity.policy_rule;
  record_->note(std::move(end));
  record_->close();
}

}  // namespace app_lib::runner
