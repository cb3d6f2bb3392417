#include "app_ui/shell.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "base/text.h"
#include "daemon/daemon.h"

namespace app_lib::app_ui {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> process_home() {
  if (const char* home = std::getenv("HOME"); home && *home && base::is_valid_utf8(home))
    return std::string(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir && base::is_valid_utf8(found->pw_dir))
    return std::string(found->pw_dir);
  return std::nullopt;
}

fs::path own_program() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::strlen(path.c_str()));
  std::error_code ec;
  auto canonical = fs::weakly_canonical(path, ec);
  return ec ? fs::path(path) : canonical;
#else
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : path;
#endif
}

bool set_and_not_empty(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

bool display_available() {
  return set_and_not_empty(std::getenv("DISPLAY")) || set_and_not_empty(std::getenv("WAYLAND_DISPLAY"));
}

ShellEnvironment ShellEnvironment::from_process() {
  ShellEnvironment env;
  env.home = process_home();
  env.app_config_dir = daemon::app_config_dir();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  env.autostart = AutostartLocation::for_platform(env.home ? fs::path(*env.home) : fs::path(),
                                                  xdg ? fs::path(xdg) : fs::path(), own_program());
  return env;
}

base::Status Shell::set_activation_policy(ActivationPolicy) { return {}; }
base::Status Shell::set_dock_visible(bool) { return {}; }
bool Shell::notify(DesktopNotification) { return false; }
base::Status Shell::open_url(const std::string&) { return base::fail("이 환경에는 브라우저가 없습니다"); }

}  // namespace app_lib::app_ui
