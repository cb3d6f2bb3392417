/*
 * Keeps one per-user file that describes how to start the program at login: a desktop entry, or a
 * launch agent property list on Apple systems. The location is worked out first, the text is built
 * from it and the registered arguments, and the file is then replaced in one step. register_entry
 * has to succeed before enable, which needs its arguments; disable and is_enabled work without it.
 * Where a systemd user service is already enabled, enable removes the entry instead of writing
 * one. The mutex guards the arguments and keeps enable and disable from changing the file at the
 * same time.
 */
#include "app_ui/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "app_ui/shell.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/service_settings.h"

namespace app_lib::app_ui {

namespace fs = std::filesystem;

namespace {

// One argument of an Exec line: quoted when it holds a reserved character, with the
// characters that stay special inside quotes escaped; "%" doubled. The desktop-entry
// string escaping of backslashes is applied on top.
std::string exec_argument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  // An empty argument is quoted too, otherwise it would vanish from the command line.
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out += '"';
  for (const char c : arg) {
    // Inside quotes these take a backslash; every backslash is then doubled once more
    // by the desktop-entry string escaping.
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    // A backslash becomes four in the file: reading the string value leaves two, and reading the
    // quoted argument leaves one. In the same way a$b is written as "a\\$b".
    if (c == '\\') out += "\\\\\\";
    // A single percent sign would begin a field code of the Exec line, so 50% is written as 50%%.
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The cast matters where char is signed: bytes of UTF-8 letters would be negative there and count
// as control characters.
bool has_control_character(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// Writes `text` to a temporary file beside `path`, flushes it and renames it over `path`.
base::Status write_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::fail(base::error_code_text(ec));
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return base::fail(base::errno_text(errno));
  std::string_view rest = text;
  // write may take only part of the text, so the loop goes on with the rest; an interrupted call
  // is repeated.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first, as close and unlink may overwrite it.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return base::fail(base::errno_text(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // mkstemp creates the file readable by its owner alone, hence the change of mode. The flush
  // comes before the rename so that the final name does not come to stand for text that is not yet
  // on disk.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return base::fail(base::errno_text(err));
  }
  ::close(fd);
  // Until this succeeds the old file stays as it was, and a reader sees either the old text or the
  // new one, not a mixture.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return base::fail(base::errno_text(err));
  }
  return {};
}

}  // namespace

AutostartLocation AutostartLocation::for_platform(const fs::path& home, const fs::path& xdg_config_home,
                                                  const fs::path& program) {
  AutostartLocation location;
  location.program = program;
#if defined(__APPLE__)
  location.format = AutostartFormat::launch_agent_plist;
  if (!home.empty())
    location.file = home / "Library/LaunchAgents" / (std::string(base::kBundleIdentifier) + ".plist");
#else
  location.format = AutostartFormat::xdg_desktop_entry;
  // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks. With home /home/u the
  // folder is then /home/u/.config; with no home either, `file` stays empty and register_entry
  // refuses.
  const fs::path config = !xdg_config_home.empty() && xdg_config_home.is_absolute()
                              ? xdg_config_home
                              : (home.empty() ? fs::path() : home / ".config");
  if (!config.empty()) {
    location.file = config / "autostart" / base::kBundleIdentifier;
    // Enabling a user service makes a link in such a folder, for one user here and for all users
    // in the /etc path below. service_enabled looks for these links.
    location.service_links.push_back(config / "systemd/user/default.target.wants" / kUserServiceName);
  }
  location.service_links.push_back(fs::path("/etc/systemd/user/default.target.wants") / kUserServiceName);
#endif
  return location;
}

