// The main window: a GTK window labelled "main" holding a WebKit view that shows the
// embedded pages (served under the teskaron-app scheme with the window's content security
// policy) and carries the page's invoke() bridge to the product's commands and the
// permitted shell facilities. Created, used and destroyed on the GTK main thread only;
// every callback below is called there.
//
// The program mostly runs with the window hidden. The web view is built when the window is
// shown (by any means: show(), gtk_widget_show, present), not before: a window that starts
// hidden has none. After the window has been hidden for a while
// (`MainWindowOptions::release_view_after`) the web view is released with its web context,
// so the web content process ends and its memory goes back; the GtkWindow itself stays.
// Showing the window again builds a new view that loads the start page; the page reads its
// state through the commands. A window minimised (by the program or the user) counts as
// hidden for the release in the same way: minimised for that long, it lets go of its view,
// and restoring it builds a new one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "gtk_shell/bridge.h"

// The window's GTK and WebKit objects, for the shell and the tests that drive them; their
// headers stay out of this one.
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GAppLaunchContext GAppLaunchContext;

namespace app_lib::gtk_shell {

// The target of the desktop shell's log records (the window, the tray, the main loop).
inline constexpr std::string_view kLogTarget = "app_lib::gtk_shell";

inline constexpr const char* kMainWindowLabel = "main";

struct MainWindowOptions {
  std::string title = "Teskaron";
  int width = 1440;
  int height = 900;
  int min_width = 900;
  int min_height = 600;
  std::string url;  // empty: the embedded index page (or the development server)
  // How long the window stays hidden before its web view is released; zero or less keeps
  // the view for good.
  std::chrono::milliseconds release_view_after = std::chrono::seconds(30);
};

struct MainWindowHandlers {
  // Whether a name is one of the product's commands.
  std::function<bool(std::string_view)> is_command;
  // Runs a product command; answers through the reply (now or later, on the main thread).
  std::function<void(const std::string& name, const base::Json& args, CommandReply reply)> run_command;
  // The user asked to close the window. True lets the close proceed (the window hides and
  // `exit` is called with 0); false keeps the program running (the handler hides it).
  std::function<bool()> close_requested;
  // The page asked to end the process (restart: start it again afterwards).
  std::function<void(int code, bool restart)> exit;
  // Opens an http(s) address outside the window (null: the user's browser).
  std::function<void(const std::string& uri)> open_external;
  // A page was built (true) or let go of (false); called on the main thread.
  std::function<void(bool open)> page_changed;
  // The window was shown (true) or hidden (false).
  std::function<void(bool visible)> visibility_changed;
  // The window was minimised (true) or restored from it (false).
  std::function<void(bool minimized)> minimized_changed;
  // The view was released after the window had been hidden for `release_view_after`. The
  // callee may destroy the window (the window host ends its process here); when it is
  // set the window does not trim the allocator itself.
  std::function<void()> view_released;
};

class MainWindow {
 public:
  MainWindow(MainWindowOptions options, MainWindowHandlers handlers);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void show();     // de-minimizes, shows and focuses
  void hide();
  // Asks the window manager to minimise the window, and from now on counts it as
  // minimised (a desktop may not tell it so); unminimize() restores it.
  void minimize();
  void unminimize();
  bool visible() const;
  // Whether the window is minimised (asked for, or as the window manager last said).
  bool minimized() const;
  // As if the user had clicked the window's close button.
  void request_close();

  // Runs `script` in the page's main world, without waiting for it; nothing while the view
  // is released.
  void run_page_script(const std::string& script);

  // Whether the page has finished loading (for tests and the start-up measurement).
  bool loaded() const;
  GtkWindow* window() const;
  // Null before the window is first shown and while the view is released (the window
  // hidden for long enough).
  WebKitWebView* view() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> const impl_;
};

// Opens an http(s) address in the user's browser. False when there is none.
// `error`, when given, receives why no browser started.
bool open_in_browser(const std::string& uri, std::string* error = nullptr);
// A new launch context (the caller unrefs it) for programs started for the user: they get
// this process's environment without the engine settings the program made for its own
// window (the names base::withheld_from_children gives).
GAppLaunchContext* new_user_launch_context();

}  // namespace app_lib::gtk_shell
