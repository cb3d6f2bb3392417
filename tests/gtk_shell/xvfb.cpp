/*
 * Gives a test process its own folders, environment and X server, all held by one object. The
 * constructor makes the folders and sets the variables first, so the spawned server inherits them,
 * then blocks until the server has reported its display number. GTK reads the display and backend
 * settings when it starts, so xvfb() has to be called before that. The destructor ends the server
 * and then deletes the folders.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace app_lib::testing {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "xvfb: %s\n", what);
  std::abort();
}
}  // namespace

Xvfb::Xvfb() {
  // mkdtemp replaces the X characters in place, so root_ is set only afterwards.
  std::string tmpl = (fs::temp_directory_path() / "teskaron-gtk-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  root_ = tmpl;
  for (const char* d : {"home", "data", "cache", "config", "runtime"}) fs::create_directories(root_ / d);
  // The XDG rules require mode 0700 here, whatever the umask gave.
  fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in the tests
  ::setenv("GTK_A11Y", "none", 1);
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);

  // Xvfb picks a free display and writes its number to the descriptor we give it.
  int fds[2];
  if (::pipe(fds) != 0) die("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Makes the pipe the child's standard output, matching "-displayfd 1" below.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1200x24",
                                   "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  // These pointers lead into args, which must stay unchanged until the spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) die("cannot start Xvfb (scripts/setup installs it)");
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The number may come in pieces, so reading goes on until the newline; poll returns at least
  // once a second to recheck the deadline.
  while (number.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 1000) < 0) die("Xvfb did not start");
    if (p.revents == 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) die("Xvfb ended before it was ready");
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // "7\n" becomes "7", giving display ":7".
  number.resize(number.find('\n'));
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

Xvfb& xvfb() {
  static Xvfb server;
  return server;
}

}  // namespace app_lib::testing
