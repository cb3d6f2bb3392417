// The application's lifecycle on top of a shell: the setup step that brings the services
// up in order and installs the tray, the window decision at start-up, and the responses
// to closing the window, re-activation, a second launch and a deep link.
// Thread contract: everything runs on the shell's main thread, except `deep_links`
// (any thread) and the follow-ups of a browser pairing, which run on a request thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/job_detail.h"
#include "app/notifications.h"
#include "app/services.h"
#include "app_ui/shell.h"
#include "app_ui/single_instance.h"
#include "commands/command_table.h"
#include "daemon/daemon.h"

namespace app_lib {

struct AppOptions {
  // The process arguments without the program name.
  std::vector<std::string> args;
  // The services' settings; the desktop's follow-ups of a change of the credentials are
  // the application's own and are replaced.
  ServicesOptions services;
  // Tests substitute the agent-client operations of the commands; unset: the program's.
  std::function<void(commands::CommandContext&)> adjust_commands;
  // Shows a job's folder in the file manager; unset: open_in_file_manager.
  std::function<base::Status(const std::filesystem::path&)> open_folder;
  // A desktop session (a display and the desktop shell; never headless): desktop
  // notifications, and the problems only a desktop has (no tray host, no browser).
  bool desktop = false;
  // Their pacing: at most one per this.
  std::chrono::milliseconds notification_interval{10000};
};

// The deep links among launch arguments: those beginning with "teskaron:".
std::vector<std::string> links_in(const std::vector<std::string>& args);

class Application {
 public:
  // `shell` must outlive the application.
  Application(app_ui::Shell& shell, AppOptions options);
  ~Application();  // stops the services
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the shell's loop with this application's handlers, watching `stop_fd` (when
  // readable `on_stop` runs). Stops the services once the loop has ended. The exit code,
  // or the error of a failed setup step.
  base::Result<int> run(int stop_fd = -1, std::function<void()> on_stop = {});

  // The handlers.
  base::Status setup();
  bool close_requested(const std::string& label);
  void reopened();
  void second_launch(const app_ui::Launch& launch);
  void deep_links(const std::vector<std::string>& urls);
  // Main thread. The window opened an address: `error` is empty when a browser started.
  void browser_opened(const std::string& url, const std::string& error);
  void invoke(const std::string& name, const std::string& args_json, app_ui::CommandReply reply);
  // Any thread (the single-instance listener): the answer to a terminal command.
  std::string control(std::string_view name, const std::vector<std::string>& args = {});

  // After setup: the shared state and the services.
  const std::shared_ptr<daemon::Daemon>& daemon() const { return daemon_; }
  Services* services() const { return services_.get(); }
  // After setup, with notifications on: what sends them.
  const std::shared_ptr<Notifier>& notifier() const { return notifier_; }

 private:
  // Main thread. Whether the desktop shows tray icons, as a problem when it does not.
  void note_tray_host();

  app_ui::Shell& shell_;
  AppOptions options_;
  std::shared_ptr<daemon::Daemon> daemon_;
  // Shared only so that work still queued on the shell's pool can tell it is gone.
  std::shared_ptr<Services> services_;
  // The services for other threads, once set up; they live as long as the application.
  std::atomic<Services*> published_services_{nullptr};
  commands::CommandContext commands_;
  std::shared_ptr<JobDetailFeed> job_feed_;  // the open detail's live entries
  std::shared_ptr<Notifier> notifier_;
  // The job a notification's "자세히" asked the window to show, until the page has read it.
  std::shared_ptr<std::mutex> focus_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> focus_job_ = std::make_shared<std::string>();
};

}  // namespace app_lib
