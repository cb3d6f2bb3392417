#include "app/run.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"
#include "base/log.h"
#include "base/service_settings.h"
#include "daemon/daemon.h"

namespace app_lib {

namespace {

constexpr const char* kUsage =
    "Usage: teskaron [options]\n"
    "\n"
    "Teskaron desktop companion: keeps this device's credentials, serves the loopback\n"
    "API on 127.0.0.1:8791 and runs the agent jobs sent by the Teskaron service.\n"
    "\n"
    "Options:\n"
    "  --headless     run without window or tray, until SIGINT or SIGTERM\n"
    "  --background   start without showing the window (tray only)\n"
    "  --version      print the version and exit\n"
    "  --help         print this help and exit\n"
    "\n"
    "Environment:\n"
    "  TESKARON_LOG=info|warn      show diagnostic records on standard error\n"
    "  TESKARON_MCP_REMOTE=<url>   use another cloud MCP endpoint\n";

struct Options {
  bool headless = false;
  bool background = false;
  std::vector<std::string> args;
};

}  // namespace

int run(int argc, char** argv) {
  Options options;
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
    } else if (a == "--background") {
      options.background = true;
    } else if (a.starts_with("teskaron://")) {
      // A deep link handed over by the desktop environment.
    } else {
      std::fprintf(stderr, "teskaron: unknown option %s\n\n%s", argv[i], kUsage);
      return 2;
    }
  }

  // A peer that closes a pipe or socket must give us EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  base::install_log_sink_from_env();

  // Block the stop signals before any thread starts, so that every thread inherits the
  // mask and the main thread alone receives them through sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const auto folder = daemon::app_config_dir();
  if (folder.empty()) {
    std::fputs("teskaron: app config dir\n", stderr);
    return 1;
  }
  auto daemon = daemon::Daemon::load(folder);

  // Until the desktop shell exists the program always runs headless.
  auto services = Services::start(daemon, ServicesOptions{});
  base::log_info(daemon::kLogTarget, "teskaron daemon started (headless)");

  int sig = 0;
  sigwait(&stop_signals, &sig);
  base::log_info(daemon::kLogTarget, "teskaron daemon stopping");
  services->stop();
  return 0;
}

}  // namespace app_lib
