/*
 * Turns changes in the job and problem models into paced desktop notifications, and keeps their
 * switches in a settings file. Observers registered by watch() compare each new snapshot with what
 * was seen before and queue items for what is new. The thread running loop() takes everything
 * queued, lets merged() form one notification of it and passes that to send_. The queue, the
 * settings and the remembered sessions and problems are shared between these threads under mutex_.
 */
#include "app/notifications.h"

#include <algorithm>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace app_lib {

namespace {

constexpr std::string_view kLogTarget = "app_lib::app_ui";
// How many entries a merged notification lists.
constexpr std::size_t kMergedLines = 5;

std::string runtime_name(const std::string& kind) {
  if (kind == "claude_code") return "Claude Code";
  if (kind == "codex_app") return "Codex";
  return kind;
}

// Empty when the job has no end time, and the caller then leaves the part out. A negative span, as
// after a clock set back, counts as 0. From an hour on the seconds are dropped: 3725 s gives 1
// hour and 2 minutes (3725 / 60 = 62, 62 % 60 = 2).
std::string duration_text(const runner::JobActivity& job) {
  if (!job.ended_at) return {};
  const auto s = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::seconds>(*job.ended_at - job.started_at).count());
  if (s < 60) return std::to_string(s) + "초";
  if (s < 3600) return std::to_string(s / 60) + "분 " + std::to_string(s % 60) + "초";
  return std::to_string(s / 3600) + "시간 " + std::to_string(s / 60 % 60) + "분";
}

// The first line that has something on it, at most 200 characters.
std::string first_line(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty() && (rest.front() == '\n' || rest.front() == '\r' || rest.front() == ' ')) rest.remove_prefix(1);
  return base::first_characters(rest.substr(0, rest.find('\n')), 200);
}

}  // namespace

NotificationSettings read_notification_settings(const std::filesystem::path& folder) {
  NotificationSettings s;
  const auto read = base::read_file_bytes(folder / kSettingsFileName);
  if (!read.ok()) return s;
  auto parsed = base::parse_json_object(*read);
  if (!parsed) return s;
  const auto n = parsed->find("notifications");
  if (n == parsed->end() || !n->is_object()) return s;
  base::FieldReader fields(*n);
  // Read into a copy, so that a member the reader rejects leaves all three switches at their
  // defaults instead of a half-read mixture.
  NotificationSettings wanted = s;
  fields.optional("enabled", wanted.enabled).optional("job_ends", wanted.job_ends).optional("problems", wanted.problems);
  return fields ? wanted : s;
}

base::Status write_notification_settings(const std::filesystem::path& folder, const NotificationSettings& s) {
  // Other members of the file (settings of other parts) stay as they are.
  base::Json file = base::Json::object();
  if (const auto read = base::read_file_bytes(folder / kSettingsFileName); read.ok()) {
    if (auto parsed = base::parse_json_object(*read)) file = std::move(*parsed);
  }
  file["notifications"] = base::Json{{"enabled", s.enabled}, {"job_ends", s.job_ends}, {"problems", s.problems}};
  if (auto made = base::create_dir_all(folder); !made) return made;
  return base::write_file_atomically(folder / kSettingsFileName, base::to_pretty(file) + "\n",
                                     base::AtomicWrite{.mode = 0600, .follow_links = true});
}

base::OrderedJson notification_settings_json(const NotificationSettings& s) {
  return base::OrderedJson{{"enabled", s.enabled}, {"job_ends", s.job_ends}, {"problems", s.problems}};
}

Notifier::Notifier(Send send, OpenJob open_job, OpenAddress open_address, Options options)
    : send_(std::move(send)),
      open_job_(std::move(open_job)),
      open_address_(std::move(open_address)),
      options_(std::move(options)),
      settings_(read_notification_settings(options_.folder)) {}

Notifier::~Notifier() { stop(); }

base::Status Notifier::watch(const std::shared_ptr<runner::ActivityModel>& activity,
                             const std::shared_ptr<base::ProblemList>& problems) {
  activity_ = activity;
  problems_ = problems;
  {
    // What is there already is not news.
    std::lock_guard lock(mutex_);
    // Recorded before the observers are added: a finished job missing from job_status_ would look
    // newly ended at the first change and be told.
    for (const auto& j : activity->snapshot().jobs) {
      job_status_[j.session_id] = j.status;
      if (j.sign_in_code) signing_in_.insert(j.session_id);
    }
    for (const auto& p : problems->snapshot()) problems_told_.emplace(p.code, p.subject);
  }
  // The models may outlive this notifier: their observers hold it only while they run.
  std::weak_ptr<Notifier> self = weak_from_this();
  activity->add_observer([self] {
    if (auto n = self.lock()) n->activity_changed();
  });
  problems->add_observer([self] {
    if (auto n = self.lock()) n->problems_changed();
  });
  // The thread may use a plain `this`: tasks_ is the last member, so it is destroyed first, and
  // its destructor waits for the thread while the other members still exist.
  return tasks_.spawn("notifications", [this] { loop(); });
}

