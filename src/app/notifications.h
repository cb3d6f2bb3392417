// What reaches a user who is not looking at the window: desktop notifications of jobs that
// ended (succeeded, failed, or cancelled by anything but the user), of a Codex job waiting
// for its sign-in, and of each new problem, once per streak. Bounded: at most one every
// `interval`; what comes meanwhile is merged into the next one ("작업 3개가 끝났습니다").
// The switches ("알림", and job ends and problems apart) are kept in settings.json in the
// per-application folder.
//
// Thread contract: `watch`, `stop` and the destructor on the owner's thread; the rest from
// any thread. The notifier runs one thread of its own (the pacing), in a task group it
// waits for; `send` and `open_job` are called on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app_ui/shell.h"
#include "base/problems.h"
#include "base/task_group.h"
#include "runner/activity.h"

namespace app_lib {

struct NotificationSettings {
  bool enabled = true;   // "알림"
  bool job_ends = true;  // jobs that ended, and Codex sign-ins
  bool problems = true;

  bool operator==(const NotificationSettings&) const = default;
};

inline constexpr std::string_view kSettingsFileName = "settings.json";

// {"notifications": {"enabled", "job_ends", "problems"}} in settings.json; a missing or
// unreadable file, or member, reads as on.
NotificationSettings read_notification_settings(const std::filesystem::path& folder);
base::Status write_notification_settings(const std::filesystem::path& folder, const NotificationSettings& settings);
base::OrderedJson notification_settings_json(const NotificationSettings& settings);

// The action of a job's notification: opens the window at that job.
inline constexpr std::string_view kShowJobAction = "show_job";
// The action of a Codex sign-in's notification: opens the sign-in address.
inline constexpr std::string_view kOpenSignInAction = "open_sign_in";

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  struct Options {
    std::chrono::milliseconds interval{10000};
    std::filesystem::path folder;  // where settings.json is
  };
  // Shows one notification; false when none can be shown.
  using Send = std::function<bool(app_ui::DesktopNotification)>;
  // Opens the window at the job (the action of a job's notification), or the address.
  using OpenJob = std::function<void(const std::string& session_id)>;
  using OpenAddress = std::function<void(const std::string& url)>;

  Notifier(Send send, OpenJob open_job, OpenAddress open_address, Options options);
  ~Notifier();  // stop()
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Starts the pacing thread and follows the models (what they hold now is not news).
  // The notifier must be owned by a shared_ptr.
  base::Status watch(const std::shared_ptr<runner::ActivityModel>& activity,
                     const std::shared_ptr<base::ProblemList>& problems);
  void stop();

  // The user cancelled this job (its end is not worth telling); pausing counts for every
  // job running at that moment.
  void cancelled_by_user(const std::string& session_id);
  void paused_by_user();

  NotificationSettings settings() const;
  // Takes effect at once; the error says when it could not be kept.
  base::Status set_settings(const NotificationSettings& settings);

  // The models changed (their observers call these).
  void activity_changed();
  void problems_changed();

 private:
  struct Item {
    enum class Kind { job_end, sign_in, problem } kind;
    std::string title;
    std::string body;
    std::string session_id;  // job_end, sign_in
    std::string url;         // sign_in
  };
  void loop();
  void queue(Item item);  // mutex_ held
  app_ui::DesktopNotification merged(std::vector<Item> items) const;

  Send send_;
  OpenJob open_job_;
  OpenAddress open_address_;
  Options options_;
  std::weak_ptr<runner::ActivityModel> activity_;
  std::weak_ptr<base::ProblemList> problems_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  NotificationSettings settings_;
  std::vector<Item> pending_;
  std::chrono::steady_clock::time_point last_sent_{};
  bool sent_any_ = false;
  std::map<std::string, std::string> job_status_;  // session id: last status seen
  std::set<std::string> signing_in_;               // sessions told of their sign-in
  std::set<std::string> user_cancelled_;
  std::set<std::pair<std::string, std::string>> problems_told_;  // (code, subject) of this streak
  base::TaskGroup tasks_{"app_lib::app_ui"};
};

}  // namespace app_lib
