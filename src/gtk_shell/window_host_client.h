// The program's side of the window host (window_host.h): it starts the host's process
// when the window is first shown, speaks the window protocol with it, follows the end of
// its process on the loop (through the process's exit descriptor) and reaps it, and ends
// it when asked. What the host asks of the program (its page's commands, its close button,
// its exit, an address it opened in the browser) goes to the handlers; the answers come
// back through `answer`.
//
// Thread contract: created, used and destroyed on the main loop's thread, where the
// handlers run; `page_open` may be read from any thread.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/subprocess.h"
#include "gtk_shell/gobject_ref.h"
#include "gtk_shell/line_channel.h"
#include "gtk_shell/window_host.h"
#include "gtk_shell/window_protocol.h"

namespace app_lib::gtk_shell {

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


class WindowHostClient {
 public:
  struct Options {
    // The window's settings; `release_view_after` is how long the host lives on once the
    // window is hidden.
    MainWindowOptions window;
    // Starts the host; null: the teskaron-window program (find_window_host_program).
    WindowHostLauncher launch;
    // How long a stop waits for the host to end by itself before it is killed.
    std::chrono::milliseconds stop_grace = std::chrono::seconds(1);
  };
  struct Handlers {
    std::function<void(const protocol::Command& command)> command;
    std::function<void()> close_asked;
    std::function<void(const protocol::ExitAsked& asked)> exit_asked;
    std::function<void(const protocol::BrowserOpened& browser)> browser_opened;
  };

  WindowHostClient(Options options, Handlers handlers);
  ~WindowHostClient();  // stop()
  WindowHostClient(const WindowHostClient&) = delete;
  WindowHostClient& operator=(const WindowHostClient&) = delete;

  // Starts a host when none runs; the error is the window's Korean message.
  base::Status start();
  // Whether a host runs (its channel is open); whether its window is visible, minimised
  // and its page open, as it last said.
  bool running() const { return host_ != nullptr; }
  bool visible() const { return visible_; }
  bool minimized() const { return minimized_; }
  bool page_open() const { return page_open_.load(); }
  // Counts the hosts started and ended: an answer meant for one that has gone is dropped.
  std::uint64_t generation() const { return generation_; }

  // To the running host; nothing without one. `encoded`: a message already encoded.
  void send(const protocol::ToHost& message);
  void send(const base::Json& encoded);
  // The answer to a command of the host of `generation`.
  void answer(std::uint64_t generation, std::int64_t id, const base::Result<std::string>& result);
  // Tests: runs `script` in the page of a host started with --test-eval (see GtkShell).
  void evaluate(const std::string& script, std::function<void(bool ok, std::string value)> done);

  // Ends the host, if one runs: its input closes (it ends by itself), and after the grace
  // period it is killed; every ended host is reaped before this returns.
  void stop();

 private:
  void handle(const base::Json& message);
  void output_ended();
  void reap_ended();
  // The host is gone for the program: its window counts as hidden, what it left
  // unanswered is dropped.
  void forget_host();

  Options options_;
  Handlers handlers_;
  std::unique_ptr<LineChannel> host_;
  std::unique_ptr<WindowHostProcess> process_;
  std::uint64_t generation_ = 0;
  bool visible_ = false;
  bool minimized_ = false;
  // Whether the window has a page to tell of events: while it has none, events are
  // dropped on the sender's thread and do not wake the main loop.
  std::atomic<bool> page_open_{false};
  struct EndedHost {
    std::unique_ptr<WindowHostProcess> process;
    bool was_visible = false;  // shown and not minimised
    bool was_minimized = false;
    std::chrono::steady_clock::time_point since;
    SourceRef exit_watch;  // wakes the reaping when the process ends
  };
  std::vector<EndedHost> ended_;  // output ended, not yet reaped
  // The next look at the ended hosts: when one is to be killed, or soon for one that
  // cannot be watched.
  guint reap_source_ = 0;
  std::map<std::int64_t, std::function<void(bool, std::string)>> evaluations_;
  std::int64_t next_evaluation_ = 1;
};

}  // namespace app_lib::gtk_shell
