// The desktop shell on GTK: the tray indicator, the blocking pool, the main loop, and the
// main window, which lives in a process of its own (the window host, see window_host.h)
// from its first show until it has been hidden for a while: the web engine's libraries
// and what they keep never enter the program's process.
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
#include "gtk_shell/window_protocol.h"

namespace app_lib::gtk_shell {

// The factory the program uses: the GTK shell when a display is there and GTK starts,
// otherwise an error (the program then runs headless).
// `request_restart` is called when the page asks for a restart (see GtkShellOptions).
base::Result<std::unique_ptr<app_ui::Shell>> make_gtk_shell(const app_ui::ShellEnvironment& environment,
                                                           std::function<void()> request_restart);

// A started window host: the two ends of its channel and the process behind them.
class WindowHostProcess {
 public:
  virtual ~WindowHostProcess() = default;
  // Without blocking: how it ended, once it has (and then it is reaped).
  virtual std::optional<base::ExitStatus> try_wait() = 0;
  // A descriptor that becomes readable when it has ended (its pidfd), watched by the
  // shell's loop; -1 when there is none, and the shell then looks with try_wait every
  // few milliseconds.
  virtual int exit_fd() const { return -1; }
  // Ends it: waits up to `grace` for it to end by itself (its input has been closed), then
  // kills it; reaps it either way.
  virtual base::ExitStatus stop(std::chrono::milliseconds grace) = 0;
};

struct StartedWindowHost {
  std::unique_ptr<WindowHostProcess> process;
  base::UniqueFd to_host;    // the host's input
  base::UniqueFd from_host;  // the host's output
};

// Starts a window host with these options.
using WindowHostLauncher = std::function<base::Result<StartedWindowHost>(const WindowHostOptions& options)>;

// The window host's program: looked for where the program's modules are (beside the
// program, then its private library folder; see base/program_module.h). Nothing in the
// environment chooses it. Empty when there is none.
std::filesystem::path find_window_host_program();

// Starts `program` as the window host: standard input and output piped, standard error
// the program's own (its records join the program's).
base::Result<StartedWindowHost> spawn_window_host(const std::filesystem::path& program,
                                                  const WindowHostOptions& options,
                                                  const std::vector<std::string>& extra_args = {});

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
  bool window_visible() const { return host_visible_; }
  bool window_minimized() const { return host_minimized_; }
  // Main thread. Whether a window host runs (its channel is open).
  bool window_host_running() const { return host_ != nullptr; }
  // Main thread, for tests: runs `script` (the body of an async function returning a
  // string) in the page of a host started with `--test-eval`; `done` gets whether it
  // resolved and its value (or the error text).
  void evaluate_in_page(const std::string& script, std::function<void(bool ok, std::string value)> done);

  // For tests, on the main thread.
  Tray* tray() const { return tray_.get(); }

 private:
  void drain_posted();
  void answer(std::uint64_t generation, std::int64_t id, base::Result<std::string> result);
  std::vector<TrayItem> tray_items(const std::vector<app_ui::MenuItem>& menu) const;
  base::Status send_to_window(std::string_view label, protocol::WindowOp::Kind op, bool start);
  base::Status start_host();
  void handle_host_message(const base::Json& message);
  void host_output_ended();
  void reap_ended_hosts();
  void stop_hosts();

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

  // The window host (main thread only). `host_generation_` counts the hosts started, so
  // that an answer meant for one that has gone is dropped.
  bool window_ready_ = false;
  std::unique_ptr<LineChannel> host_;
  std::unique_ptr<WindowHostProcess> host_process_;
  std::uint64_t host_generation_ = 0;
  bool host_visible_ = false;
  bool host_minimized_ = false;
  struct EndedHost {
    std::unique_ptr<WindowHostProcess> process;
    bool was_visible = false;  // shown and not minimised
    bool was_minimized = false;
    std::chrono::steady_clock::time_point since;
    SourceRef exit_watch;  // wakes the reaping when the process ends
  };
  std::vector<EndedHost> ended_hosts_;  // output ended, not yet reaped
  // The next look at the ended hosts: when one is to be killed, or soon for one that
  // cannot be watched.
  guint reap_source_ = 0;
  std::map<std::int64_t, std::function<void(bool, std::string)>> evaluations_;
  std::int64_t next_evaluation_ = 1;

  std::atomic<bool> restart_requested_{false};
  // Whether the window has a page to tell of events (set on the main thread): while it has
  // none, events are dropped on the sender's thread and do not wake the main loop.
  std::atomic<bool> page_open_{false};

  std::unique_ptr<Notifications> notifications_;  // main thread; made at the first one
  app_ui::BlockingPool pool_;
};

// Starts the program again in this process (execve of its own executable with the same
// arguments, without pairing links and --background, so the window shows, and with the
// environment without the engine variables this process set). Call after everything has
// stopped; returns only when that fails.
void restart_process(int argc, char** argv);

}  // namespace app_lib::gtk_shell
