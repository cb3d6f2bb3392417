// A shell for tests: the headless shell's loop, folders, launch at login and pool, plus a
// pretend main window and tray that record every call and can be driven like a user
// (close the window, re-activate the application, choose a menu item, call a command).
// Thread contract: as `Shell`; the `user_*` calls belong on the main thread (post them);
// the queries may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app_ui/headless_shell.h"

namespace app_lib::app_ui {

class RecordingShell : public HeadlessShell {
 public:
  explicit RecordingShell(ShellEnvironment environment);

  // --- what happened ------------------------------------------------------------------
  // Every window, Dock, activation, tray and exit call, in order, as text:
  // "show_window main", "set_dock_visible false", "set_activation_policy accessory",
  // "create_tray teskaron-runner", "set_tray_menu teskaron-runner", "exit 0", ...
  std::vector<std::string> calls() const;
  void clear_calls();
  bool window_visible() const;
  bool window_minimized() const;
  bool window_focused() const;
  bool window_exists() const;
  bool dock_visible() const;
  ActivationPolicy activation_policy() const;
  std::optional<TrayIconSpec> tray_state() const { return tray(kTrayIdForTests); }
  std::optional<int> exit_code() const;
  // Every event sent to the page, in order: its name and its detail.
  struct PageEvent {
    std::string name;
    base::OrderedJson detail;
  };
  std::vector<PageEvent> page_events() const;
  // Every desktop notification, in order (their handlers are the program's own).
  std::vector<DesktopNotification> notifications() const;

  // --- failures to inject -------------------------------------------------------------
  void fail_window_calls(bool fail);
  void fail_create_tray(bool fail);
  void fail_set_tray_menu(bool fail);
  // The user minimises the window.
  void minimize_window();
  // Whether the pretend desktop shows tray icons (it does until told otherwise).
  void set_tray_host_present(bool present);

  // --- a user's actions (main thread) -------------------------------------------------
  // The close button of `label`: asks the close handler; an allowed close removes the
  // window and ends the loop with 0.
  void user_close_window(const std::string& label);
  // A Dock icon click on the running application.
  void user_reopen();
  // The desktop environment opens URLs with the running application.
  void user_open_urls(const std::vector<std::string>& urls);
  // The window opened an address in the browser (`error` empty) or could not.
  void window_opened_address(const std::string& url, const std::string& error);
  // A click on a tray menu item.
  void user_choose_menu_item(const std::string& item_id);
  // The web interface calls a command; the reply is waited for (up to `limit`).
  base::Result<base::OrderedJson> user_invoke(const std::string& name, const std::string& args_json,
                                              std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Shell overrides.
  base::Result<int> run(ShellHandlers handlers) override;
  void exit(int code) override;
  bool has_window(std::string_view label) override;
  base::Status show_window(std::string_view label) override;
  base::Status hide_window(std::string_view label) override;
  base::Status unminimize_window(std::string_view label) override;
  base::Status minimize_window(std::string_view label) override;
  bool tray_host_present() override;
  base::Status focus_window(std::string_view label) override;
  void send_page_event(std::string_view name, const base::OrderedJson& detail) override;
  bool notify(DesktopNotification notification) override;
  base::Status set_activation_policy(ActivationPolicy policy) override;
  base::Status set_dock_visible(bool visible) override;
  base::Status create_tray(TrayIconSpec icon) override;
  base::Status set_tray_menu(std::string_view id, std::vector<MenuItem> menu) override;
  base::Status set_tray_tooltip(std::string_view id, std::string tooltip) override;

 private:
  static constexpr std::string_view kTrayIdForTests = "teskaron-runner";
  void record(std::string call);
  base::Status window_call(std::string_view name, std::string_view label);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<PageEvent> page_events_;
  std::vector<DesktopNotification> notifications_;
  bool window_exists_ = false;
  bool visible_ = false;
  bool minimized_ = false;
  bool tray_host_ = true;
  bool focused_ = false;
  bool dock_visible_ = true;
  ActivationPolicy policy_ = ActivationPolicy::regular;
  std::optional<int> exit_code_;
  bool fail_window_ = false;
  bool fail_create_tray_ = false;
  bool fail_set_tray_menu_ = false;
};

}  // namespace app_lib::app_ui