void Notifier::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  tasks_.request_stop();
  // The thread ends at once; what is left is waited for by the group's destructor.
  (void)tasks_.wait(base::TaskGroup::Clock::now() + std::chrono::seconds(2));
}

// Has its effect only when it comes before activity_changed() sees the end of the job, since that
// is where the mark is looked up and removed.
void Notifier::cancelled_by_user(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  user_cancelled_.insert(session_id);
}

void Notifier::paused_by_user() {
  auto activity = activity_.lock();
  if (!activity) return;
  const auto jobs = activity->snapshot().jobs;
  std::lock_guard lock(mutex_);
  for (const auto& j : jobs) {
    // A finished job is left out: marks are removed when an end is seen, so one set after the end
    // would stay behind.
    if (!runner::is_final_job_status(j.status)) user_cancelled_.insert(j.session_id);
  }
}

NotificationSettings Notifier::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

base::Status Notifier::set_settings(const NotificationSettings& settings) {
  {
    std::lock_guard lock(mutex_);
    settings_ = settings;
  }
  // Saved after the switches in memory have changed and with the mutex free. When saving fails,
  // the new switches still hold for this run.
  if (auto kept = write_notification_settings(options_.folder, settings); !kept) {
    return base::fail("알림 설정을 저장하지 못해 다음 실행에는 이어지지 않습니다: " + kept.error());
  }
  return {};
}

// Waking the thread does not shorten the interval: the timed wait in loop() looks only at
// stopping_.
void Notifier::queue(Item item) {
  pending_.push_back(std::move(item));
  wake_.notify_all();
}

void Notifier::activity_changed() {
  auto activity = activity_.lock();
  if (!activity) return;
  const auto jobs = activity->snapshot().jobs;
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  // The switches decide only what is queued. Statuses are recorded even when they are off, so
  // turning them on later does not bring up old ends.
  const bool tell = settings_.enabled && settings_.job_ends;
  for (const auto& j : jobs) {
    // try_emplace leaves a known status untouched, so `seen` still holds the previous one for the
    // next line. A session first seen as "failed" counts as ended now; the same status in the next
    // snapshot does not.
    auto [seen, added] = job_status_.try_emplace(j.session_id, j.status);
    const bool ended_now = runner::is_final_job_status(j.status) && (added || !runner::is_final_job_status(seen->second));
    seen->second = j.status;
    // `tell` stands last so that the session is remembered even with the switches off. The insert
    // succeeds once per sign-in, and the entry goes when the job ends.
    if (j.sign_in_code && !runner::is_final_job_status(j.status) && signing_in_.insert(j.session_id).second && tell) {
      queue(Item{.kind = Item::Kind::sign_in,
                 .title = "Codex 로그인이 필요합니다",
                 .body = "코드 " + *j.sign_in_code + " 로 로그인하면 작업이 이어집니다: " + j.cwd,
                 .session_id = j.session_id,
                 .url = j.sign_in_url.value_or("")});
    }
    if (!ended_now) continue;
    signing_in_.erase(j.session_id);
    // A job the user stopped ends as they asked: nothing to tell.
    if (j.status == "cancelled" && user_cancelled_.erase(j.session_id) > 0) continue;
    // A marked job that ended some other way, for instance succeeded before the cancel took hold,
    // is still told. Its mark goes, so it cannot silence a later end of the same session.
    user_cancelled_.erase(j.session_id);
    if (!tell) continue;
    // This title stays for "succeeded" and for a final status not named below.
    std::string title = "작업이 끝났습니다";
    if (j.status == "failed") title = "작업이 실패했습니다";
    if (j.status == "cancelled") title = "작업이 취소되었습니다";
    if (j.status == runner::kStatusInterrupted) title = "작업이 중단되었습니다";
    std::string body = j.cwd + " · " + runtime_name(j.runtime_kind);
    if (const auto d = duration_text(j); !d.empty()) body += " · " + d;
    if (j.status == "succeeded" && j.final_message) body += "\n" + first_line(*j.final_message);
    if (j.status != "succeeded" && j.error) body += "\n" + first_line(*j.error);
    queue(Item{.kind = Item::Kind::job_end, .title = title, .body = body, .session_id = j.session_id, .url = {}});
  }
  // Forget jobs the model no longer holds.
  for (auto it = job_status_.begin(); it != job_status_.end();) {
    const bool held = std::any_of(jobs.begin(), jobs.end(), [&](const auto& j) { return j.session_id == it->first; });
    // erase returns the following element, which is why the loop header has no increment.
    it = held ? std::next(it) : job_status_.erase(it);
  }
}

