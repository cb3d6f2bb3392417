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

#include "base/log.h"
#include "base/service_settings.h"

namespace app_lib::gtk_shell {

namespace {

base::Status no_window(std::string_view label) {
  return base::fail("창이 없습니다: " + std::string(label));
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
      main_thread_(std::this_thread::get_id()),
      host_(WindowHostClient::Options{.window = options_.window,
                                      .launch = options_.launch_window_host,
                                      .stop_grace = options_.host_stop_grace},
            WindowHostClient::Handlers{
                .command = [this](const protocol::Command& command) { host_command(command); },
                .close_asked = [this] { host_close_asked(); },
                .exit_asked = [this](const protocol::ExitAsked& asked) { host_exit_asked(asked); },
                .browser_opened =
                    [this](const protocol::BrowserOpened& browser) {
                      if (handlers_.browser_opened) {
                        handlers_.browser_opened(browser.url, browser.opened ? std::string() : browser.error);
                      }
                    },
            }) {
  loop_ = g_main_loop_new(nullptr, FALSE);
}

GtkShell::~GtkShell() {
  pool_.shutdown();
  host_.stop();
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
      host_.stop();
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
  host_.stop();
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

void GtkShell::host_command(const protocol::Command& command) {
  if (!handlers_.invoke_command) {
    host_.answer(host_.generation(), command.id, base::fail("알 수 없는 명령입니다: " + command.name));
    return;
  }
  handlers_.invoke_command(command.name, command.args,
                           [this, generation = host_.generation(), id = command.id](base::Result<base::OrderedJson> r) {
                             answer(generation, id,
                                    r.ok() ? base::Result<std::string>(base::to_compact(*r))
                                           : base::Result<std::string>(base::fail(r.error())));
                           });
}

// As the window's close button did in this process: the program's handler decides (it
// may hide the window); an allowed close ends the loop with 0.
void GtkShell::host_close_asked() {
  if (!handlers_.close_requested || handlers_.close_requested(std::string(kMainWindowLabel))) {
    host_.send(protocol::WindowOp{protocol::WindowOp::Kind::hide});
    exit(0);
  }
}

void GtkShell::host_exit_asked(const protocol::ExitAsked& asked) {
  if (asked.restart) {
    restart_requested_ = true;
    if (options_.request_restart) options_.request_restart();
  }
  exit(asked.code);
}

void GtkShell::answer(std::uint64_t generation, std::int64_t id, base::Result<std::string> result) {
  on_main_thread([this, generation, id, result = std::move(result)] { host_.answer(generation, id, result); });
}

void GtkShell::on_main_thread(std::function<void()> task) {
  if (std::this_thread::get_id() == main_thread_) {
    task();
  } else {
    post(std::move(task));
  }
}

void GtkShell::evaluate_in_page(const std::string& script, std::function<void(bool, std::string)> done) {
  host_.evaluate(script, std::move(done));
}

bool GtkShell::has_window(std::string_view label) { return label == kMainWindowLabel && window_ready_; }

base::Status GtkShell::send_to_window(std::string_view label, protocol::WindowOp::Kind op, bool start) {
  if (!has_window(label)) return no_window(label);
  if (!host_.running()) {
    if (!start) return {};  // no window process: the window is hidden already
    auto started = host_.start();
    if (!started.ok()) return started;
  }
  host_.send(protocol::WindowOp{op});
  return {};
}

base::Status GtkShell::show_window(std::string_view label) { return send_to_window(label, protocol::WindowOp::Kind::show, true); }

base::Status GtkShell::hide_window(std::string_view label) { return send_to_window(label, protocol::WindowOp::Kind::hide, false); }

base::Status GtkShell::unminimize_window(std::string_view label) { return send_to_window(label, protocol::WindowOp::Kind::unminimize, true); }

base::Status GtkShell::minimize_window(std::string_view label) { return send_to_window(label, protocol::WindowOp::Kind::minimize, false); }

base::Status GtkShell::focus_window(std::string_view label) { return send_to_window(label, protocol::WindowOp::Kind::focus, true); }

void GtkShell::send_page_event(std::string_view name, const base::OrderedJson& detail) {
  // No page, nothing to tell: a page built later reads the state as it opens.
  if (!host_.page_open()) return;
  // The message is made here, on the sender's thread; the main loop only hands it over.
  // Always through the queue, also from the main thread, so events keep the order sent.
  post([this, message = protocol::encode(protocol::PageEvent{std::string(name), base::to_compact(detail)})] {
    host_.send(message);
  });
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
