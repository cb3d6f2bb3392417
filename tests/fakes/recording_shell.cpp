/*
 * Simulates one main window as a few flags and logs the shell calls made on it as text, all under
 * `mutex_`. The labelled window overrides go through `window_call`, which logs, applies injected
 * failures and then updates the flags. Tray calls, `run` and `exit` do their own bookkeeping first
 * and then go on to HeadlessShell, while the `user_*` methods call the registered handlers
 * directly. The mutex is released before HeadlessShell or a handler is called, because a handler
 * may call back into this shell and the mutex is not recursive.
 */
#include "fakes/recording_shell.h"

#include <condition_variable>

namespace app_lib::app_ui {

RecordingShell::RecordingShell(ShellEnvironment environment) : HeadlessShell(std::move(environment)) {}

// Takes the lock itself, so a method that already holds `mutex_` must append to `calls_` directly.
void RecordingShell::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> RecordingShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingShell::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// Each getter returns a copy taken under the lock, so a test thread can query while the loop runs.
#define APP_UI_GETTER(type, name, member) \
  type RecordingShell::name() const {     \
    std::lock_guard lock(mutex_);         \
    return member;                        \
  }
APP_UI_GETTER(bool, window_visible, visible_)
APP_UI_GETTER(bool, window_minimized, minimized_)
APP_UI_GETTER(bool, window_focused, focused_)
APP_UI_GETTER(bool, window_exists, window_exists_)
APP_UI_GETTER(bool, dock_visible, dock_visible_)
APP_UI_GETTER(ActivationPolicy, activation_policy, policy_)
APP_UI_GETTER(std::optional<int>, exit_code, exit_code_)
#undef APP_UI_GETTER

void RecordingShell::fail_window_calls(bool fail) {
  std::lock_guard lock(mutex_);
  // Also makes `set_activation_policy` and `set_dock_visible` fail, not only the calls that name a
  // window.
  fail_window_ = fail;
}
void RecordingShell::fail_create_tray(bool fail) {
  std::lock_guard lock(mutex_);
  fail_create_tray_ = fail;
}
void RecordingShell::fail_set_tray_menu(bool fail) {
  std::lock_guard lock(mutex_);
  fail_set_tray_menu_ = fail;
}
// Unlike the overload with a label, this changes the state without logging a call or obeying the
// injected failure, so a test can tell the user's action from the program's.
void RecordingShell::minimize_window() {
  std::lock_guard lock(mutex_);
  minimized_ = true;
  focused_ = false;
}

base::Result<int> RecordingShell::run(ShellHandlers handlers) {
  {
    // The main window exists from the start, hidden until shown.
    std::lock_guard lock(mutex_);
    // Set before the loop starts, so handlers already find the window. Until then a call such as
    // `show_window("main")` is logged but fails with "no window main".
    window_exists_ = true;
    visible_ = false;
  }
  return HeadlessShell::run(std::move(handlers));
}

void RecordingShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("exit " + std::to_string(code));
    // The first code wins: after `exit(3)` and `exit(0)`, `exit_code()` gives 3, though both calls
    // are logged and passed on.
    if (!exit_code_) exit_code_ = code;
  }
  HeadlessShell::exit(code);
}

bool RecordingShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return label == kMainWindow && window_exists_;
}

base::Status RecordingShell::window_call(std::string_view name, std::string_view label) {
  std::lock_guard lock(mutex_);
  // Logged before any check, so refused calls and calls for unknown labels show up in `calls()`
  // too.
  calls_.push_back(std::string(name) + " " + std::string(label));
  if (fail_window_) return base::fail("window call refused");
  if (label != kMainWindow || !window_exists_) return base::fail("no window " + std::string(label));
  if (name == "show_window") visible_ = true;
  // `minimized_` is left alone, so a window hidden while minimised is still minimised when shown
  // again.
  if (name == "hide_window") visible_ = focused_ = false;
  if (name == "unminimize_window") minimized_ = false;
  if (name == "minimize_window") {
    minimized_ = true;
    focused_ = false;
  }
  // Succeeds even when focus cannot be taken: after show, minimise and focus, `focused_` is false;
  // it takes an unminimise and another focus to make it true.
  if (name == "focus_window") focused_ = visible_ && !minimized_;
  return {};
}

base::Status RecordingShell::show_window(std::string_view label) { return window_call("show_window", label); }
base::Status RecordingShell::hide_window(std::string_view label) { return window_call("hide_window", label); }
base::Status RecordingShell::unminimize_window(std::string_view label) {
  return window_call("unminimize_window", label);
}
base::Status RecordingShell::minimize_window(std::string_view label) {
  return window_call("minimize_window", label);
}
base::Status RecordingShell::focus_window(std::string_view label) { return window_call("focus_window", label); }

