#include "app/run.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.h"
#include "app/control.h"
#include "app/policy_control.h"
#include "app/services.h"
#include "app_ui/headless_shell.h"
#include "app_ui/single_instance.h"
#include "app_ui/stop_signals.h"
#include "app_ui/tray.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/service_settings.h"
#include "base/text.h"
#include "daemon/daemon.h"

namespace app_lib {

namespace {

std::string current_dir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

// help2man builds the manual page from this text: "Options:", "Environment:" and a
// "Commands:" block become its sections, so a command is described here once.
constexpr const char* kUsage =
    "Usage: teskaron [options] [teskaron://link]\n"
    "  or:  teskaron status [--wide] [--json] | pause [--now] | resume\n"
    "  or:  teskaron show ID [--json] | logs ID [--follow] [--raw] | cancel ID\n"
    "  or:  teskaron policy [SETTING] [--json]\n"
    "\n"
    "Teskaron desktop companion: keeps this device's credentials, serves the loopback\n"
    "API on 127.0.0.1:8791 and runs the agent jobs sent by the Teskaron service.\n"
    "\n"
    "Commands (they talk to the instance already running for this user):\n"
    "  status [--wide] [--json]  what is wrong first (it then exits with status 4), version,\n"
    "                   pid, uptime, the loopback port, the gateway connections and the\n"
    "                   last 20 jobs, fitting 80 columns (--wide: whole)\n"
    "  pause [--now]    stop taking jobs: a running job finishes first (--now: cancelled),\n"
    "                   then the connections close\n"
    "  resume           take jobs again\n"
    "  show ID [--json] one job: prompt, folder, status, who ended it, the full error, the\n"
    "                   final message and the last 40 entries of its record\n"
    "  logs ID [--follow] [--raw]  a job's whole record, readable (--raw: as stored);\n"
    "                   --follow prints new entries until the job ends\n"
    "  cancel ID        cancel a running job (the service hears it was cancelled)\n"
    "  (ID: a session id or a unique prefix of at least 4 characters. With no instance\n"
    "  running they exit with status 3; show and logs then read the stored files.)\n"
    "  policy [--json]  print the job policy: the limits this device sets on the service's\n"
    "                   jobs, checked here before a job starts (default: none)\n"
    "  policy reset                          back to the defaults\n"
    "  policy folders any|enabled|listed     where jobs may run: any folder, the folders\n"
    "                                        Teskaron was enabled in, or the listed ones\n"
    "                                        (each with the folders below it)\n"
    "  policy allow-folder PATH              add a folder to the list\n"
    "  policy forget-folder PATH             remove a folder from the list\n"
    "  policy agent claude_code|codex_app allow|deny\n"
    "  policy max-jobs N|none                jobs at once over all connections\n"
    "  policy one-job-per-folder on|off      refuse a second job where one runs\n"
    "  policy max-run-minutes N|none         stop a job that runs longer\n"
    "  policy max-silent-minutes N|none      stop a job whose agent is silent longer\n"
    "  (these go to the running instance, or to runner.json when none runs; a value\n"
    "  that does not parse exits with status 2 and changes nothing)\n"
    "\n"
    "Options:\n"
    "  --headless     run without window or tray, until SIGINT or SIGTERM\n"
    "  --background   start without showing the window (tray only)\n"
    "  --version      print the version and exit\n"
    "  -h, --help     print this help and exit\n"
    "\n"
    "Environment:\n"
    "  TESKARON_LOG=info|warn      show diagnostic records on standard error\n"
    "  TESKARON_MCP_REMOTE=<url>   use another cloud MCP endpoint\n";

// Told by a launch that asked for a window when the instance it met has none.
constexpr const char* kHeadlessInstance =
    "teskaron: Teskaron already runs for this user without a window (the teskaron user\n"
    "service, or --headless), so no window opens; the running instance took this launch.\n"
    "To use the window, stop that instance first: systemctl --user stop teskaron\n";

// The allocator's arenas (see run).
constexpr int kAllocatorArenas = 2;

struct Options {
  bool headless = false;
  std::vector<std::string> args;
};

}  // namespace

int run(int argc, char** argv, const app_ui::ShellFactory& desktop_shell) {
  Options options;
  if (std::vector<std::string> args(argv + std::min(argc, 1), argv + argc); is_control_command(args)) {
    ::signal(SIGPIPE, SIG_IGN);
    auto environment = app_ui::ShellEnvironment::from_process();
    if (environment.app_config_dir.empty()) {
      std::fputs("teskaron: app config dir\n", stderr);
      return 1;
    }
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    const auto socket = app_ui::InstancePaths::choose(runtime_dir ? runtime_dir : "", environment.app_config_dir).socket;
    if (is_policy_command(args)) {
      return run_policy_command(args, socket, environment.app_config_dir, current_dir(), stdout, stderr);
    }
    return run_control_command(args, socket, stdout, stderr, environment.app_config_dir);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    options.args.emplace_back(a);
    if (a == "--version") {
      std::printf("teskaron %s\n", base::kVersion);
      return 0;
    }
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--headless") {
      options.headless = true;
    } else if (a == "--background" || a.starts_with("teskaron:")) {
      // Start hidden; a deep link handed over by the desktop environment.
    } else {
      std::fprintf(stderr, "teskaron: unknown option %s\n\n%s", base::terminal_safe(a).c_str(), kUsage);
      return 2;
    }
  }

