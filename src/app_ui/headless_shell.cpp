#include "app_ui/headless_shell.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"

namespace app_lib::app_ui {

HeadlessShell::HeadlessShell(ShellEnvironment environment)
    : environment_(std::move(environment)), autostart_(environment_.autostart) {
  auto pipe = base::make_pipe(/*nonblocking=*/true);
  if (pipe) {
    wake_read_ = std::move(pipe->read_end);
    wake_write_ = std::move(pipe->write_end);
  }
}

HeadlessShell::~HeadlessShell() { pool_.shutdown(); }

void HeadlessShell::wake() {
  if (wake_write_.valid()) (void)!::write(wake_write_.get(), "x", 1);
}

base::Result<int> HeadlessShell::run(ShellHandlers handlers) {
  handlers_ = std::move(handlers);
  if (handlers_.setup) {
    if (auto s = handlers_.setup(); !s) return base::fail(s.error());
  }
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      if (exit_code_) break;
      batch.swap(tasks_);
    }
    for (auto& task : batch) {
      task();
      std::lock_guard lock(mutex_);
      if (exit_code_) break;
    }
    {
      std::lock_guard lock(mutex_);
      if (exit_code_) break;
      if (!tasks_.empty()) continue;
    }
    pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {handlers_.stop_fd, POLLIN, 0}};
    const int n = ::poll(fds, handlers_.stop_fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) {
      base::log_warn(kLogTarget, "teskaron runner: main loop poll failed");
      exit(1);
      continue;
    }
    if (n > 0 && fds[0].revents != 0) {
      char buf[256];
      while (::read(wake_read_.get(), buf, sizeof buf) > 0) {
      }
    }
    if (n > 0 && handlers_.stop_fd >= 0 && fds[1].revents != 0) {
      if (handlers_.stop_readable) {
        handlers_.stop_readable();
      } else {
        exit(0);
      }
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  tasks_.clear();
  return *exit_code_;
}

void HeadlessShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    tasks_.push_back(std::move(task));
  }
  wake();
}

void HeadlessShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  wake();
}

bool HeadlessShell::has_window(std::string_view) { return false; }
base::Status HeadlessShell::show_window(std::string_view) { return base::fail("no window"); }
base::Status HeadlessShell::hide_window(std::string_view) { return base::fail("no window"); }
base::Status HeadlessShell::unminimize_window(std::string_view) { return base::fail("no window"); }
base::Status HeadlessShell::minimize_window(std::string_view) { return base::fail("no window"); }
base::Status HeadlessShell::focus_window(std::string_view) { return base::fail("no window"); }
void HeadlessShell::send_page_event(std::string_view, const base::OrderedJson&) {}

base::Status HeadlessShell::create_tray(TrayIconSpec icon) {
  std::string tooltip = icon.tooltip;
  {
    std::lock_guard lock(mutex_);
    if (trays_.contains(icon.id)) return base::fail("tray icon " + icon.id + " exists already");
    std::string id = icon.id;
    trays_.emplace(std::move(id), std::move(icon));
  }
  base::log_info(kLogTarget, "teskaron runner: tray: " + tooltip);
  return {};
}

bool HeadlessShell::has_tray(std::string_view id) {
  std::lock_guard lock(mutex_);
  return trays_.find(id) != trays_.end();
}

base::Status HeadlessShell::set_tray_menu(std::string_view id, std::vector<MenuItem> menu) {
  std::lock_guard lock(mutex_);
  const auto it = trays_.find(id);
  if (it == trays_.end()) return base::fail("no tray icon " + std::string(id));
  it->second.menu = std::move(menu);
  return {};
}

base::Status HeadlessShell::set_tray_tooltip(std::string_view id, std::string tooltip) {
  {
    std::lock_guard lock(mutex_);
    const auto it = trays_.find(id);
    if (it == trays_.end()) return base::fail("no tray icon " + std::string(id));
    it->second.tooltip = tooltip;
  }
  base::log_info(kLogTarget, "teskaron runner: tray: " + tooltip);
  return {};
}

std::optional<TrayIconSpec> HeadlessShell::tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

}  // namespace app_lib::app_ui
