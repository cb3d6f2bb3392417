// The installed program as a person meets it on a desktop (a private X server): its window
// appears with its title and size, closing it while paired hides it, a second launch
// raises it and a pairing link does not; without a display it runs headless.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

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

class XClient {
 public:
  XClient() : display_(XOpenDisplay(nullptr)) {}
  ~XClient() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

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

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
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
  }

  void paired() {
    fs::create_directories(dir_.path() / "config/app.teskaron.desktop");
    testing::write_file(dir_.path() / "config/app.teskaron.desktop/daemon.json", kPaired);
  }

  // Starts the program with its diagnostic records on the returned descriptor.
  pid_t start(std::vector<std::string> args, bool with_display = true, int* out = nullptr) {
    std::vector<std::string> env = {
        "HOME=" + (dir_.path() / "home").string(), "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
        "XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string(), "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
        "XDG_CACHE_HOME=" + (dir_.path() / "cache").string(), "PATH=/usr/bin:/bin", "TESKARON_LOG=info",
        "NO_AT_BRIDGE=1", "GTK_A11Y=none", "GDK_BACKEND=x11", "MESA_SHADER_CACHE_DISABLE=true"};
    if (with_display) env.push_back(std::string("DISPLAY=") + testing::xvfb().display());
    args.insert(args.begin(), TESKARON_BIN);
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
    pid_t pid = -1;
    if (::posix_spawn(&pid, TESKARON_BIN, &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (out) {
      *out = fds[0];
    } else {
      fds_.push_back(fds[0]);
    }
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  // Waits for the process to end; its exit status, or -1.
  static int exit_status(pid_t pid, std::chrono::seconds limit = 30s) {
    int status = 0;
    const bool ended = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testing::TempDir dir_;
  std::vector<pid_t> started_;
  std::vector<int> fds_;
};

TEST_F(DesktopProgramTest, WindowAppearsHidesWhenPairedAndASecondLaunchRaisesIt) {
  paired();
  XClient x;
  ASSERT_TRUE(x.ok());
  const pid_t first = start({});
  ASSERT_GT(first, 0);
  std::optional<XWindowState> w;
  ASSERT_TRUE(wait_for([&] { return (w = x.find("Teskaron")) && w->viewable; })) << "no window titled Teskaron";
  EXPECT_EQ(w->width, 1440);
  EXPECT_EQ(w->height, 900);

  x.request_close(w->id);
  ASSERT_TRUE(wait_for([&] { return (w = x.find("Teskaron")) && !w->viewable; })) << "close did not hide";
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
  EXPECT_TRUE(wait_for([&] { return (w = x.find("Teskaron")) && w->viewable; })) << "a second launch did not raise it";

  ::kill(first, SIGTERM);
  EXPECT_EQ(exit_status(first), 0);
}

TEST_F(DesktopProgramTest, UnpairedCloseEndsTheProgram) {
  XClient x;
  ASSERT_TRUE(x.ok());
  const pid_t pid = start({});
  std::optional<XWindowState> w;
  ASSERT_TRUE(wait_for([&] { return (w = x.find("Teskaron")) && w->viewable; }));
  x.request_close(w->id);
  EXPECT_EQ(exit_status(pid), 0);
}

TEST_F(DesktopProgramTest, WithoutADisplayItRunsHeadless) {
  int out = -1;
  const pid_t pid = start({}, /*with_display=*/false, &out);
  ASSERT_GT(pid, 0);
  std::string seen;
  const bool started = wait_for(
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

}  // namespace
}  // namespace app_lib
