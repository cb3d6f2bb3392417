// The installed program as a person meets it on a desktop (a private X server): its window
// appears with its title and size, closing it while paired hides it, a second launch
// raises it and a pairing link does not; without a display it runs headless; a window
// launch meeting a headless instance says so and opens nothing; the window comes from the
// desktop shell's module, found where it is installed, and without it the program runs
// headless; and a teskaron:// link opened with xdg-open through the built desktop entry
// starts it or reaches it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include <optional>
#include <thread>

#include "gtk_test_support.h"
#include "support/test_support.h"
#include "xvfb.h"

// Last: Xlib defines macros (None, Status, Bool) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace app_lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPaired = R"({"install_id":"inst-0","default_workspace_id":"w","tokens":{"w":"tsk_w"}})";

// A top-level window of the X server, seen from outside as a window manager would.
struct XWindowState {
  Window id = 0;
  bool viewable = false;
  int width = 0;
  int height = 0;
};

// Windows come and go while the client looks (GTK makes and drops helper windows; the
// program ends): a request about a window that has just gone fails with BadWindow. Xlib's
// default handler would end the test there; this one counts the error and the request
// simply answers nothing, so the search goes on.
int x_errors_seen = 0;
int tolerate_x_error(Display*, XErrorEvent*) {
  ++x_errors_seen;
  return 0;
}

class XClient {
 public:
  XClient() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(&tolerate_x_error); }
  ~XClient() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Starts watching the requests clients send to the window manager.
  void watch_window_manager_requests() {
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  // Whether window `w` asked the window manager to minimise it (ICCCM's WM_CHANGE_STATE
  // to IconicState, what a minimise sends) within `limit`. Needs
  // `watch_window_manager_requests` first.
  bool wait_for_minimise_request(Window w, std::chrono::seconds limit) {
    const Atom change_state = XInternAtom(display_, "WM_CHANGE_STATE", False);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == ClientMessage && e.xclient.window == w && e.xclient.message_type == change_state &&
            e.xclient.data.l[0] == IconicState) {
          return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The top-level window titled `title` whose role is "main" (GTK also names its hidden
  // client-leader window after the application), if there is one.
  std::optional<XWindowState> find(const std::string& title) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<XWindowState> found;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name != nullptr) {
        if (title == name && role(children[i]) == "main") {
          XWindowAttributes a;
          if (XGetWindowAttributes(display_, children[i], &a)) {
            found = XWindowState{children[i], a.map_state == IsViewable, a.width, a.height};
          }
        }
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }

  // How many top-level windows titled `title` have the role "main".
  int count(const std::string& title) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned n = 0;
    int found = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name != nullptr) {
        if (title == name && role(children[i]) == "main") ++found;
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }

  std::string role(Window w) {
    XTextProperty p{};
    std::string out;
    if (XGetTextProperty(display_, w, &p, XInternAtom(display_, "WM_WINDOW_ROLE", False)) && p.value != nullptr) {
      out.assign(reinterpret_cast<const char*>(p.value), p.nitems);
      XFree(p.value);
    }
    return out;
  }

  // What a window manager's close button sends.
  void request_close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &e);
    XFlush(display_);
  }

 private:
  Display* display_;
};

using testing::wait_until;

// The diagnostic records a program writes to a pipe, read as they come.
class RecordReader {
 public:
  explicit RecordReader(int fd) : fd_(fd) {}
  ~RecordReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Waits until `text` has been written.
  bool wait_for_text(const std::string& text, std::chrono::seconds limit = 60s) {
    return wait_until(
        [&] {
          read_some();
          return seen_.find(text) != std::string::npos;
        },
        limit);
  }
  const std::string& seen() {
    read_some();
    return seen_;
  }

 private:
  void read_some() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      seen_.append(buf, static_cast<size_t>(n));
    }
  }

  int fd_;
  std::string seen_;
};