void RecordingShell::send_page_event(std::string_view name, const base::OrderedJson& detail) {
  std::lock_guard lock(mutex_);
  // Kept apart from `calls_`, so page events do not appear in the call log; the same holds for
  // notifications.
  page_events_.push_back(PageEvent{std::string(name), detail});
}

bool RecordingShell::notify(DesktopNotification notification) {
  std::lock_guard lock(mutex_);
  notifications_.push_back(std::move(notification));
  return true;
}

std::vector<DesktopNotification> RecordingShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<RecordingShell::PageEvent> RecordingShell::page_events() const {
  std::lock_guard lock(mutex_);
  return page_events_;
}

void RecordingShell::set_tray_host_present(bool present) {
  std::lock_guard lock(mutex_);
  tray_host_ = present;
}
bool RecordingShell::tray_host_present() {
  std::lock_guard lock(mutex_);
  return tray_host_;
}

base::Status RecordingShell::set_activation_policy(ActivationPolicy policy) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::string("set_activation_policy ") +
                   (policy == ActivationPolicy::regular ? "regular" : "accessory"));
  // The attempt is already logged, but the policy keeps its old value on failure.
  if (fail_window_) return base::fail("activation policy refused");
  policy_ = policy;
  return {};
}

base::Status RecordingShell::set_dock_visible(bool visible) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::string("set_dock_visible ") + (visible ? "true" : "false"));
  if (fail_window_) return base::fail("dock refused");
  dock_visible_ = visible;
  return {};
}

base::Status RecordingShell::create_tray(TrayIconSpec icon) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("create_tray " + icon.id);
    // An injected failure returns before HeadlessShell sees the icon, so the base class holds no
    // tray from this call.
    if (fail_create_tray_) return base::fail("tray icon refused");
  }
  return HeadlessShell::create_tray(std::move(icon));
}

base::Status RecordingShell::set_tray_menu(std::string_view id, std::vector<MenuItem> menu) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("set_tray_menu " + std::string(id));
    // As in `create_tray`, a refused menu never reaches the base class, so the menu set earlier
    // stays.
    if (fail_set_tray_menu_) return base::fail("menu refused");
  }
  return HeadlessShell::set_tray_menu(id, std::move(menu));
}

base::Status RecordingShell::set_tray_tooltip(std::string_view id, std::string tooltip) {
  // The text is built before `tooltip` is moved into the base call.
  record("set_tray_tooltip " + std::string(id) + " " + tooltip);
  return HeadlessShell::set_tray_tooltip(id, std::move(tooltip));
}

void RecordingShell::user_close_window(const std::string& label) {
  if (!has_window(label)) return;
  // Without a close handler the close counts as allowed. The handler runs unlocked, so it can hide
  // the window or make other shell calls before it answers.
  const bool allowed = handlers().close_requested ? handlers().close_requested(label) : true;
  if (!allowed) return;
  {
    std::lock_guard lock(mutex_);
    window_exists_ = visible_ = focused_ = false;
  }
  // The only window is gone: the application ends.
  exit(0);
}

void RecordingShell::user_reopen() {
  if (handlers().reopened) handlers().reopened();
}

void RecordingShell::user_open_urls(const std::vector<std::string>& urls) {
  if (handlers().open_urls) handlers().open_urls(urls);
}

void RecordingShell::window_opened_address(const std::string& url, const std::string& error) {
  if (handlers().browser_opened) handlers().browser_opened(url, error);
}

void RecordingShell::user_choose_menu_item(const std::string& item_id) {
  const auto icon = tray(kTrayIdForTests);
  // Does nothing when no tray was created or it has no handler. The id is passed on without
  // checking that the menu contains it.
  if (icon && icon->on_menu_event) icon->on_menu_event(item_id);
}

base::Result<base::OrderedJson> RecordingShell::user_invoke(const std::string& name, const std::string& args_json,
                                                            std::chrono::milliseconds limit) {
  if (!handlers().invoke_command) return base::fail("no command handler");
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<base::Result<base::OrderedJson>> value;
  };
  // Shared with the reply callback, so a reply that arrives after the time limit still writes to a
  // live slot.
  auto slot = std::make_shared<Slot>();
  handlers().invoke_command(name, args_json, [slot](base::Result<base::OrderedJson> r) {
    std::lock_guard lock(slot->m);
    slot->value.emplace(std::move(r));
    slot->cv.notify_all();
  });
  // Locked only after the handler was called, so a reply given inside that call does not deadlock;
  // the predicate then finds the value at once. The wait blocks the calling thread, so a later
  // reply has to come from another one.
  std::unique_lock lock(slot->m);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->value.has_value(); }))
    return base::fail("no reply within the time limit");
  return std::move(*slot->value);
}

}  // namespace app_lib::app_ui
