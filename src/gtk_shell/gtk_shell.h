// The desktop shell on GTK: the main window with the embedded pages, the tray indicator,
// the page's command bridge, the blocking pool and the main loop.
// Thread contract: as app_ui::Shell. The object is built, run and destroyed on the main
// thread (the GTK thread); `window()` and `tray()` are for tests on that thread.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app_ui/blocking_pool.h"
#include "app_ui/shell.h"
#include "gtk_shell/main_window.h"
#include "gtk_shell/tray.h"

namespace app_lib::gtk_shell {

// Whether the process has a display to open windows on (DISPLAY or WAYLAND_DISPLAY).
bool display_available();

// The environment variables the engine reads once, at its start, that this program sets
// when the user's environment has not chosen them (see gtk_shell.cpp): name and value, in
// the order to set them. `lookup` reads the current environment (getenv).
std::vector<std::pair<std::string, std::string>> engine_environment(
    const std::function<const char*(const char*)>& lookup);
// Sets engine_environment's variables in this process. Call before GTK or any thread of
// the program starts (make_gtk_shell does; the window tests do before gtk_init).
void prepare_engine_environment();
// The names prepare_engine_environment set (not the user's own), for the programs the
// window starts for the user (the browser), which get the environment without them.
// Main thread.
const std::vector<std::string>& engine_variables_set();

// The factory the program uses: the GTK shell when a display is there and GTK starts,
// otherwise an error (the program then runs headless).
// `request_restart` is called when the page asks for a restart (see GtkShellOptions).
base::Result<std::unique_ptr<app_ui::Shell>> make_gtk_shell(const app_ui::ShellEnvironment& environment,
                                                           std::function<void()> request_restart);

struct GtkShellOptions {
  MainWindowOptions window;
  // Where the tray icon's image is written for the indicator host; empty: a folder of the
  // user's runtime folder.
  std::string tray_icon_dir;
  // Opens web addresses the page links to; null: the user's browser.
  std::function<void(const std::string& uri)> open_external;
  // Told (on the main thread) when the page asks for a restart; may be null.
  std::function<void()> request_restart;
};

class GtkShell final : public app_ui::Shell {
 public:
  // GTK must have been initialised (make_gtk_shell does it).
  GtkShell(app_ui::ShellEnvironment environment, GtkShellOptions options = {});
  ~GtkShell() override;

  base::Result<int> run(app_ui::ShellHandlers handlers) override;
  void post(std::function<void()> task) override;
  void exit(int code) override;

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

  // Whether the page asked for a restart (process.restart); the program starts itself
  // again after it has stopped (see restart_process).
  bool restart_requested() const { return restart_requested_; }

  // For tests, on the main thread.
  MainWindow* window() const { return window_.get(); }
  Tray* tray() const { return tray_.get(); }

 private:
  void drain_posted();
  void answer(std::uint64_t id, base::Result<std::string> result);
  std::vector<TrayItem> tray_items(const std::vector<app_ui::MenuItem>& menu) const;
  base::Status window_call(std::string_view label, void (*op)(GtkWindow*));

  app_ui::ShellEnvironment environment_;
  GtkShellOptions options_;
  app_ui::Autostart autostart_;
  app_ui::ShellHandlers handlers_;
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;
  std::unique_ptr<MainWindow> window_;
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

  // Replies to the page still outstanding, by number (main thread only).
  std::map<std::uint64_t, CommandReply> replies_;
  std::uint64_t next_reply_ = 1;

  std::atomic<bool> restart_requested_{false};
  // Whether the window has a page to tell of events (set on the main thread): while it has
  // none, events are dropped on the sender's thread and do not wake the main loop.
  std::atomic<bool> page_open_{false};

  app_ui::BlockingPool pool_;
};

// Starts the program again in this process (execv of its own executable with the same
// arguments, without pairing links and --background, so the window shows). Call after
// everything has stopped; returns only when that fails.
void restart_process(int argc, char** argv);

}  // namespace app_lib::gtk_shell