std::string autostart_entry_text(const AutostartLocation& location, const std::vector<std::string>& args) {
  std::vector<std::string> command = {location.program.string()};
  command.insert(command.end(), args.begin(), args.end());
  std::string out;
  if (location.format == AutostartFormat::xdg_desktop_entry) {
    std::string exec;
    // A program /opt/my app/t with the argument --headless gives Exec="/opt/my app/t" --headless.
    for (const auto& a : command) {
      if (!exec.empty()) exec += ' ';
      exec += exec_argument(a);
    }
    out += "[Desktop Entry]\n";
    out += "Type=Application\n";
    out += "Version=1.0\n";
    out += "Name=Teskaron\n";
    out += "Comment=Teskaron runner in the background\n";
    out += "Exec=" + exec + "\n";
    out += "Terminal=false\n";
    out += "NoDisplay=true\n";
    out += "X-GNOME-Autostart-enabled=true\n";
    return out;
  }
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n<dict>\n";
  out += "  <key>Label</key>\n  <string>" + xml_escaped(base::kBundleIdentifier) + "</string>\n";
  out += "  <key>ProgramArguments</key>\n  <array>\n";
  // Each argument is an element of its own, so spaces need no quoting here, only the XML escapes.
  for (const auto& a : command) out += "    <string>" + xml_escaped(a) + "</string>\n";
  out += "  </array>\n";
  out += "  <key>RunAtLoad</key>\n  <true/>\n";
  out += "</dict>\n</plist>\n";
  return out;
}

Autostart::Autostart(AutostartLocation location) : location_(std::move(location)) {}

// Only checks and remembers the arguments; nothing is written until enable. A refused call leaves
// the arguments registered earlier in place.
base::Status Autostart::register_entry(std::vector<std::string> args) {
  if (location_.file.empty()) return base::fail("자동 실행 항목을 둘 폴더를 찾지 못했습니다");
  if (location_.program.empty() || !location_.program.is_absolute())
    return base::fail("실행 파일의 경로를 찾지 못했습니다");
  // A line break in the path would end the Exec line and begin another key of the desktop entry.
  if (has_control_character(location_.program.string()))
    return base::fail("실행 파일의 경로에 제어 문자가 있어 자동 실행을 등록할 수 없습니다");
  for (const auto& a : args)
    if (has_control_character(a)) return base::fail("자동 실행 인자에 제어 문자가 있습니다");
  std::lock_guard lock(mutex_);
  args_ = std::move(args);
  return {};
}

base::Status Autostart::enable() {
  {
    std::lock_guard lock(mutex_);
    // An empty argument list counts as registered; only a missing one is refused.
    if (!args_) return base::fail("자동 실행이 등록되지 않았습니다");
    // The lock is held through the write, so a disable from another thread comes wholly before or
    // after it.
    if (!service_enabled()) return write_atomically(location_.file, autostart_entry_text(location_, *args_));
    // The service starts the program at login; an entry as well would start a second
    // launch that either hands over to it or, coming first, keeps the service from running.
    if (::unlink(location_.file.c_str()) != 0 && errno != ENOENT) return base::fail(base::errno_text(errno));
  }
  // This path succeeds without an entry, so is_enabled gives false afterwards although the program
  // starts at login.
  base::log_info(kLogTarget, "teskaron runner: the user service " + std::string(kUserServiceName) +
                                 " starts Teskaron at login; no autostart entry written");
  return {};
}

base::Status Autostart::disable() {
  std::lock_guard lock(mutex_);
  if (location_.file.empty()) return {};
  // A file that is already gone counts as success, so the call can be repeated. The service links
  // are not touched: an enabled service goes on starting the program.
  if (::unlink(location_.file.c_str()) != 0 && errno != ENOENT) return base::fail(base::errno_text(errno));
  return {};
}

bool Autostart::is_enabled() const {
  std::error_code ec;
  // An error while looking counts as not enabled, since the overload with an error code returns
  // false instead of throwing.
  return !location_.file.empty() && fs::exists(location_.file, ec);
}

bool Autostart::service_enabled() const {
  for (const auto& link : location_.service_links) {
    // The link itself counts, even when its target is not readable from here.
    std::error_code ec;
    // symlink_status looks at the link without following it, so a dangling link counts; exists
    // adds an ordinary file in its place.
    if (fs::is_symlink(fs::symlink_status(link, ec)) || fs::exists(link, ec)) return true;
  }
  return false;
}

}  // namespace app_lib::app_ui