// The process whose parent is `parent` (the program a shell script such as xdg-open runs
// in the foreground), or -1.
pid_t child_of(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = testing::read_file(entry.path() / "stat");
    } catch (...) {
      continue;  // ended meanwhile
    }
    // pid (comm) state ppid ...: comm may hold spaces, so parse after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = -1;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

// The web engine's libraries mapped into process `pid` (/proc/<pid>/maps).
std::vector<std::string> engine_libraries(pid_t pid) {
  std::vector<std::string> found;
  const std::string maps = testing::read_file("/proc/" + std::to_string(pid) + "/maps");
  for (const char* lib : {"libwebkit2gtk", "libjavascriptcoregtk"}) {
    if (maps.find(lib) != std::string::npos) found.emplace_back(lib);
  }
  return found;
}

class DesktopProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::xvfb(); }

  DesktopProgramTest() {
    for (const char* d : {"home", "config", "runtime"}) fs::create_directories(dir_.path() / d);
    fs::permissions(dir_.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~DesktopProgramTest() override {
    for (pid_t pid : started_) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    for (int fd : fds_) ::close(fd);
    // Programs started by xdg-open are its children, in its process group.
    for (pid_t group : groups_) ::kill(-group, SIGKILL);
  }

  void paired() {
    fs::create_directories(dir_.path() / "config/app.teskaron.desktop");
    testing::write_file(dir_.path() / "config/app.teskaron.desktop/daemon.json", kPaired);
  }

  // Starts the program with its diagnostic records on the returned descriptor.
  pid_t start(std::vector<std::string> args, bool with_display = true, int* out = nullptr) {
    return spawn(TESKARON_BIN, std::move(args), with_display, out);
  }

  // Starts `program` with the test's environment (HOME and the XDG folders in the test's
  // folder, the program's own folder first on PATH) and its standard error on `out`.
  // With `own_group` it leads a process group of its own, killed when the test ends.
  pid_t spawn(const std::string& program, std::vector<std::string> args, bool with_display, int* out,
              bool own_group = false) {
    std::vector<std::string> env = {
        "HOME=" + (dir_.path() / "home").string(), "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
        "XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string(), "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
        "XDG_CACHE_HOME=" + (dir_.path() / "cache").string(), testing::test_port_setting(),
        "PATH=" + fs::path(TESKARON_BIN).parent_path().string() + ":/usr/bin:/bin", "TESKARON_LOG=info",
        "NO_AT_BRIDGE=1", "GTK_A11Y=none", "GDK_BACKEND=x11", "MESA_SHADER_CACHE_DISABLE=true",
        // xdg-open falls back to a web browser when no handler is found: not in a test.
        "BROWSER=/bin/false"};
    if (tray_host_) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + tray_host_->address());
    if (with_display) env.push_back(std::string("DISPLAY=") + testing::xvfb().display());
    args.insert(args.begin(), program);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (out) {
      *out = fds[0];
    } else {
      fds_.push_back(fds[0]);
    }
    if (pid > 0) started_.push_back(pid);
    if (pid > 0 && own_group) groups_.push_back(pid);
    return pid;
  }

  // Waits for the process to end; its exit status, or -1.
  static int exit_status(pid_t pid, std::chrono::seconds limit = 30s) {
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A desktop that shows tray icons, for the programs started after this.
  void with_tray_host() {
    tray_host_.emplace(dir_.path());
    ASSERT_EQ(tray_host_->error(), "");
  }

  testing::TempDir dir_;
  std::optional<testing::StandInTrayHost> tray_host_;
  std::vector<pid_t> started_;
  std::vector<pid_t> groups_;
  std::vector<int> fds_;
};

TEST_F(DesktopProgramTest, WindowAppearsHidesWhenPairedAndASecondLaunchRaisesIt) {
  paired();
  with_tray_host();
  XClient x;
  ASSERT_TRUE(x.ok());
  const pid_t first = start({});
  ASSERT_GT(first, 0);
  std::optional<XWindowState> w;
  ASSERT_TRUE(wait_until([&] { return (w = x.find("Teskaron")) && w->viewable; })) << "no window titled Teskaron";
  EXPECT_EQ(w->width, 1440);
  EXPECT_EQ(w->height, 900);
  // The window and its engine live in a process of their own, the program's child; the
  // program never loads the engine.
  const pid_t host = child_of(first);
  ASSERT_GT(host, 0) << "no window process under the program";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(host) + "/exe").filename(), "teskaron-window");
  EXPECT_FALSE(engine_libraries(host).empty()) << "the window's process has no engine";
  const auto in_program = engine_libraries(first);
  EXPECT_TRUE(in_program.empty()) << "the program loaded " << in_program.front();

  x.request_close(w->id);
  ASSERT_TRUE(wait_until([&] { return (w = x.find("Teskaron")) && !w->viewable; })) << "close did not hide";
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "a paired program ended on close";

  // A pairing link goes to the running program and does not show its window.
  const pid_t link = start({"teskaron://pair?code=1"});
  EXPECT_EQ(exit_status(link), 0);
  std::this_thread::sleep_for(1s);
  w = x.find("Teskaron");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->viewable) << "a pairing link showed the window";

  const pid_t second = start({});
  EXPECT_EQ(exit_status(second), 0);
  EXPECT_TRUE(wait_until([&] { return (w = x.find("Teskaron")) && w->viewable; })) << "a second launch did not raise it";
  EXPECT_TRUE(engine_libraries(first).empty());

  // The stop takes the window's process with it.
  const pid_t window_process = child_of(first);
  ::kill(first, SIGTERM);
  EXPECT_EQ(exit_status(first), 0);
  EXPECT_TRUE(window_process < 0 || ::kill(window_process, 0) != 0) << "the window's process outlived the program";
}