  // A peer that closes a pipe or socket must give us EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread: a burst of connections, each on a thread of its own, would
  // otherwise spread the heap over up to eight arenas per core, each keeping its own free
  // memory and fragments. Two keep the threads from queueing on one lock while what a
  // burst leaves behind stays in few places (given back once it has passed: MemoryTrim).
  base::limit_allocator_arenas(kAllocatorArenas);
  base::install_log_sink_from_env();

  auto environment = app_ui::ShellEnvironment::from_process();
  if (environment.app_config_dir.empty()) {
    std::fputs("teskaron: app config dir\n", stderr);
    return 1;
  }

  // One instance per user: a later launch hands its arguments to the running one.
  app_ui::Launch launch{options.args, current_dir()};
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  auto running = app_ui::InstanceMode::windowed;
  auto instance = app_ui::SingleInstance::acquire(
      app_ui::InstancePaths::choose(runtime_dir ? runtime_dir : "", environment.app_config_dir), launch,
      std::chrono::milliseconds(3000), &running);
  if (!instance) {
    const bool too_long = instance.code() == app_ui::LaunchErrc::too_long;
    std::fprintf(stderr, "teskaron: %s%s\n", too_long ? "" : "single instance: ",
                 base::terminal_safe(instance.error()).c_str());
    return 1;
  }
  if (!*instance) {
    // The running instance has it.
    const bool wants_window =
        !options.headless && !app_ui::should_start_in_background(options.args, links_in(options.args));
    if (wants_window && running == app_ui::InstanceMode::headless) std::fputs(kHeadlessInstance, stderr);
    if (options.headless) std::fputs("teskaron: Teskaron already runs for this user; it took this launch\n", stderr);
    return 0;
  }

  // SIGINT and SIGTERM end the loop through a descriptor the loop watches; installed
  // before any thread starts.
  auto stop = app_ui::StopSignals::install();
  if (!stop) {
    std::fprintf(stderr, "teskaron: signals: %s\n", base::terminal_safe(stop.error()).c_str());
    return 1;
  }

  std::unique_ptr<app_ui::Shell> shell;
  if (!options.headless && desktop_shell) {
    auto built = desktop_shell(environment);
    if (built) {
      shell = std::move(*built);
    } else {
      base::log_info(app_ui::kLogTarget, "teskaron runner: no desktop shell, running headless: " + built.error());
    }
  }
  const bool headless = !shell;
  if (!shell) shell = std::make_unique<app_ui::HeadlessShell>(environment);

  int code = 0;
  {
    ServicesOptions services;
    services.port = base::daemon_port(std::getenv(base::kTestPortVariable));
    Application app(*shell, AppOptions{.args = options.args, .services = services, .adjust_commands = {},
                                       .open_folder = {}, .desktop = !headless});
    (*instance)->start(
        [shell = shell.get(), app = &app](app_ui::Launch later) {
          shell->post([app, later = std::move(later)] { app->second_launch(later); });
        },
        headless ? app_ui::InstanceMode::headless : app_ui::InstanceMode::windowed,
        [app = &app](std::string_view name, const std::vector<std::string>& args) { return app->control(name, args); });
    if (headless) {
      // The first task of the loop: every service has started and signals are watched.
      shell->post([] { base::log_info(daemon::kLogTarget, "teskaron daemon started (headless)"); });
    }
    auto result = app.run((*stop)->fd(), [&] {
      (*stop)->drain();
      base::log_info(daemon::kLogTarget, "teskaron daemon stopping");
      shell->exit(0);
    });
    // No launch may reach the application once it is going away.
    (*instance)->stop();
    if (!result) {
      std::fprintf(stderr, "teskaron: %s\n", base::terminal_safe(result.error()).c_str());
      code = 1;
    } else {
      code = *result;
    }
  }
  return code;
}

}  // namespace app_lib
