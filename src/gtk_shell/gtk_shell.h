// The desktop shell on GTK: the tray indicator (its adapter in gtk_shell_tray.cpp), the
// blocking pool, the main loop, and the main window, which lives in a process of its own
// (the window host, see window_host.h; its client here is window_host_client.h) from its
// first show until it has been hidden for a while: the web engine's libraries and what
// they keep never enter the program's process.
// Thread contract: as app_ui::Shell. The object is built, run and destroyed on the main
// thread (the GTK thread); `tray()` is for tests on that thread.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app_ui/blocking_pool.h"
#include "app_ui/shell.h"
#include "gtk_shell/engine_environment.h"
#include "gtk_shell/line_channel.h"
#include "gtk_shell/gobject_ref.h"
#include "gtk_shell/main_window.h"
#include "gtk_shell/notifications.h"
#include "gtk_shell/tray.h"
#include "gtk_shell/window_host.h"
#include "gtk_shell/window_host_client.h"
#include "gtk_shell/window_protocol.h"

namespace app_lib::gtk_shell {

// The factory the program uses: the GTK shell when a display is there and GTK starts,
// otherwise an error (the program then runs headless).
// `request_restart` is called when the page asks for a restart (see GtkShellOptions).
base::Result<std::unique_ptr<app_ui::Shell>> make_gtk_shell(const app_ui::ShellEnvironment& environment,
                                                           std::function<void()> request_restart);

struct GtkShellOptions {
  // The window's settings; `release_view_after` is how long the window host lives on
  // once the window is hidden.
  MainWindowOptions window;
  // Where the tray icon's image is written for the indicator host; empty: a folder of the
  // user's runtime folder.
  std::string tray_icon_dir;
  // Told (on the main thread) when the page asks for a restart; may be null.
  std::function<void()> request_restart;
  // Starts the window host; null: the teskaron-window program (find_window_host_program).
  WindowHostLauncher launch_window_host;
  // How long a stop waits for the window host to end by itself before it is killed.
  std::chrono::milliseconds host_stop_grace = std::chrono::seconds(1);
};

class GtkShell final : public app_ui::Shell {
 public:
  // GTK must have been initialised (make_gtk_shell does it).
  GtkShell(app_ui::ShellEnvironment environment, GtkShellOptions options = {});
  ~GtkShell() override;

  base::Result<int> run(app_ui::ShellHandlers handlers) override;
  void post(std::function<void()> task) override;
  void exit(int code) override;

  // The window exists for the program's purposes from `run` on; its host process runs
  // from its first show until it has been hidden for a while.
  bool has_window(std::string_view label) override;
  base::Status show_window(std::string_view label) override;
  base::Status hide_window(std::string_view label) override;
  base::Status unminimize_window(std::string_view label) override;
  base::Status minimize_window(std::string_view label) override;
  base::Status focus_window(std::string_view label) override;
  void send_page_event(std::string_view name, const base::OrderedJson& detail) override;

  base::Status create_tray(app_ui::TrayIconSpec icon) override;
  bool has_tray(std::string_view id) override;
  bool tray_host_present() override;
  base::Status set_tray_menu(std::string_view id, std::vector<app_ui::MenuItem> menu) override;
  base::Status set_tray_tooltip(std::string_view id, std::string tooltip) override;

  app_ui::Autostart& autostart() override { return autostart_; }
  std::optional<std::string> home_dir() override { return environment_.home; }
  std::filesystem::path app_config_dir() override { return environment_.app_config_dir; }
  void spawn_blocking(app_ui::BlockingTask task) override;
  // Shown from the main loop (posted); false once the loop has ended.
  bool notify(app_ui::DesktopNotification notification) override;
  base::Status open_url(const std::string& url) override;

  // Whether the page asked for a restart (process.restart); the program starts itself
  // again after it has stopped (see restart_process).
  bool restart_requested() const { return restart_requested_; }

  // Main thread. Whether the window is visible (and whether minimised), as the window
  // host last said.
  bool window_visible() const { return host_.visible(); }
  bool window_minimized() const { return host_.minimized(); }
  // Main thread. Whether a window host runs (its channel is open).
  bool window_host_running() const { return host_.running(); }
  // Main thread, for tests: runs `script` (the body of an async function returning a
  // string) in the page of a host started with `--test-eval`; `done` gets whether it
  // resolved and its value (or the error text).
  void evaluate_in_page(const std::string& script, std::function<void(bool ok, std::string value)> done);

  // For tests, on the main thread.
  Tray* tray() const { return tray_.get(); }

 private:
  void drain_posted();
  void answer(std::uint64_t generation, std::int64_t id, base::Result<std::string> result);
  // Runs `task` now on the main thread, else posts it there.
  void on_main_thread(std::function<void()> task);
  std::vector<TrayItem> tray_items(const std::vector<app_ui::MenuItem>& menu) const;
  base::Status send_to_window(std::string_view label, protocol::WindowOp::Kind op, bool start);
  void host_command(const protocol::Command& command);
  void host_close_asked();
  void host_exit_asked(const protocol::ExitAsked& asked);

  app_ui::ShellEnvironment environment_;
  GtkShellOptions options_;
  app_ui::Autostart autostart_;
  app_ui::ShellHandlers handlers_;
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;
  std::unique_ptr<Tray> tray_;
  std::string tray_id_;

  std::mutex mutex_;  // guards the members below
  std::deque<std::function<void()>> posted_;
  guint drain_source_ = 0;  // the pending idle source that runs the posted tasks
  bool loop_started_ = false;
  bool loop_ended_ = false;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  std::vector<std::string> tray_ids_;  // the icons created, for has_tray from any thread

  // The window exists for the program from `run` on (main thread only).
  bool window_ready_ = false;
  WindowHostClient host_;

  std::atomic<bool> restart_requested_{false};

  std::unique_ptr<Notifications> notifications_;  // main thread; made at the first one
  app_ui::BlockingPool pool_;
};

// Starts the program again in this process (execve of its own executable with the same
// arguments, without pairing links and --background, so the window shows, and with the
// environment without the engine variables this process set). Call after everything has
// stopped; returns only when that fails.
void restart_process(int argc, char** argv);

}  // namespace app_lib::gtk_shell