void Notifier::problems_changed() {
  auto list = problems_.lock();
  if (!list) return;
  const auto now = list->snapshot();
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  std::set<std::pair<std::string, std::string>> current;
  for (const auto& p : now) {
    current.emplace(p.code, p.subject);
    // Once per streak: a problem still there has been told.
    if (problems_told_.count({p.code, p.subject}) > 0) continue;
    if (settings_.enabled && settings_.problems) {
      queue(Item{.kind = Item::Kind::problem,
                 .title = "Teskaron에 문제가 있습니다",
                 .body = p.message + (p.remedy.empty() ? "" : "\n" + p.remedy),
                 .session_id = {},
                 .url = {}});
    }
  }
  // Replaced rather than extended: a problem that has gone drops out and is told again if it
  // returns. One that appeared while the switch was off is recorded too, so it is not told later
  // in the same streak.
  problems_told_ = std::move(current);
}

app_ui::DesktopNotification Notifier::merged(std::vector<Item> items) const {
  app_ui::DesktopNotification n;
  // A single item keeps its full body and gets a button of its own kind; a sign-in without an
  // address gets no button.
  if (items.size() == 1) {
    Item item = std::move(items.front());
    n.title = item.title;
    n.body = item.body;
    if (item.kind == Item::Kind::sign_in) {
      if (!item.url.empty()) {
        n.actions = {{std::string(kOpenSignInAction), "로그인 열기"}};
        // The callback owns copies of the function and the address instead of `this`, so it does
        // not depend on the notifier still existing when the button is pressed.
        n.on_action = [open = open_address_, url = item.url](const std::string&) {
          if (open) open(url);
        };
      }
      return n;
    }
    n.actions = {{std::string(kShowJobAction), "자세히"}};
    // A problem item has an empty session id, so its button calls open_job_ with "", as the button
    // of a merged notification does.
    n.on_action = [open = open_job_, id = item.session_id](const std::string&) {
      if (open) open(id);
    };
    return n;
  }
  const bool all_jobs =
      std::all_of(items.begin(), items.end(), [](const Item& i) { return i.kind == Item::Kind::job_end; });
  n.title = all_jobs ? "작업 " + std::to_string(items.size()) + "개가 끝났습니다"
                     : "Teskaron 알림 " + std::to_string(items.size()) + "개";
  // Each item is cut to its title and the first line of its body. Seven items give five lines and
  // a last one saying that 2 more exist.
  for (std::size_t i = 0; i < items.size() && i < kMergedLines; ++i) {
    if (!n.body.empty()) n.body += "\n";
    n.body += items[i].title + ": " + first_line(items[i].body);
  }
  if (items.size() > kMergedLines) n.body += "\n외 " + std::to_string(items.size() - kMergedLines) + "개";
  n.actions = {{std::string(kShowJobAction), "자세히"}};
  n.on_action = [open = open_job_](const std::string&) {
    if (open) open("");
  };
  return n;
}

void Notifier::loop() {
  using Steady = std::chrono::steady_clock;
  for (;;) {
    std::vector<Item> items;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      // Items still queued at stop are left unsent.
      if (stopping_) return;
      // At most one every interval: what comes meanwhile waits and is merged.
      if (sent_any_) {
        const auto due = last_sent_ + options_.interval;
        // The predicate ignores new items, so only a stop ends this wait early. With an interval
        // of 10 s and a notification at 0 s, items queued at 3 s and 7 s go out together at 10 s.
        // The first notification of a run skips the wait.
        if (wake_.wait_until(lock, due, [&] { return stopping_; })) return;
      }
      // Taken under the lock but sent after it is released, so observers can go on queuing while
      // send_ runs.
      items.swap(pending_);
      last_sent_ = Steady::now();
      sent_any_ = true;
    }
    if (items.empty()) continue;
    // The items were removed before sending and the interval has begun, so a notification that
    // could not be shown is logged and not tried again.
    if (!send_(merged(std::move(items)))) {
      base::log_info(kLogTarget, "teskaron runner: a desktop notification was not shown");
    }
  }
}

}  // namespace app_lib
