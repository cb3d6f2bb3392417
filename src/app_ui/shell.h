// The desktop shell as the rest of the program sees it: the main window, the activation
// policy and Dock icon, the tray icon, launch at login, the user's folders, a pool for
// blocking work, the main loop and exit. Implementations: the desktop (GTK) shell, the
// headless shell (no window, no tray) and a recording shell for tests.
//
// Thread contract: `run`, the window calls, `set_activation_policy`, `set_dock_visible`
// and `create_tray` are called on the main thread (the one that called `run`, inside the
// loop). `post`, `exit`, `spawn_blocking`, `send_page_event`, the tray queries and
// replacements, the folder queries and `autostart` may be called from any thread. Every handler of
// `ShellHandlers` and every menu event is delivered on the main thread, except command
// replies, which may be sent from any thread (see CommandReply).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_ui/autostart.h"
#include "base/json.h"
#include "base/result.h"

namespace app_lib::app_ui {

// The target of this module's diagnostic records.
inline constexpr std::string_view kLogTarget = "app_lib::app_ui";

// The label of the one application window.
inline constexpr std::string_view kMainWindow = "main";

// Whether the process has a display to open windows on: DISPLAY or WAYLAND_DISPLAY set and
// not empty. Reads the environment. What a shell that needs one answers without it:
bool display_available();
inline constexpr std::string_view kNoDisplay = "no display (DISPLAY and WAYLAND_DISPLAY are unset)";

// How the application presents itself (macOS; the other platforms accept and ignore it).
enum class ActivationPolicy {
  regular,    // a normal application with Dock icon and application menu
  accessory,  // a menu-bar application without either
};

// One entry of a tray menu, in display order.
struct MenuItem {
  enum class Kind { text, separator };
  Kind kind = Kind::text;
  std::string id;    // reported by the menu event; empty for a separator
  std::string text;  // empty for a separator
  bool enabled = true;

  bool operator==(const MenuItem&) const = default;
};

// Receives the identifier of the chosen menu item. Delivered on the main thread.
using MenuEventHandler = std::function<void(const std::string& item_id)>;

// What `create_tray` builds.
struct TrayIconSpec {
  std::string id;  // unique; later calls find the icon by it
  std::vector<MenuItem> menu;
  std::string tooltip;
  bool use_default_window_icon = true;  // the application's window icon, when it has one
  bool menu_on_left_click = true;       // a left click opens the menu
  MenuEventHandler on_menu_event;
};

// The answer of a command: a JSON value, or the error string the web interface receives
// as the rejection value. May be called from any thread and exactly once; a shell that
// must answer on its own thread posts the answer there.
using CommandReply = std::function<void(base::Result<base::OrderedJson>)>;

// The web interface's command bridge: the command's name and its arguments as JSON text
// (one object of named arguments).
using CommandHandler =
    std::function<void(const std::string& name, const std::string& args_json, CommandReply reply)>;

// Work for the blocking pool. `run` runs on a pool thread. `lost` is called instead of
// (or after a failing) `run` when the task cannot finish: it threw (with its text) or
// the pool was shut down before it started.
struct BlockingTask {
  std::function<void()> run;
  std::function<void(const std::string& reason)> lost;
};

// A desktop notification: its title and text, and its buttons (id, label); `on_action`
// is told of the chosen one on the main thread (not at all when the notification is just
// dismissed).
struct DesktopNotification {
  std::string title;
  std::string body;
  std::vector<std::pair<std::string, std::string>> actions;
  std::function<void(const std::string& action_id)> on_action;
};

// What the program registers with the shell for one `run`.
struct ShellHandlers {
  // Runs once on the main thread after the shell has initialised and before any user
  // event is handled. A failure ends `run` with that error (fatal start-up failure).
  std::function<base::Status()> setup;
  // The web interface's commands.
  CommandHandler invoke_command;
  // A request to close the window `label` (the user clicked its close button). True lets
  // the close proceed; as the main window is the only one, the loop then ends with 0.
  // False keeps the window open (the handler may have hidden it).
  std::function<bool(const std::string& label)> close_requested;
  // The user activated the already running application (Dock icon click, a
  // re-activation by the desktop environment).
  std::function<void()> reopened;
  // The desktop environment asked the running application to open these URLs (for
  // example a "teskaron://" link delivered by the platform rather than as a later launch's
  // argument). May be unset by shells whose platform never does that.
  std::function<void(const std::vector<std::string>& urls)> open_urls;
  // The window opened an address in the user's browser: `error` is empty when a browser
  // started, else why none did. May be unset.
  std::function<void(const std::string& url, const std::string& error)> browser_opened;
  // A descriptor the loop watches: when it becomes readable `stop_readable` runs on the
  // main thread (the process was asked to stop; the handler calls `exit`). -1: none.
  int stop_fd = -1;
  std::function<void()> stop_readable;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // --- main loop ---------------------------------------------------------------------
  // Creates the main window (hidden until shown), runs `handlers.setup`, then handles
  // events until `exit` is called or the main window's close is allowed. Returns the exit
  // code, or the setup step's error. Called once, on the main thread.
  virtual base::Result<int> run(ShellHandlers handlers) = 0;
  // Runs `task` on the main thread, in the loop. Tasks posted before `run` run once the
  // loop has started; tasks posted after the loop ended are dropped.
  virtual void post(std::function<void()> task) = 0;
  // Ends the loop; `run` then returns `code`. Idempotent (the first code wins).
  virtual void exit(int code) = 0;