// Stock desktops without a tray host: hiding the window would leave nothing to come back
// through, so closing it while paired asks for it to be minimised; it stays, and the
// program goes on.
TEST_F(DesktopProgramTest, WithoutATrayHostClosingWhilePairedMinimises) {
  paired();
  XClient x;
  ASSERT_TRUE(x.ok());
  int out = -1;
  const pid_t pid = start({}, /*with_display=*/true, &out);
  ASSERT_GT(pid, 0);
  RecordReader log(out);
  std::optional<XWindowState> w;
  ASSERT_TRUE(wait_until([&] { return (w = x.find("Teskaron")) && w->viewable; })) << "no window titled Teskaron";
  ASSERT_TRUE(log.wait_for_text("no tray host")) << log.seen();

  x.watch_window_manager_requests();
  x.request_close(w->id);
  EXPECT_TRUE(x.wait_for_minimise_request(w->id, 30s)) << "the close did not ask for a minimise";
  std::this_thread::sleep_for(1s);
  w = x.find("Teskaron");
  EXPECT_TRUE(w && w->viewable) << "the window was hidden with no tray to bring it back";
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "a paired program ended on close";

  ::kill(pid, SIGTERM);
  EXPECT_EQ(exit_status(pid), 0);
}

TEST_F(DesktopProgramTest, UnpairedCloseEndsTheProgram) {
  XClient x;
  ASSERT_TRUE(x.ok());
  const pid_t pid = start({});
  std::optional<XWindowState> w;
  ASSERT_TRUE(wait_until([&] { return (w = x.find("Teskaron")) && w->viewable; }));
  x.request_close(w->id);
  EXPECT_EQ(exit_status(pid), 0);
}

