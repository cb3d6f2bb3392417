// Helpers for the tests of the GTK shell: pumping the main loop until a condition holds,
// and running script in the window's page. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app_ui/shell.h"
#include "gtk_shell/gtk_shell.h"

namespace app_lib::testing {

// Iterates the GTK main context until `condition` holds or `limit` has passed.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));
// Iterates the main context for about `duration`.
void pump_for(std::chrono::milliseconds duration);

struct JsOutcome {
  bool ok = false;     // the script's promise resolved
  std::string value;   // resolved: the value as compact JSON; rejected: the rejection
                       // value when it is a string, else "THROWN: " and its text
};

// Runs the body of an async function in the page's main world and waits for it.
JsOutcome run_js(WebKitWebView* view, const std::string& body);
// The same in the page of the shell's window host process (started with test_eval).
JsOutcome run_js_in_host(gtk_shell::GtkShell& shell, const std::string& body);

// A picture of the visible part of the page, written to `png`.
struct Snapshot {
  bool taken = false;  // the web view gave a picture
  bool saved = false;  // it was written as PNG
  int width = 0;       // its width in pixels
};
Snapshot save_snapshot(WebKitWebView* view, const std::filesystem::path& png);

// The live web content processes (WebKitWebProcess) among this process's descendants,
// read from /proc. A process that ends while /proc is read is left out, and so is one that
// has ended and is waiting to be reaped. Any thread.
std::vector<pid_t> web_content_processes();
// Every live process among this process's descendants, with its program's file name.
std::vector<std::pair<pid_t, std::string>> live_descendants();
// Whether process `pid` exists and has not ended (a zombie has).
bool process_running(pid_t pid);

// A shell environment inside the tests' temporary HOME.
app_ui::ShellEnvironment test_environment();

// The status record the tests' stand-in for daemon_status answers; the page shows its
// install id.
base::OrderedJson fake_daemon_status();

// Window hosts run inside the test's own process, on its main loop, connected to the
// shell by the same pipes and messages as the window host's process: the tests reach the
// window and its web view directly. A host that is done (hidden long enough) is destroyed
// from the loop, as its process would end. Main thread.
class InProcessWindowHosts {
 public:
  // `open_external`: where the page's links go (null: the browser).
  explicit InProcessWindowHosts(std::function<void(const std::string&)> open_external = nullptr);
  ~InProcessWindowHosts();
  InProcessWindowHosts(const InProcessWindowHosts&) = delete;
  InProcessWindowHosts& operator=(const InProcessWindowHosts&) = delete;

  // For GtkShellOptions::launch_window_host.
  gtk_shell::WindowHostLauncher launcher();
  // The window of the host that runs now; null while none does.
  gtk_shell::MainWindow* window() const;
  // Its web view; null while there is none.
  WebKitWebView* view() const;
  // How many hosts were started.
  int started() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A private session bus (a dbus-daemon of its own, its socket in `dir`) with a stand-in
// tray host on it: a connection owning the StatusNotifier watcher's name, which is what
// the program looks for to know whether the desktop shows tray icons. Calls made to the
// stand-in are answered "unknown method". The bus ends with the object. Any thread.
class StandInTrayHost {
 public:
  explicit StandInTrayHost(const std::filesystem::path& dir);
  ~StandInTrayHost();
  StandInTrayHost(const StandInTrayHost&) = delete;
  StandInTrayHost& operator=(const StandInTrayHost&) = delete;

  // Empty when the bus is up and the name is owned; otherwise what went wrong.
  const std::string& error() const { return error_; }
  // The bus address, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  pid_t daemon_ = -1;
  GDBusConnection* connection_ = nullptr;
  std::string address_;
  std::string error_;
};

}  // namespace app_lib::testing
