/*
 * Starts the window's process, talks to it over a pair of pipes and cleans up after it. At most
 * one host is current; messages from it update the cached window state, reach the handlers or
 * complete an evaluation. When its output ends, its process moves to a list of ended hosts and the
 * client is at once ready to start another. The list is worked off on the main loop, woken by exit
 * descriptors and a single timer, and a host that lingers is killed. A generation counter keeps
 * late answers from reaching a newer host.
 */
#include "gtk_shell/window_host_client.h"

#include <glib-unix.h>

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/program_module.h"

namespace app_lib::gtk_shell {

// Returns the first candidate that is a regular file. The error_code overload makes an
// inaccessible candidate count as absent instead of throwing.
std::filesystem::path find_window_host_program() {
  for (const auto& candidate : base::program_module_paths(kWindowHostProgram)) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

namespace {

class ChildWindowHost final : public WindowHostProcess {
 public:
  // exit_watch_ takes the pid from the member child_, which is declared first and so is already
  // initialised; the parameter has been moved from by then.
  explicit ChildWindowHost(base::Subprocess child)
      : child_(std::move(child)), exit_watch_(base::open_exit_watch(child_.pid())) {}

  std::optional<base::ExitStatus> try_wait() override {
    auto status = child_.try_wait();
    // A failed wait is reported as a clean exit, so the reaper drops the entry instead of looking
    // at it until the limit.
    if (!status.ok()) return base::ExitStatus::from_wait_status(0);  // nothing left to wait for
    return *status;
  }

  int exit_fd() const override { return exit_watch_.get(); }

  // Blocks the caller. A host still running after `grace`, or one whose wait failed, is killed and
  // then waited for without a limit, so that it is reaped.
  base::ExitStatus stop(std::chrono::milliseconds grace) override {
    auto status = child_.wait_for(grace);
    if (status.ok() && *status) return **status;
    (void)child_.kill();
    auto killed = child_.wait();
    return killed.ok() ? *killed : base::ExitStatus::from_wait_status(0);
  }

 private:
  base::Subprocess child_;
  base::UniqueFd exit_watch_;  // readable once the child has ended; invalid without pidfds
};

}  // namespace

base::Result<StartedWindowHost> spawn_window_host(const std::filesystem::path& program,
                                                  const WindowHostOptions& options,
                                                  const std::vector<std::string>& extra_args) {
  base::Command command;
  command.program = program;
  // Only the release delay and the test flag cross to the new process; `open_external` cannot.
  // Since window_host_main reads its arguments from left to right, a delay repeated in extra_args
  // overrides this one.
  command.args = {"--release-after-ms", std::to_string(options.window.release_view_after.count())};
  if (options.test_eval) command.args.push_back("--test-eval");
  command.args.insert(command.args.end(), extra_args.begin(), extra_args.end());
  command.stdin_mode = base::Stdio::piped;
  command.stdout_mode = base::Stdio::piped;
  command.stderr_mode = base::Stdio::inherit;
  // A group of its own: a Ctrl-C meant for the program does not end the window behind
  // its back (the program ends it as it stops), and a kill takes the engine's processes
  // under it as well.
  command.own_process_group = true;
  auto child = base::Subprocess::spawn(command);
  if (!child) return base::fail(program.string() + ": " + child.error());
  StartedWindowHost started;
  // The pipe ends are taken out before the child is moved into its wrapper. Closing to_host later
  // is what tells the host to end.
  started.to_host = child->take_stdin();
  started.from_host = child->take_stdout();
  started.process = std::make_unique<ChildWindowHost>(std::move(*child));
  return started;
}

WindowHostClient::WindowHostClient(Options options, Handlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers)) {}

WindowHostClient::~WindowHostClient() { stop(); }

// Does nothing when a host is already running. On failure the client's state is unchanged, so
// start() can be tried again.
base::Status WindowHostClient::start() {
  if (host_) return {};
  WindowHostOptions host_options;
  host_options.window = options_.window;
  // A placeholder; each branch below overwrites it.
  base::Result<StartedWindowHost> started = base::fail("");
  if (options_.launch) {
    started = options_.launch(host_options);
  } else {
    const auto program = find_window_host_program();
    if (program.empty()) {
      started = base::fail(std::string("no ") + kWindowHostProgram + " beside the program");
    } else {
      started = spawn_window_host(program, host_options);
    }
  }
  if (!started) {
    base::log_warn(kLogTarget, "teskaron runner: the window could not be started: " + started.error());
    return base::fail("창을 열 수 없습니다: " + started.error());
  }
  // Counted up here and again when the host is forgotten: the first host runs as 1, its end makes
  // 2, the next host is 3. An answer stamped 1 then matches nothing.
  ++generation_;
  visible_ = false;
  minimized_ = false;
  process_ = std::move(started->process);
  // What the host writes is this channel's input, and the reverse. process_ is set first because
  // output_ended() moves it away.
  host_ = std::make_unique<LineChannel>(
      std::move(started->from_host), std::move(started->to_host), [this](const base::Json& m) { handle(m); },
      [this] { output_ended(); });
  return {};
}

void WindowHostClient::send(const protocol::ToHost& message) { send(protocol::encode(message)); }

void WindowHostClient::send(const base::Json& encoded) {
  if (host_) host_->send(encoded);
}

// The caller passes the generation it saw when the command arrived. Ids alone would not do, since
// every new host process counts its commands from 1 again.
void WindowHostClient::answer(std::uint64_t generation, std::int64_t id, const base::Result<std::string>& result) {
  if (generation != generation_ || !host_) return;  // its host has gone
  send(result.ok() ? protocol::CommandAnswer{id, *result, {}} : protocol::CommandAnswer{id, std::nullopt, result.error()});
}

// Without a host, `done` runs before this returns. Otherwise it is stored before the message goes
// out and runs when the result arrives or, failing that, when the host is forgotten.
void WindowHostClient::evaluate(const std::string& script, std::function<void(bool, std::string)> done) {
  if (!host_) {
    done(false, "no window process");
    return;
  }
  const std::int64_t id = next_evaluation_++;
  evaluations_.emplace(id, std::move(done));
  send(protocol::Evaluate{id, script});
}

void WindowHostClient::handle(const base::Json& json) {
  const auto message = protocol::decode_from_host(json);
  if (!message) return;
  if (const auto* command = std::get_if<protocol::Command>(&*message)) {
    if (handlers_.command) handlers_.command(*command);
  } else if (std::holds_alternative<protocol::CloseAsked>(*message)) {
    if (handlers_.close_asked) handlers_.close_asked();
  } else if (const auto* asked = std::get_if<protocol::ExitAsked>(&*message)) {
    if (handlers_.exit_asked) handlers_.exit_asked(*asked);
  } else if (const auto* browser = std::get_if<protocol::BrowserOpened>(&*message)) {
    if (handlers_.browser_opened) handlers_.browser_opened(*browser);
  } else if (const auto* page = std::get_if<protocol::PageState>(&*message)) {
    page_open_.store(page->open);
  } else if (const auto* visibility = std::get_if<protocol::Visibility>(&*message)) {
    visible_ = visibility->visible;
  } else if (const auto* minimized = std::get_if<protocol::Minimized>(&*message)) {
    minimized_ = minimized->minimized;
  } else if (const auto* evaluated = std::get_if<protocol::Evaluated>(&*message)) {
    const auto it = evaluations_.find(evaluated->id);
    if (it == evaluations_.end()) return;
    auto done = std::move(it->second);
    // Removed before it is called, so `done` may start another evaluation and a repeated result is
    // ignored.
    evaluations_.erase(it);
    done(evaluated->ok, evaluated->value);
  }
}

// Resets what was known about the host and fails its pending evaluations. host_ and process_ are
// left to the callers, which move the process to ended_ first.
void WindowHostClient::forget_host() {
  page_open_.store(false);
  visible_ = false;
  minimized_ = false;
  ++generation_;  // late answers for it go nowhere
  for (auto& [id, done] : evaluations_) done(false, "the window's process ended");
  evaluations_.clear();
}

// The host's output ended: it is ending (hidden long enough, or it failed). The window
// counts as hidden, and the next show starts a new one.
void WindowHostClient::output_ended() {
  // A minimised window's host ends after its delay as a hidden one's does.
  ended_.push_back(EndedHost{std::move(process_), visible_ && !minimized_, minimized_,
                             std::chrono::steady_clock::now(), {}});
  // Clears the visibility flags, so it has to follow the entry above, which records them.
  forget_host();
  host_.reset();  // a channel may be destroyed from its own callback
  reap_ended();
}

// One pass over the ended hosts: reaps and logs those that are finished, kills those past the
// limit, then arranges the next wake-up for the rest. It runs when an output ends, when a watched
// process exits and when the timer fires.
void WindowHostClient::reap_ended() {
  // How long a host whose output ended may take to end before it is killed, and how often
  // one without an exit descriptor is looked at.
  constexpr auto kReapLimit = std::chrono::seconds(2);
  constexpr auto kUnwatchedLook = std::chrono::milliseconds(20);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = ended_.begin(); it != ended_.end();) {
    // An entry without a process counts as a clean exit and is removed in this pass.
    std::optional<base::ExitStatus> status = it->process ? it->process->try_wait() : base::ExitStatus::from_wait_status(0);
    bool killed = false;
    if (!status && now - it->since >= kReapLimit) {
      status = it->process->stop(std::chrono::milliseconds(0));
      killed = true;
    }
    if (!status) {
      ++it;
      continue;
    }
    // A hidden host that exits with status 0 is routine and logged as information. One that was
    // shown, exited with an error or had to be killed is a warning.
    if (it->was_visible || !status->success() || killed) {
      base::log_warn(kLogTarget, "teskaron runner: the window's process ended" +
                                     std::string(it->was_visible ? " while the window was shown" : "") + " (" +
                                     status->to_string() + (killed ? ", killed after closing its output" : "") +
                                     "); the window is hidden until it is shown again");
    } else {
      base::log_info(kLogTarget, it->was_minimized ? "teskaron runner: the minimised window's process ended"
                                                   : "teskaron runner: the hidden window's process ended");
    }
    it = ended_.erase(it);
  }
  // Each pass sets the timer anew from the hosts that remain, so at most one is pending.
  if (reap_source_ != 0) g_source_remove(reap_source_);
  reap_source_ = 0;
  if (ended_.empty()) return;
  // A host that can be watched wakes this when it ends; the timer is its limit.
  auto next = std::chrono::steady_clock::time_point::max();
  for (auto& ended : ended_) {
    // The watch is made once per host and kept across passes. Its callback gets the client rather
    // than the entry, because entries move when the vector changes.
    if (!ended.exit_watch && ended.process && ended.process->exit_fd() >= 0) {
      GSource* watch = g_unix_fd_source_new(ended.process->exit_fd(), G_IO_IN);
      g_source_set_callback(
          watch,
          G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer self) -> gboolean {
            static_cast<WindowHostClient*>(self)->reap_ended();
            return G_SOURCE_REMOVE;
          }),
          this, nullptr);
      ended.exit_watch = SourceRef::attach(watch);
    }
    // The earliest need wins. A watched host whose output ended 0.5 s ago needs a look in 1.5 s;
    // an unwatched one beside it brings that down to 20 ms.
    next = std::min(next, ended.exit_watch ? ended.since + kReapLimit : now + kUnwatchedLook);
  }
  // Rounded up, since a timer firing just short of the limit would find nothing to kill yet. The
  // floor of 0 keeps an already passed time from becoming a huge unsigned delay.
  const auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()),
                             std::chrono::milliseconds(0));
  reap_source_ = g_timeout_add(
      static_cast<guint>(wait.count()),
      +[](gpointer self) -> gboolean {
        auto* client = static_cast<WindowHostClient*>(self);
        // Cleared first, because GLib removes this source when the callback returns and
        // reap_ended() would otherwise remove it too.
        client->reap_source_ = 0;
        client->reap_ended();
        return G_SOURCE_REMOVE;
      },
      this);
}

void WindowHostClient::stop() {
  if (host_) {
    // Destroying the channel closes the host's input, which asks it to end by itself.
    host_.reset();
    ended_.push_back(EndedHost{std::move(process_), visible_, minimized_, std::chrono::steady_clock::now(), {}});
  }
  forget_host();
  // One deadline covers all hosts, including those already ending. With a grace of 1 s, if the
  // first takes 700 ms, the second has 300 ms left, and once the time is used up the rest get 0.
  const auto deadline = std::chrono::steady_clock::now() + options_.stop_grace;
  for (auto& ended : ended_) {
    if (!ended.process) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ended.process->stop(std::max(left, std::chrono::milliseconds(0)));
  }
  ended_.clear();
  // The timer holds a plain pointer to this client, and the destructor relies on stop(), so it
  // must not stay armed.
  if (reap_source_ != 0) g_source_remove(reap_source_);
  reap_source_ = 0;
}

}  // namespace app_lib::gtk_shell
