#include "gtk_shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/program_module.h"
#include "base/service_settings.h"
#include "base/subprocess.h"
#include "gtk_shell/web_assets.h"
#include "gtk_shell/window_protocol.h"

namespace app_lib::gtk_shell {

namespace {


constexpr const char* kTrayIconName = "teskaron";

base::Status no_window(std::string_view label) {
  return base::fail("창이 없습니다: " + std::string(label));
}

// Writes the tray image where the indicator host can read it; returns the folder.
std::string write_tray_icon(const std::string& wanted) {
  namespace fs = std::filesystem;
  fs::path dir = wanted.empty() ? fs::path(g_get_user_runtime_dir()) / base::kBundleIdentifier / "icons" : fs::path(wanted);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (auto png = find_icon("teskaron-128.png")) {
    // The indicator host may read it at any moment: the old image or the new, never a
    // part. A link at the path is replaced, not written through.
    (void)base::write_file_atomically(dir / (std::string(kTrayIconName) + ".png"), *png,
                                      {.mode = std::nullopt, .follow_links = false});
  }
  return dir.string();
}

void log_missing_tray_host_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!tray_host_present()) {
      base::log_info(kLogTarget,
                     "teskaron runner: no tray host on this desktop (no StatusNotifier watcher); "
                     "the tray icon is not shown and the window stays the way to reach Teskaron");
    }
  });
}

}  // namespace

base::Result<std::unique_ptr<app_ui::Shell>> make_gtk_shell(const app_ui::ShellEnvironment& environment,
                                                           std::function<void()> request_restart) {
  if (!app_ui::display_available()) return base::fail(std::string(app_ui::kNoDisplay));
  prepare_engine_environment();
  g_set_prgname("teskaron");
  g_set_application_name("Teskaron");
  if (!gtk_init_check(nullptr, nullptr)) return base::fail("GTK could not open the display");
  GtkShellOptions options;
  options.request_restart = std::move(request_restart);
  return std::unique_ptr<app_ui::Shell>(std::make_unique<GtkShell>(environment, std::move(options)));
}

GtkShell::GtkShell(app_ui::ShellEnvironment environment, GtkShellOptions options)
    : environment_(std::move(environment)),
      options_(std::move(options)),
      autostart_(environment_.autostart),
      main_thread_(std::this_thread::get_id()) {
  loop_ = g_main_loop_new(nullptr, FALSE);
}

GtkShell::~GtkShell() {
  pool_.shutdown();
  stop_hosts();
  tray_.reset();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(posted_);
    if (drain_source_ != 0) g_source_remove(drain_source_);
    drain_source_ = 0;
    loop_ended_ = true;
  }
  dropped.clear();
  // Run what GTK has left, so nothing refers to us afterwards; bounded, as a source that
  // is always ready would never let this end.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  g_main_loop_unref(loop_);
}

base::Result<int> GtkShell::run(app_ui::ShellHandlers handlers) {
  handlers_ = std::move(handlers);
  main_thread_ = std::this_thread::get_id();
  // The window exists from here on as far as the program knows; its process starts with
  // its first show.
  window_ready_ = true;

  guint stop_source = 0;
  if (handlers_.stop_fd >= 0) {
    stop_source = g_unix_fd_add(
        handlers_.stop_fd, G_IO_IN,
        +[](gint, GIOCondition, gpointer self) -> gboolean {
          auto* shell = static_cast<GtkShell*>(self);
          if (shell->handlers_.stop_readable) shell->handlers_.stop_readable();
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  if (handlers_.setup) {
    auto status = handlers_.setup();
    if (!status.ok()) {
      if (stop_source != 0) g_source_remove(stop_source);
      stop_hosts();
      return base::fail(status.error());
    }
  }

  bool run_loop = false;
  {
    std::lock_guard lock(mutex_);
    loop_started_ = true;
    run_loop = !exit_requested_;
  }
  if (run_loop) g_main_loop_run(loop_);

  std::deque<std::function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard lock(mutex_);
    loop_ended_ = true;
    dropped.swap(posted_);
    code = exit_code_;
  }
  dropped.clear();
  if (stop_source != 0) g_source_remove(stop_source);
  // The window goes with the loop: its process ends now.
  stop_hosts();
  return code;
}

bool GtkShell::notify(app_ui::DesktopNotification notification) {
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return false;
  }
  post([this, n = std::move(notification)]() mutable {
    if (!notifications_) notifications_ = std::make_unique<Notifications>("Teskaron");
    notifications_->show(std::move(n));
  });
  return true;
}

base::Status GtkShell::open_url(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string why = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return base::fail(why);
}

void GtkShell::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (loop_ended_) return;
  posted_.push_back(std::move(task));
  if (drain_source_ == 0) {
    // An idle source always runs in the loop's thread (g_main_context_invoke would run the
    // task right here when the loop happens to be idle).
    drain_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->drain_posted();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
}

void GtkShell::drain_posted() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(posted_);
    drain_source_ = 0;
  }
  for (auto& t : tasks) {
    if (t) t();
  }
}

void GtkShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
  }
  g_main_loop_quit(loop_);
}

// --- the window host --------------------------------------------------------------------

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
  explicit ChildWindowHost(base::Subprocess child)
      : child_(std::move(child)), exit_watch_(base::open_exit_watch(child_.pid())) {}

  std::optional<base::ExitStatus> try_wait() override {
    auto status = child_.try_wait();
    if (!status.ok()) return base::ExitStatus::from_wait_status(0);  // nothing left to wait for
    return *status;
  }

  int exit_fd() const override { return exit_watch_.get(); }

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
  started.to_host = child->take_stdin();
  started.from_host = child->take_stdout();
  started.process = std::make_unique<ChildWindowHost>(std::move(*child));
  return started;
}

base::Status GtkShell::start_host() {
  if (host_) return {};
  WindowHostOptions host_options;
  host_options.window = options_.window;
  base::Result<StartedWindowHost> started = base::fail("");
  if (options_.launch_window_host) {
    started = options_.launch_window_host(host_options);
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
  ++host_generation_;
  host_visible_ = false;
  host_minimized_ = false;
  host_process_ = std::move(started->process);
  host_ = std::make_unique<LineChannel>(
      std::move(started->from_host), std::move(started->to_host),
      [this](const base::Json& m) { handle_host_message(m); }, [this] { host_output_ended(); });
  return {};
}

void GtkShell::handle_host_message(const base::Json& json) {
  const auto message = protocol::decode_from_host(json);
  if (!message) return;
  if (const auto* command = std::get_if<protocol::Command>(&*message)) {
    if (!handlers_.invoke_command) {
      answer(host_generation_, command->id, base::fail("알 수 없는 명령입니다: " + command->name));
      return;
    }
    handlers_.invoke_command(command->name, command->args,
                             [this, generation = host_generation_, id = command->id](base::Result<base::OrderedJson> r) {
                               answer(generation, id,
                                      r.ok() ? base::Result<std::string>(base::to_compact(*r))
                                             : base::Result<std::string>(base::fail(r.error())));
                             });
  } else if (std::holds_alternative<protocol::CloseAsked>(*message)) {
    // As the window's close button did in this process: the program's handler decides
    // (it may hide the window); an allowed close ends the loop with 0.
    if (!handlers_.close_requested || handlers_.close_requested(std::string(kMainWindowLabel))) {
      if (host_) host_->send(protocol::encode(protocol::ToHost{protocol::WindowOp{protocol::WindowOp::Kind::hide}}));
      exit(0);
    }
  } else if (const auto* asked = std::get_if<protocol::ExitAsked>(&*message)) {
    if (asked->restart) {
      restart_requested_ = true;
      if (options_.request_restart) options_.request_restart();
    }
    exit(asked->code);
  } else if (const auto* browser = std::get_if<protocol::BrowserOpened>(&*message)) {
    if (handlers_.browser_opened) handlers_.browser_opened(browser->url, browser->opened ? std::string() : browser->error);
  } else if (const auto* page = std::get_if<protocol::PageState>(&*message)) {
    page_open_.store(page->open);
  } else if (const auto* visibility = std::get_if<protocol::Visibility>(&*message)) {
    host_visible_ = visibility->visible;
  } else if (const auto* minimized = std::get_if<protocol::Minimized>(&*message)) {
    host_minimized_ = minimized->minimized;
  } else if (const auto* evaluated = std::get_if<protocol::Evaluated>(&*message)) {
    const auto it = evaluations_.find(evaluated->id);
    if (it == evaluations_.end()) return;
    auto done = std::move(it->second);
    evaluations_.erase(it);
    done(evaluated->ok, evaluated->value);
  }
}

// The host's output ended: it is ending (hidden long enough, or it failed). What it left
// unanswered is dropped; the window counts as hidden, and the next show starts a new one.
void GtkShell::host_output_ended() {
  // A minimised window's host ends after its delay as a hidden one's does.
  ended_hosts_.push_back(EndedHost{std::move(host_process_), host_visible_ && !host_minimized_, host_minimized_,
                                   std::chrono::steady_clock::now(), {}});
  page_open_.store(false);
  host_visible_ = false;
  host_minimized_ = false;
  ++host_generation_;  // late answers for it go nowhere
  for (auto& [id, done] : evaluations_) done(false, "the window's process ended");
  evaluations_.clear();
  host_.reset();  // a channel may be destroyed from its own callback
  reap_ended_hosts();
}

void GtkShell::reap_ended_hosts() {
  // How long a host whose output ended may take to end before it is killed, and how often
  // one without an exit descriptor is looked at.
  constexpr auto kReapLimit = std::chrono::seconds(2);
  constexpr auto kUnwatchedLook = std::chrono::milliseconds(20);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = ended_hosts_.begin(); it != ended_hosts_.end();) {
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
    if (it->was_visible || !status->success() || killed) {
      base::log_warn(kLogTarget, "teskaron runner: the window's process ended" +
                                     std::string(it->was_visible ? " while the window was shown" : "") + " (" +
                                     status->to_string() + (killed ? ", killed after closing its output" : "") +
                                     "); the window is hidden until it is shown again");
    } else {
      base::log_info(kLogTarget, it->was_minimized ? "teskaron runner: the minimised window's process ended"
                                                   : "teskaron runner: the hidden window's process ended");
    }
    it = ended_hosts_.erase(it);
  }
  if (reap_source_ != 0) g_source_remove(reap_source_);
  reap_source_ = 0;
  if (ended_hosts_.empty()) return;
  // A host that can be watched wakes this when it ends; the timer is its limit.
  auto next = std::chrono::steady_clock::time_point::max();
  for (auto& ended : ended_hosts_) {
    if (!ended.exit_watch && ended.process && ended.process->exit_fd() >= 0) {
      GSource* watch = g_unix_fd_source_new(ended.process->exit_fd(), G_IO_IN);
      g_source_set_callback(
          watch,
          G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer self) -> gboolean {
            static_cast<GtkShell*>(self)->reap_ended_hosts();
            return G_SOURCE_REMOVE;
          }),
          this, nullptr);
      ended.exit_watch = SourceRef::attach(watch);
    }
    next = std::min(next, ended.exit_watch ? ended.since + kReapLimit : now + kUnwatchedLook);
  }
  const auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()),
                             std::chrono::milliseconds(0));
  reap_source_ = g_timeout_add(
      static_cast<guint>(wait.count()),
      +[](gpointer self) -> gboolean {
        auto* shell = static_cast<GtkShell*>(self);
        shell->reap_source_ = 0;
        shell->reap_ended_hosts();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Ends the window host, if one runs: its input closes (it ends by itself), and after the
// grace period it is killed. Either way it is reaped before this returns.
void GtkShell::stop_hosts() {
  if (host_) {
    host_.reset();
    ended_hosts_.push_back(
        EndedHost{std::move(host_process_), host_visible_, host_minimized_, std::chrono::steady_clock::now(), {}});
  }
  page_open_.store(false);
  host_visible_ = false;
  host_minimized_ = false;
  ++host_generation_;
  for (auto& [id, done] : evaluations_) done(false, "the window's process ended");
  evaluations_.clear();
  const auto deadline = std::chrono::steady_clock::now() + options_.host_stop_grace;
  for (auto& ended : ended_hosts_) {
    if (!ended.process) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ended.process->stop(std::max(left, std::chrono::milliseconds(0)));
  }
  ended_hosts_.clear();
  if (reap_source_ != 0) g_source_remove(reap_source_);
  reap_source_ = 0;
}

void GtkShell::answer(std::uint64_t generation, std::int64_t id, base::Result<std::string> result) {
  auto deliver = [this, generation, id, result = std::move(result)]() mutable {
    if (generation != host_generation_ || !host_) return;  // its host has gone
    host_->send(protocol::encode(
        result.ok() ? protocol::CommandAnswer{id, *result, {}} : protocol::CommandAnswer{id, std::nullopt, result.error()}));
  };
  if (std::this_thread::get_id() == main_thread_) {
    deliver();
  } else {
    post(std::move(deliver));
  }
}

void GtkShell::evaluate_in_page(const std::string& script, std::function<void(bool, std::string)> done) {
  if (!host_) {
    done(false, "no window process");
    return;
  }
  const std::int64_t id = next_evaluation_++;
  evaluations_.emplace(id, std::move(done));
  host_->send(protocol::encode(protocol::Evaluate{id, script}));
}

bool GtkShell::has_window(std::string_view label) { return label == kMainWindowLabel && window_ready_; }

base::Status GtkShell::send_to_window(std::string_view label, protocol::WindowOp::Kind op, bool start) {
  if (!has_window(label)) return no_window(label);
  if (!host_) {
    if (!start) return {};  // no window process: the window is hidden already
    auto started = start_host();
    if (!started.ok()) return started;
  }
  host_->send(protocol::encode(protocol::WindowOp{op}));
  return {};
}

base::Status GtkShell::show_window(std::string_view label) { return send_to_window(label, protocol::WindowOp::Kind::show, true); }

base::Status GtkShell::hide_window(std::string_view label) { return send_to_window(label, protocol::WindowOp::Kind::hide, false); }

base::Status GtkShell::unminimize_window(std::string_view label) { return send_to_window(label, protocol::WindowOp::Kind::unminimize, true); }

base::Status GtkShell::minimize_window(std::string_view label) { return send_to_window(label, protocol::WindowOp::Kind::minimize, false); }

base::Status GtkShell::focus_window(std::string_view label) { return send_to_window(label, protocol::WindowOp::Kind::focus, true); }

void GtkShell::send_page_event(std::string_view name, const base::OrderedJson& detail) {
  // No page, nothing to tell: a page built later reads the state as it opens.
  if (!page_open_.load()) return;
  // The message is made here, on the sender's thread; the main loop only hands it over.
  // Always through the queue, also from the main thread, so events keep the order sent.
  post([this, message = protocol::encode(protocol::PageEvent{std::string(name), base::to_compact(detail)})] {
    if (host_) host_->send(message);
  });
}


std::vector<TrayItem> GtkShell::tray_items(const std::vector<app_ui::MenuItem>& menu) const {
  std::vector<TrayItem> items;
  for (const auto& m : menu) {
    TrayItem t;
    t.separator = m.kind == app_ui::MenuItem::Kind::separator;
    t.id = m.id;
    t.text = m.text;
    t.enabled = m.enabled;
    items.push_back(std::move(t));
  }
  return items;
}

base::Status GtkShell::create_tray(app_ui::TrayIconSpec icon) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& id : tray_ids_) {
      if (id == icon.id) return base::fail("트레이 아이콘이 이미 있습니다: " + icon.id);
    }
    // One indicator per program: a second icon would be a second entry in the panel.
    if (!tray_ids_.empty()) return base::fail("트레이 아이콘은 하나만 만들 수 있습니다");
    tray_ids_.push_back(icon.id);
  }
  log_missing_tray_host_once();
  auto handler = std::move(icon.on_menu_event);
  tray_ = std::make_unique<Tray>(icon.id, write_tray_icon(options_.tray_icon_dir), kTrayIconName,
                                 [handler](const std::string& id) {
                                   if (handler) handler(id);
                                 });
  tray_id_ = icon.id;
  tray_->set_menu(tray_items(icon.menu));
  tray_->set_tooltip(icon.tooltip);
  return {};
}