  // --- window (main thread) -----------------------------------------------------------
  virtual bool has_window(std::string_view label) = 0;
  virtual base::Status show_window(std::string_view label) = 0;
  virtual base::Status hide_window(std::string_view label) = 0;
  virtual base::Status unminimize_window(std::string_view label) = 0;
  // Asks the desktop to minimise the window; it stays in the task list.
  virtual base::Status minimize_window(std::string_view label) = 0;
  virtual base::Status focus_window(std::string_view label) = 0;
  // Tells the main window's page of a change: the page receives the event
  // "teskaron:<name>" with `detail` as its detail. Any thread; delivered in the order sent.
  // Dropped while there is no page (no window, or its page let go while hidden): a page
  // reads the current state through the commands when it is built.
  virtual void send_page_event(std::string_view name, const base::OrderedJson& detail) = 0;
  // How the application presents itself, and its Dock icon: macOS has them, a shell there
  // overrides both. Elsewhere there is neither, and these accept and ignore the call.
  virtual base::Status set_activation_policy(ActivationPolicy policy);
  virtual base::Status set_dock_visible(bool visible);

  // --- tray ---------------------------------------------------------------------------
  // Main thread. An error when the icon cannot be built or the id is taken.
  virtual base::Status create_tray(TrayIconSpec icon) = 0;
  // Any thread.
  virtual bool has_tray(std::string_view id) = 0;
  // Main thread. Whether the desktop shows tray icons at all (on Linux: a StatusNotifier
  // host is on the session bus). Asked anew each time; may wait for the desktop briefly.
  virtual bool tray_host_present() = 0;
  virtual base::Status set_tray_menu(std::string_view id, std::vector<MenuItem> menu) = 0;
  virtual base::Status set_tray_tooltip(std::string_view id, std::string tooltip) = 0;

  // --- notifications (any thread) ----------------------------------------------------
  // Shows a desktop notification (on Linux through the desktop's notification service,
  // org.freedesktop.Notifications). False when this shell shows none: the headless shell,
  // a session without a notification service.
  virtual bool notify(DesktopNotification notification);
  // Main thread. Opens `url` in the user's browser; the error is the system's text of why
  // none started.
  virtual base::Status open_url(const std::string& url);

  // --- services (any thread) ----------------------------------------------------------
  // Launch at login for this user.
  virtual Autostart& autostart() = 0;
  // The user's home folder (the shell's path service); nothing when it is unknown.
  virtual std::optional<std::string> home_dir() = 0;
  // The per-application configuration folder; empty when it cannot be resolved.
  virtual std::filesystem::path app_config_dir() = 0;
  // Runs a blocking task on a pool thread (several may run at once). The shell joins
  // its pool threads before its destructor returns.
  virtual void spawn_blocking(BlockingTask task) = 0;
};

// What the program knows about itself and the user, for building a shell. Plain data.
struct ShellEnvironment {
  std::optional<std::string> home;      // the user's home folder
  std::filesystem::path app_config_dir;  // empty: cannot be resolved
  AutostartLocation autostart;          // where the launch-at-login entry lives

  // From the process: HOME (else the password database), XDG_CONFIG_HOME, the program's
  // own absolute path.
  static ShellEnvironment from_process();
};

// Builds the desktop shell. An error (for example no display) makes the program run
// with the headless shell instead.
using ShellFactory =
    std::function<base::Result<std::unique_ptr<Shell>>(const ShellEnvironment& environment)>;

}  // namespace app_lib::app_ui