TEST_F(DesktopProgramTest, WithoutADisplayItRunsHeadless) {
  int out = -1;
  const pid_t pid = start({}, /*with_display=*/false, &out);
  ASSERT_GT(pid, 0);
  std::string seen;
  const bool started = wait_until(
      [&] {
        pollfd p{out, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          char buf[4096];
          const ssize_t n = ::read(out, buf, sizeof buf);
          if (n > 0) seen.append(buf, static_cast<size_t>(n));
        }
        return seen.find("teskaron daemon started (headless)") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(started) << seen;
  EXPECT_NE(seen.find("DISPLAY"), std::string::npos) << "the record says why: " << seen;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(exit_status(pid), 0);
  ::close(out);
}

// The window comes from the desktop shell's module, which the program looks for in its
// private library folder when installed (here a copy of the program in a bin folder of its
// own, the module where the package puts it). Without the module the program runs
// headless and one warning says why; no window appears.
TEST_F(DesktopProgramTest, TheWindowComesFromTheInstalledModuleAndWithoutItTheProgramRunsHeadless) {
  XClient x;
  ASSERT_TRUE(x.ok());
  const fs::path bin = dir_.path() / "prefix/bin";
  fs::create_directories(bin);
  const fs::path program = bin / "teskaron";
  fs::copy_file(TESKARON_BIN, program);

  {
    int out = -1;
    const pid_t pid = spawn(program.string(), {}, /*with_display=*/true, &out);
    ASSERT_GT(pid, 0);
    RecordReader log(out);
    ASSERT_TRUE(log.wait_for_text("teskaron daemon started (headless)")) << log.seen();
    const std::string seen = log.seen();
    int warnings = 0;
    for (auto at = seen.find("warning"); at != std::string::npos; at = seen.find("warning", at + 1)) {
      const std::string line = seen.substr(at, seen.find('\n', at) - at);
      if (line.find("desktop shell") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(warnings, 1) << seen;
    EXPECT_NE(seen.find("no teskaron-gtk.so"), std::string::npos) << seen;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(x.count("Teskaron"), 0) << "a window without the module";
    ::kill(pid, SIGTERM);
    EXPECT_EQ(exit_status(pid), 0);
  }

  const fs::path lib = (bin / TESKARON_SHELL_MODULE_RELATIVE_DIR).lexically_normal();
  fs::create_directories(lib);
  fs::copy_file(TESKARON_GTK_MODULE, lib / "teskaron-gtk.so");
  fs::copy_file(TESKARON_WINDOW_HOST, lib / "teskaron-window");
  int out = -1;
  const pid_t pid = spawn(program.string(), {}, /*with_display=*/true, &out);
  ASSERT_GT(pid, 0);
  RecordReader log(out);
  std::optional<XWindowState> w;
  ASSERT_TRUE(wait_until([&] { return (w = x.find("Teskaron")) && w->viewable; })) << "no window: " << log.seen();
  EXPECT_EQ(log.seen().find("desktop shell could not be loaded"), std::string::npos) << log.seen();
  // Unpaired: closing ends it.
  x.request_close(w->id);
  EXPECT_EQ(exit_status(pid), 0);
}

// A window asked for while the user service runs the program headless: the launch hands
// over, says why nothing opens, and no window appears; a pairing link asks for no window
// and gets no such message.
TEST_F(DesktopProgramTest, AWindowLaunchMeetingAHeadlessInstanceSaysSo) {
  paired();
  XClient x;
  ASSERT_TRUE(x.ok());
  int service_out = -1;
  // As the user service starts it: no display, --headless.
  const pid_t service = start({"--headless"}, /*with_display=*/false, &service_out);
  ASSERT_GT(service, 0);
  RecordReader service_log(service_out);
  ASSERT_TRUE(service_log.wait_for_text("teskaron daemon started (headless)")) << service_log.seen();

  struct Case {
    std::vector<std::string> args;
    bool told;
  };
  const Case cases[] = {{{}, true}, {{"teskaron://pair?code=1"}, false}, {{"--background"}, false}};
  int launches = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(no arguments)") : c.args[0]);
    int out = -1;
    const pid_t later = start(c.args, /*with_display=*/true, &out);
    ASSERT_GT(later, 0);
    RecordReader later_log(out);
    EXPECT_EQ(exit_status(later), 0);
    const bool told = later_log.seen().find("without a window") != std::string::npos;
    EXPECT_EQ(told, c.told) << later_log.seen();
    if (c.told) {
      EXPECT_NE(later_log.seen().find("systemctl --user stop teskaron"), std::string::npos);
    }
    ++launches;
    // The headless instance took it.
    EXPECT_TRUE(wait_until(
        [&] {
          const std::string& seen = service_log.seen();
          int n = 0;
          for (auto at = seen.find("second launch"); at != std::string::npos; at = seen.find("second launch", at + 1)) ++n;
          return n >= launches;
        },
        30s))
        << service_log.seen();
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(x.count("Teskaron"), 0) << "a window appeared beside the headless instance";

  ::kill(service, SIGTERM);
  EXPECT_EQ(exit_status(service), 0);
}

// teskaron:// links as the desktop delivers them: xdg-open finds the handler through the
// built desktop entry (made the default with xdg-mime) in a private XDG_DATA_HOME. With no
// instance it starts the program in the background; with one running, the link reaches it
// (its tray is refreshed) and no second program or window stays.
TEST_F(DesktopProgramTest, XdgOpenStartsTheProgramForALinkThenReachesIt) {
  XClient x;
  ASSERT_TRUE(x.ok());
  const fs::path applications = dir_.path() / "data/applications";
  fs::create_directories(applications);
  fs::copy_file(TESKARON_DESKTOP_ENTRY, applications / "app.teskaron.desktop");

  int mime_out = -1;
  const pid_t mime = spawn("/usr/bin/xdg-mime", {"default", "app.teskaron.desktop", "x-scheme-handler/teskaron"},
                           /*with_display=*/true, &mime_out);
  RecordReader mime_log(mime_out);
  ASSERT_EQ(exit_status(mime), 0) << mime_log.seen();
  EXPECT_NE(testing::read_file(dir_.path() / "config/mimeapps.list").find("x-scheme-handler/teskaron=app.teskaron.desktop"),
            std::string::npos);

  int first_out = -1;
  const pid_t first_open =
      spawn("/usr/bin/xdg-open", {"teskaron://pair?x=1"}, /*with_display=*/true, &first_out, /*own_group=*/true);
  ASSERT_GT(first_open, 0);
  RecordReader first_log(first_out);
  ASSERT_TRUE(first_log.wait_for_text("teskaron daemon listening on 127.0.0.1:")) << first_log.seen();
  // xdg-open runs the entry's command in the foreground: the program is its child.
  pid_t program = -1;
  ASSERT_TRUE(wait_until([&] { return (program = child_of(first_open)) > 0; }, 10s));
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(program) / "exe"), fs::path(TESKARON_BIN));
  // As for a pairing link: in the background, its window hidden.
  std::this_thread::sleep_for(2s);
  std::optional<XWindowState> w = x.find("Teskaron");
  EXPECT_FALSE(w && w->viewable) << "a pairing link showed the window";

  int second_out = -1;
  const pid_t second_open =
      spawn("/usr/bin/xdg-open", {"teskaron://pair?x=2"}, /*with_display=*/true, &second_out, /*own_group=*/true);
  RecordReader second_log(second_out);
  // The second program handed the link over and ended; xdg-open then ends with it.
  EXPECT_EQ(exit_status(second_open), 0) << second_log.seen();
  EXPECT_TRUE(first_log.wait_for_text("second launch with a pairing link")) << first_log.seen();
  EXPECT_TRUE(first_log.wait_for_text("tray refreshed")) << first_log.seen();
  EXPECT_EQ(second_log.seen().find("daemon listening"), std::string::npos) << "a second program started its services";
  EXPECT_LE(x.count("Teskaron"), 1) << "a second window";
  w = x.find("Teskaron");
  EXPECT_FALSE(w && w->viewable) << "the link showed the window";
  EXPECT_EQ(::waitpid(first_open, nullptr, WNOHANG), 0) << "the first program ended";

  ::kill(program, SIGTERM);
  EXPECT_EQ(exit_status(first_open), 0) << first_log.seen();
}

}  // namespace
}  // namespace app_lib
