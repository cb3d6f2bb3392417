#include "app/application.h"

#include <utility>

#include "app/control.h"
#include "agent_sessions/handoff.h"
#include "app_ui/tray.h"
#include "base/log.h"
#include "enable/enable.h"
#include "runner/record_text.h"

namespace app_lib {

namespace {

constexpr std::string_view kNotReady = "앱이 아직 준비되지 않았습니다";
// How many jobs the window's activity section shows.
constexpr std::size_t kPageJobs = 50;

// The activity as the page shows it: the runner's, and whether Claude Desktop is on this
// machine (a hand-off is only worth a line where it is, or where one was attempted).
base::OrderedJson page_activity(const runner::ActivitySnapshot& snapshot) {
  auto out = runner::activity_json(snapshot, kPageJobs);
  for (auto& job : out["jobs"]) {
    const std::string status = job.value("status", std::string());
    job["ended_by_words"] = runner::is_final_job_status(status)
                                ? base::OrderedJson(runner::ended_by_words_ko(
                                      job["ended_by"].is_string() ? job["ended_by"].get<std::string>() : "", status))
                                : base::OrderedJson(nullptr);
  }
  const auto desktop = agent_sessions::claude_desktop_dir(agent_sessions::AgentEnvironment::from_process());
  std::error_code ec;
  out["claude_desktop"] = desktop && std::filesystem::is_directory(*desktop, ec);
  return out;
}

// The page hears of each change of the runner's activity; changes that come close together
// make one event, built on the main thread from the state of that moment.
// What the window's activity section shows: the runner's activity and the problems.
// ... with the current problems.
base::OrderedJson page_activity(const runner::ActivityModel& activity, const base::ProblemList& problems) {
  auto out = page_activity(activity.snapshot());
  out["problems"] = base::problems_json(problems.snapshot());
  return out;
}

void push_activity_to_page(app_ui::Shell& shell, const std::shared_ptr<runner::ActivityModel>& activity,
                           const std::shared_ptr<base::ProblemList>& problems) {
  auto pending = std::make_shared<std::atomic<bool>>(false);
  app_ui::Shell* s = &shell;
  std::weak_ptr<runner::ActivityModel> weak = activity;
  std::weak_ptr<base::ProblemList> weak_problems = problems;
  auto changed = [s, pending, weak, weak_problems] {
    if (pending->exchange(true)) return;
    s->post([s, pending, weak, weak_problems] {
      pending->store(false);
      auto model = weak.lock();
      auto list = weak_problems.lock();
      if (model && list) s->send_page_event("activity", page_activity(*model, *list));
    });
  };
  activity->set_observer(changed);
  problems->add_observer(changed);
}

}  // namespace

std::vector<std::string> links_in(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (const auto& a : args)
    if (a.starts_with("teskaron:")) links.push_back(a);
  return links;
}

Application::Application(app_ui::Shell& shell, AppOptions options)
    : shell_(shell), options_(std::move(options)) {}

Application::~Application() {
  if (notifier_) notifier_->stop();
  if (services_) services_->stop();
}

base::Result<int> Application::run(int stop_fd, std::function<void()> on_stop) {
  app_ui::ShellHandlers handlers;
  handlers.setup = [this] { return setup(); };
  handlers.invoke_command = [this](const std::string& name, const std::string& args, app_ui::CommandReply reply) {
    invoke(name, args, std::move(reply));
  };
  handlers.close_requested = [this](const std::string& label) { return close_requested(label); };
  handlers.reopened = [this] { reopened(); };
  handlers.open_urls = [this](const std::vector<std::string>& urls) { deep_links(urls); };
  handlers.browser_opened = [this](const std::string& url, const std::string& error) { browser_opened(url, error); };
  handlers.stop_fd = stop_fd;
  handlers.stop_readable = std::move(on_stop);
  auto result = shell_.run(std::move(handlers));
  // The tray's quit, a close while unpaired or a stop signal: everything ends now.
  if (notifier_) notifier_->stop();
  if (services_) services_->stop();
  return result;
}

base::Status Application::setup() {
  // Launch at login is registered with the argument it starts with, not switched on: a
  // pairing switches it on, removing the last workspace switches it off.
  if (auto s = shell_.autostart().register_entry({std::string(app_ui::kBackgroundArg)}); !s)
    return base::fail("launch at login: " + s.error());

  const auto folder = shell_.app_config_dir();
  if (folder.empty()) return base::fail("app config dir");
  daemon_ = daemon::Daemon::load(folder);

  // What a change of the credentials brings about on the desktop, whether the browser or
  // the window made it: launch at login switched, the tray showing the workspaces.
  app_ui::Shell* shell = &shell_;
  std::weak_ptr<daemon::Daemon> weak = daemon_;
  ServicesOptions services = options_.services;
  services.follow_ups.enable_launch_at_login = [shell] { return shell->autostart().enable(); };
  services.follow_ups.disable_launch_at_login = [shell] { return shell->autostart().disable(); };
  services.follow_ups.refresh_tray = [shell, weak] {
    if (auto d = weak.lock()) app_ui::refresh_runner_tray(*shell, *d);
  };
  services_ = Services::start(daemon_, std::move(services));
  published_services_.store(services_.get());

  if (auto s = app_ui::install_runner_tray(shell_, *daemon_); !s) return base::fail("tray: " + s.error());

  commands_ = commands::default_context(daemon_);
  commands_.shell_home = [shell] { return shell->home_dir(); };
  commands_.credentials_changed = services_->credentials_listener();
  commands_.spawn_blocking = [shell](std::function<void()> run, std::function<void(const std::string&)> lost) {
    shell->spawn_blocking(app_ui::BlockingTask{std::move(run), std::move(lost)});
  };
  // The same operations as the loopback API's; the tools they run end with the services.
  commands_.agent_clients = services_->agent_clients();
  // The activity section: the runner's side of its commands (the pool may still run one
  // after the services are gone), and its live updates.
  std::weak_ptr<Services> weak_services = services_;
  auto focus_mutex = focus_mutex_;
  auto focus_job = focus_job_;
  commands_.activity = [weak_services, focus_mutex, focus_job] {
    auto s = weak_services.lock();
    if (!s) return base::OrderedJson(nullptr);
    auto out = page_activity(*s->activity(), *s->problems());
    // A page that loads after a notification's "자세히" shows that job.
    std::lock_guard lock(*focus_mutex);
    if (!focus_job->empty()) out["focus_job"] = std::exchange(*focus_job, std::string());
    return out;
  };
  // Desktop notifications, with the window at the job as the action of a job's.
  if (options_.desktop) {
    auto focus_mutex = focus_mutex_;
    auto focus_job = focus_job_;
    notifier_ = std::make_shared<Notifier>(
        [shell](app_ui::DesktopNotification n) { return shell->notify(std::move(n)); },
        [shell, focus_mutex, focus_job](const std::string& session_id) {
          {
            std::lock_guard lock(*focus_mutex);
            *focus_job = session_id;
          }
          shell->post([shell, session_id] {
            app_ui::show_main_window(*shell);
            shell->send_page_event("focus_job", base::OrderedJson{{"session_id", session_id}});
          });
        },
        [this, shell](const std::string& url) {
          shell->post([this, shell, url] {
            const auto opened = shell->open_url(url);
            browser_opened(url, opened ? std::string() : opened.error());
          });
        },
        Notifier::Options{.interval = options_.notification_interval, .folder = folder});
    if (auto watching = notifier_->watch(services_->activity(), services_->problems()); !watching) {
      base::log_warn(app_ui::kLogTarget, "teskaron runner: notifications are off: " + watching.error());
    }
  }
  std::weak_ptr<Notifier> weak_notifier = notifier_;
  commands_.cancel_job = [weak_services, weak_notifier](const std::string& session_id) -> base::Status {
    auto s = weak_services.lock();
    if (!s) return base::fail(std::string(kNotReady));
    if (auto n = weak_notifier.lock()) n->cancelled_by_user(session_id);
    return s->cancel_job(session_id);
  };
  commands_.set_paused = [weak_services, weak_notifier](bool paused, bool now) -> base::Status {
    auto s = weak_services.lock();
    if (!s) return base::fail(std::string(kNotReady));
    // "지금 중지" is the user's: the job it cancels is not news.
    if (auto n = weak_notifier.lock(); n && paused && now) n->paused_by_user();
    return s->set_paused(paused, now);
  };
  commands_.set_policy = [weak_services](const base::Json& value) -> base::Result<base::OrderedJson> {
    auto s = weak_services.lock();
    if (!s) return base::fail(std::string(kNotReady));
    auto wanted = runner::policy_from_json(value);
    if (!wanted) return base::fail("작업 허용 범위가 올바르지 않습니다: " + wanted.error());
    auto kept = s->change_policy([&](runner::RunnerPolicy& p) {
      p = *wanted;
      return base::Status{};
    });
    if (!kept) return base::fail("작업 허용 범위를 저장하지 못했습니다: " + kept.error());
    return base::OrderedJson(runner::policy_json(*kept));
  };
  commands_.notification_settings = [weak_notifier, folder] {
    auto n = weak_notifier.lock();
    return notification_settings_json(n ? n->settings() : read_notification_settings(folder));
  };
  commands_.set_notification_settings = [weak_notifier, folder](bool enabled, bool job_ends, bool problems) {
    const NotificationSettings s{.enabled = enabled, .job_ends = job_ends, .problems = problems};
    if (auto n = weak_notifier.lock()) return n->set_settings(s);
    if (auto kept = write_notification_settings(folder, s); !kept)
      return base::Status(base::fail("알림 설정을 저장하지 못했습니다: " + kept.error()));
    return base::Status();
  };
  commands_.problem_action = [weak_services](const std::string& code, const std::string& subject) -> base::Status {
    auto s = weak_services.lock();
    if (!s) return base::fail(std::string(kNotReady));
    return s->problem_action(code, subject);
  };
  push_activity_to_page(shell_, services_->activity(), services_->problems());
  // A job's detail: read on the pool, its new entries pushed while it is open.
  job_feed_ = std::make_shared<JobDetailFeed>([shell](std::function<void()> task) { shell->post(std::move(task)); },
                                              [shell](const base::OrderedJson& event) {
                                                shell->send_page_event("job_record", event);
                                              });
  services_->records()->set_line_observer(
      [feed = job_feed_](const std::string& id, std::uint64_t seq, std::string_view line) { feed->line(id, seq, line); });
  commands_.watch_job = [feed = job_feed_](const std::optional<std::string>& id) { feed->watch(id); };
  commands_.job_detail = [weak_services](const std::string& id, std::size_t count) -> base::Result<base::OrderedJson> {
    auto s = weak_services.lock();
    if (!s) return base::fail(std::string(kNotReady));
    const auto job = s->job(id);
    if (!job) return base::fail("이 작업은 더 이상 기록에 없습니다: " + id);
    return job_detail_json(*job, s->records()->read_lines(id), count);
  };
  commands_.clear_finished = [weak_services]() -> base::Result<base::OrderedJson> {
    auto s = weak_services.lock();
    if (!s) return base::fail(std::string(kNotReady));
    auto removed = s->clear_finished();
    if (!removed) return base::fail(removed.error());
    return base::OrderedJson{{"removed", *removed}};
  };
  auto open_folder = options_.open_folder ? options_.open_folder : open_in_file_manager;
  commands_.open_job_folder = [weak_services, open_folder](const std::string& id) -> base::Status {
    auto s = weak_services.lock();
    if (!s) return base::fail(std::string(kNotReady));
    const auto job = s->job(id);
    if (!job) return base::fail("이 작업은 더 이상 기록에 없습니다: " + id);
    return open_folder(job->cwd);
  };
  if (options_.adjust_commands) options_.adjust_commands(commands_);

  note_tray_host();
  const auto links = links_in(options_.args);
  if (app_ui::should_start_in_background(options_.args, links)) {
    app_ui::enter_background(shell_);
  } else {
    app_ui::show_main_window(shell_);
  }
  return {};
}

bool Application::close_requested(const std::string&) {
  if (!daemon_) return true;
  if (daemon_->snapshot().tokens.empty()) return true;
  note_tray_host();
  app_ui::close_to_background(shell_);
  return false;
}

void Application::note_tray_host() {
  if (!options_.desktop || !services_) return;
  const auto& problems = services_->problems();
  if (shell_.tray_host_present()) return problems->clear(base::problem::kNoTrayHost);
  base::Problem p;
  p.code = std::string(base::problem::kNoTrayHost);
  p.message = "이 데스크톱에는 트레이 아이콘을 보여 줄 곳이 없습니다 (StatusNotifier 호스트가 없습니다)";
  p.remedy = "창을 닫으면 숨기지 않고 최소화합니다. 트레이를 쓰려면 데스크톱의 AppIndicator 확장을 켜 주세요.";
  problems->raise(std::move(p));
}

void Application::browser_opened(const std::string& url, const std::string& error) {
  if (!services_) return;
  const auto& problems = services_->problems();
  if (error.empty()) return problems->clear(base::problem::kBrowserNotStarted);
  base::Problem p;
  p.code = std::string(base::problem::kBrowserNotStarted);
  p.message = "브라우저를 열지 못했습니다: " + error;
  p.remedy = "이 주소를 복사해 브라우저에서 열어 주세요: " + url;
  p.action = base::ProblemAction{std::string(base::kActionCopyAddress), "주소 복사", url};
  problems->raise(std::move(p));
}

void Application::reopened() { app_ui::show_main_window(shell_); }

void Application::second_launch(const app_ui::Launch& launch) {
  bool pairing = false;
  for (const auto& a : launch.args) pairing = pairing || app_ui::is_pairing_link(a);
  base::log_info(app_ui::kLogTarget, std::string("teskaron runner: second launch") +
                                         (pairing ? " with a pairing link" : ""));
  if (!pairing) app_ui::show_main_window(shell_);
  // Later launches bring their deep links along as arguments.
  if (auto links = links_in(launch.args); !links.empty()) deep_links(links);
}

void Application::deep_links(const std::vector<std::string>& urls) {
  bool pairing = false;
  for (const auto& u : urls) pairing = pairing || app_ui::is_pairing_link(u);
  if (pairing && daemon_) app_ui::refresh_runner_tray(shell_, *daemon_);
}

std::string Application::control(std::string_view name, const std::vector<std::string>& args) {
  // A pause or a cancel from the terminal is the user's: the jobs it cancels are not news.
  if (notifier_ && published_services_.load()) {
    if (name == "pause --now") notifier_->paused_by_user();
    if (name.starts_with("cancel ")) notifier_->cancelled_by_user(std::string(name.substr(7)));
  }
  return answer_control(name, args, published_services_.load());
}

void Application::invoke(const std::string& name, const std::string& args_json, app_ui::CommandReply reply) {
  if (!daemon_) return reply(base::fail(std::string(kNotReady)));
  commands::dispatch(commands_, name, args_json, std::move(reply));
}

}  // namespace app_lib
