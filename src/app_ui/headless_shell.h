// The shell without a display: no window and no visible tray (the tray's menu and
// tooltip are kept and written as information records), a main loop that runs posted
// tasks and watches the stop descriptor. Launch at login, the folders and the blocking
// pool work as in the desktop shell.
// Thread contract: as `Shell`.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "app_ui/blocking_pool.h"
#include "app_ui/shell.h"
#include "base/subprocess.h"

namespace app_lib::app_ui {

class HeadlessShell : public Shell {
 public:
  explicit HeadlessShell(ShellEnvironment environment);
  ~HeadlessShell() override;  // joins the blocking pool

  base::Result<int> run(ShellHandlers handlers) override;
  void post(std::function<void()> task) override;
  void exit(int code) override;

  bool has_window(std::string_view label) override;
  base::Status show_window(std::string_view label) override;
  base::Status hide_window(std::string_view label) override;
  base::Status unminimize_window(std::string_view label) override;
  base::Status minimize_window(std::string_view label) override;
  base::Status focus_window(std::string_view label) override;
  // No page to tell: nothing happens.
  void send_page_event(std::string_view name, const base::OrderedJson& detail) override;

  base::Status create_tray(TrayIconSpec icon) override;
  bool has_tray(std::string_view id) override;
  bool tray_host_present() override { return false; }
  base::Status set_tray_menu(std::string_view id, std::vector<MenuItem> menu) override;
  base::Status set_tray_tooltip(std::string_view id, std::string tooltip) override;

  Autostart& autostart() override { return autostart_; }
  std::optional<std::string> home_dir() override { return environment_.home; }
  std::filesystem::path app_config_dir() override { return environment_.app_config_dir; }
  void spawn_blocking(BlockingTask task) override { pool_.spawn(std::move(task)); }

 protected:
  // The handlers of the running loop (empty before `run`). Main thread.
  const ShellHandlers& handlers() const { return handlers_; }
  // The tray's current state, for subclasses and tests. Any thread.
  std::optional<TrayIconSpec> tray(std::string_view id) const;

 private:
  void wake();

  const ShellEnvironment environment_;
  Autostart autostart_;
  ShellHandlers handlers_;

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  bool ended_ = false;
  std::map<std::string, TrayIconSpec, std::less<>> trays_;
  base::UniqueFd wake_read_;
  base::UniqueFd wake_write_;

  BlockingPool pool_;  // last: joined first, while everything its tasks use still exists
};

}  // namespace app_lib::app_ui