bool GtkShell::tray_host_present() { return gtk_shell::tray_host_present(); }

bool GtkShell::has_tray(std::string_view id) {
  std::lock_guard lock(mutex_);
  for (const auto& t : tray_ids_) {
    if (t == id) return true;
  }
  return false;
}

base::Status GtkShell::set_tray_menu(std::string_view id, std::vector<app_ui::MenuItem> menu) {
  if (!has_tray(id)) return base::fail("트레이 아이콘이 없습니다: " + std::string(id));
  auto items = tray_items(menu);
  auto apply = [this, items = std::move(items)] {
    if (tray_) tray_->set_menu(items);
  };
  if (std::this_thread::get_id() == main_thread_) {
    apply();
  } else {
    post(std::move(apply));
  }
  return {};
}

base::Status GtkShell::set_tray_tooltip(std::string_view id, std::string tooltip) {
  if (!has_tray(id)) return base::fail("트레이 아이콘이 없습니다: " + std::string(id));
  auto apply = [this, tooltip = std::move(tooltip)] {
    if (tray_) tray_->set_tooltip(tooltip);
  };
  if (std::this_thread::get_id() == main_thread_) {
    apply();
  } else {
    post(std::move(apply));
  }
  return {};
}

void GtkShell::spawn_blocking(app_ui::BlockingTask task) { pool_.spawn(std::move(task)); }


void restart_process(int argc, char** argv) {
  std::vector<char*> args;
  args.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--background" || a.starts_with("teskaron://")) continue;
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  // Without the engine variables this life set: the next one sets them again where the
  // user's environment leaves them open, and inherited they would count as the user's own
  // choice and reach the programs it starts.
  std::vector<std::string> environment = base::environment_for_children();
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  ::execve("/proc/self/exe", args.data(), envp.data());
  base::log_warn(kLogTarget, std::string("teskaron runner: restart failed: ") + std::strerror(errno));
}

}  // namespace app_lib::gtk_shell
