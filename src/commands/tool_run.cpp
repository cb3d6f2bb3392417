#include "commands/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/errors.h"

namespace app_lib::commands {

namespace {

using Clock = std::chrono::steady_clock;

// One poll slice: short enough to notice the tool's exit while programs it started still
// hold its pipes.
constexpr std::chrono::milliseconds kSlice{200};

// Appends what one read returns; closes the descriptor at end of file or on an error.
void read_into(base::UniqueFd& fd, std::string& sink, std::size_t max_capture) {
  char buffer[65536];
  auto n = fd.read_some(buffer, sizeof buffer);
  if (!n || *n == 0) {
    fd.reset();
    return;
  }
  const std::size_t room = sink.size() < max_capture ? max_capture - sink.size() : 0;
  sink.append(buffer, std::min(room, *n));
}

int poll_timeout(Clock::time_point now, std::optional<Clock::time_point> deadline) {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kSlice);
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    wait = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  return static_cast<int>(wait.count());
}

struct Terminal {
  base::UniqueFd controller;  // the program's side
  base::UniqueFd tool;        // the tool's side
};

base::Result<Terminal> open_terminal() {
  Terminal t;
  t.controller.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.controller.valid()) return base::fail(base::errno_text(errno));
  if (::grantpt(t.controller.get()) != 0 || ::unlockpt(t.controller.get()) != 0) {
    return base::fail(base::errno_text(errno));
  }
  char name[128];
  if (int rc = ::ptsname_r(t.controller.get(), name, sizeof name); rc != 0) {
    return base::fail(base::errno_text(rc));
  }
  t.tool.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.tool.valid()) return base::fail(base::errno_text(errno));
  // A roomy window, so that long lines (addresses) are not broken up.
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 500;
  (void)::ioctl(t.tool.get(), TIOCSWINSZ, &size);
  return t;
}

}  // namespace

std::string terminal_text(std::string_view shown) {
  std::string out;
  out.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size();) {
    const char c = shown[i];
    if (c == '\x1b' && i + 1 < shown.size()) {
      const char kind = shown[i + 1];
      if (kind == '[') {  // CSI: parameters, then one final byte in @..~
        std::size_t j = i + 2;
        while (j < shown.size() && !(shown[j] >= '@' && shown[j] <= '~')) ++j;
        i = j + 1;
      } else if (kind == ']') {  // OSC: up to BEL or ESC backslash
        std::size_t j = i + 2;
        while (j < shown.size() && shown[j] != '\a' &&
               !(shown[j] == '\x1b' && j + 1 < shown.size() && shown[j + 1] == '\\')) {
          ++j;
        }
        i = j < shown.size() && shown[j] == '\a' ? j + 1 : j + 2;
      } else {
        i += 2;
      }
      continue;
    }
    if (c != '\r') out.push_back(c);
    ++i;
  }
  return out;
}

base::Result<ToolOutcome> run_tool(const std::filesystem::path& program,
                                   const std::filesystem::path& home,
                                   const std::vector<std::string>& args, const ToolRun& run) {
  ToolOutcome outcome;
  const std::optional<ChildRegistry::Entry> entry =
      run.children != nullptr ? run.children->enter() : std::nullopt;
  if (run.children != nullptr && !entry) {
    outcome.end = ToolOutcome::End::stopped;
    return outcome;
  }

  base::Command command{.program = program,
                        .args = args,
                        .work_dir = home,
                        .env = {},
                        .stdin_mode = base::Stdio::null,
                        .stdout_mode = base::Stdio::piped,
                        .stderr_mode = base::Stdio::piped,
                        .own_process_group = true};
  std::optional<Terminal> terminal;
  if (run.terminal) {
    auto opened = open_terminal();
    if (!opened) return base::fail(opened.error());
    terminal = std::move(*opened);
    command.stdio_fd = terminal->tool.get();
  }
  auto spawned = base::Subprocess::spawn(command);
  if (!spawned) return base::fail(spawned.error());
  base::Subprocess child = std::move(*spawned);
  base::UniqueFd out = terminal ? std::move(terminal->controller) : child.take_stdout();
  base::UniqueFd err = child.take_stderr();
  // The tool (and whatever it starts) now holds the only other end: once they are gone,
  // reading the terminal ends.
  if (terminal) terminal->tool.reset();
  const int stop_fd = run.children != nullptr ? run.children->stop_fd() : -1;
  // Readable once the tool has ended (where the system offers it): its exit is seen at
  // once, not at the next slice.
  const base::UniqueFd exit_fd = base::open_exit_watch(child.pid());

  const auto start = Clock::now();
  const std::optional<Clock::time_point> deadline =
      run.limit ? std::optional(start + *run.limit) : std::nullopt;
  std::optional<Clock::time_point> linger_until;  // set once the tool has exited

  // Kills the tool with everything it started and reaps it.
  const auto end_with = [&](ToolOutcome::End end) {
    (void)child.kill();
    if (auto status = child.wait()) outcome.status = *status;
    outcome.end = end;
    return outcome;
  };

  for (;;) {
    const bool pipes_open = out.valid() || err.valid();
    if (!pipes_open && linger_until) break;
    const auto now = Clock::now();
    std::optional<Clock::time_point> wake = deadline;
    if (linger_until && (!wake || *linger_until < *wake)) wake = linger_until;
    // With both pipes closed only the exit is awaited: without an exit descriptor, look
    // again soon.
    int timeout = poll_timeout(now, wake);
    if (!pipes_open && !exit_fd.valid()) timeout = std::min(timeout, 10);
    pollfd fds[4] = {{out.get(), POLLIN, 0},
                     {err.get(), POLLIN, 0},
                     {stop_fd, POLLIN, 0},
                     {linger_until ? -1 : exit_fd.get(), POLLIN, 0}};
    const int rc = ::poll(fds, 4, timeout);
    if (rc < 0 && errno != EINTR) std::this_thread::sleep_for(kSlice);
    if (rc > 0) {
      if (fds[2].revents != 0) {
        if (!linger_until) return end_with(ToolOutcome::End::stopped);
        break;
      }
      if (fds[0].revents != 0) read_into(out, outcome.out, run.max_capture);
      if (fds[1].revents != 0) read_into(err, outcome.err, run.max_capture);
    }
    const auto after = Clock::now();
    if (!linger_until) {
      auto exited = child.try_wait();
      if (!exited || *exited) {  // an error here means there is no child left to wait for
        linger_until = after + run.linger;
      } else if (deadline && after >= *deadline) {
        return end_with(ToolOutcome::End::timed_out);
      }
    } else if (after >= *linger_until) {
      break;  // what the tool's own programs still hold open is not waited for
    }
  }
  // Without a status (the child could not be waited for) the run counts as failed.
  if (auto status = child.wait()) outcome.status = *status;
  outcome.end = ToolOutcome::End::exited;
  return outcome;
}

}  // namespace app_lib::commands
