// The window host: the main window (GTK window, web view and the page's bridge) on the
// far side of a line channel from the program. The program's shell (GtkShell) sends it
// what to do with the window and the page's events and answers its commands; it tells the
// program of the page's commands, the close button, the page's exit requests, whether a
// page is open and whether the window is visible.
//
// It normally runs alone in the `teskaron-window` process (window_host_main.cpp), which
// ends when the window has been hidden (or minimised) for
// `MainWindowOptions::release_view_after`: with
// it go the engine's libraries and everything it kept, which would otherwise stay in the
// program for good. The window tests also run it inside their own process.
//
// Messages, one JSON object a line. To the host ("op"):
//   show, hide, unminimize, minimize, focus
//   event {name, detail: the detail as JSON text}
//   reply {id, value: the value as JSON text} or reply {id, error}
//   eval {id, script} (only with `test_eval`; for tests)
// From the host ("type"):
//   command {id, name, args: the arguments as JSON text}
//   close                     the user asked to close the window
//   exit {code, restart}      the page asked to end (or restart) the program
//   page {open}               a page was built or let go of
//   visible {visible}         the window was shown or hidden
//   minimized {minimized}     the window was minimised or restored from it
//   evaluated {id, ok, value} (tests)
// JSON values travel as text so that their members keep the order they were made in.
//
// Thread contract: main thread (the GTK thread) only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/subprocess.h"
#include "gtk_shell/line_channel.h"
#include "gtk_shell/main_window.h"

typedef struct _GCancellable GCancellable;

namespace app_lib::gtk_shell {

// The window host's program file, installed beside the shell's module.
inline constexpr const char* kWindowHostProgram = "teskaron-window";

struct WindowHostOptions {
  MainWindowOptions window;
  // Answers `eval` messages (run script in the page). Tests only: the program never asks.
  bool test_eval = false;
  // Opens web addresses the page links to; null: the user's browser. Tests only.
  std::function<void(const std::string& uri)> open_external;
};

class WindowHost {
 public:
  // Why the host is done.
  enum class End { input_closed, released };

  // Reads from `input`, writes to `output`. `done` is called once, when the program closed
  // the input or the window released its view after being hidden; the caller then
  // destroys the host (not from inside `done`) and ends.
  WindowHost(WindowHostOptions options, base::UniqueFd input, base::UniqueFd output, std::function<void(End)> done);
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // The window, for tests.
  MainWindow* window() const { return window_.get(); }

 private:
  void handle(const base::Json& message);
  void finish(End why);

  WindowHostOptions options_;
  std::function<void(End)> done_;
  std::unique_ptr<LineChannel> channel_;
  std::unique_ptr<MainWindow> window_;
  std::map<std::int64_t, CommandReply> replies_;  // the page's commands still waiting
  std::int64_t next_id_ = 1;
  bool finished_ = false;
  GCancellable* evaluations_ = nullptr;  // the test evaluations still running
};

// The window host's process: standard input and output carry the channel. Returns the
// exit status. `argv`: --release-after-ms N, --test-eval; any other argument is refused.
int window_host_main(int argc, char** argv);

}  // namespace app_lib::gtk_shell
