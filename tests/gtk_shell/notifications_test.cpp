// The GTK shell's desktop notifications against a stand-in notification service on a
// private session bus (dbus-daemon): what each Notify call carries, and a button chosen on
// the desktop coming back to its handler on the main thread.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "gtk_shell/gtk_shell.h"
#include "gtk_test_support.h"
#include "support/test_support.h"
#include "xvfb.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private session bus and the stand-in service on it, for the whole suite: GLib keeps
// its first session bus connection for the life of the process.
struct PrivateBus {
  testing::TempDir dir;
  pid_t bus_pid = 0;
  std::FILE* service = nullptr;  // the stand-in's standard input
  fs::path record() const { return dir.path() / "notify.jsonl"; }

  bool start() {
    const fs::path address = dir.path() / "address", pid = dir.path() / "pid";
    const std::string bus = "dbus-daemon --session --fork --address=unix:path=" + (dir.path() / "bus").string() +
                            " --print-address=3 --print-pid=4 3>" + address.string() + " 4>" + pid.string();
    if (std::system(bus.c_str()) != 0) return false;
    std::string text = testing::read_file(address);
    text = text.substr(0, text.find('\n'));
    bus_pid = static_cast<pid_t>(std::stol(testing::read_file(pid)));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
    const fs::path ready = dir.path() / "ready";
    // Debian's own interpreter, which has the D-Bus and GLib bindings (python3-dbus, python3-gi).
    const std::string stand_in = "exec /usr/bin/python3 " + std::string(std::getenv("TESKARON_FAKES_DIR")) +
                                 "/fake_notifications.py " + record().string() + " " + ready.string() + " >/dev/null";
    service = ::popen(stand_in.c_str(), "w");
    return service != nullptr && testing::eventually([&] { return fs::exists(ready); }, 20s);
  }
  void tell(const std::string& line) {
    std::fputs((line + "\n").c_str(), service);
    std::fflush(service);
  }
  std::vector<base::Json> calls() const {
    std::vector<base::Json> out;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) out.push_back(base::Json::parse(line));
    return out;
  }
  ~PrivateBus() {
    if (service) ::pclose(service);  // its input ends: it quits
    if (bus_pid > 0) ::kill(bus_pid, SIGTERM);
  }
};

PrivateBus* bus = nullptr;

class GtkNotifications : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::xvfb();  // first: it clears the session bus variable
    bus = new PrivateBus();
    ASSERT_TRUE(bus->start()) << "no private bus or stand-in notification service";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open " << testing::xvfb().display();
  }
  static void TearDownTestSuite() {
    delete bus;
    bus = nullptr;
  }
};

TEST_F(GtkNotifications, ANotificationReachesTheServiceAndItsButtonComesBack) {
  gtk_shell::GtkShell shell(testing::test_environment());
  std::vector<std::string> chosen;
  std::thread::id chosen_on;
  app_ui::ShellHandlers handlers;
  handlers.setup = [&] {
    EXPECT_TRUE(shell.notify(app_ui::DesktopNotification{
        .title = "작업이 끝났습니다",
        .body = "/home/me/project · Claude Code · 1분 15초\nREADME를 고쳤습니다.",
        .actions = {{"show_job", "자세히"}},
        .on_action =
            [&](const std::string& action) {
              chosen.push_back(action);
              chosen_on = std::this_thread::get_id();
            }}));
    // The notification is shown from the loop, which starts after this step.
    shell.post([&] {
      EXPECT_TRUE(testing::pump_until([&] { return bus->calls().size() == 1; }, 20s));
      const auto calls = bus->calls();
      if (calls.size() == 1) {
        EXPECT_EQ(calls[0]["summary"], "작업이 끝났습니다");
        EXPECT_EQ(calls[0]["body"], "/home/me/project · Claude Code · 1분 15초\nREADME를 고쳤습니다.");
        EXPECT_EQ(calls[0]["app_name"], "Teskaron");
        EXPECT_EQ(calls[0]["actions"], base::Json::parse(R"([["show_job","자세히"]])"));
        bus->tell("invoke " + std::to_string(calls[0]["id"].get<int>()) + " show_job");
        EXPECT_TRUE(testing::pump_until([&] { return !chosen.empty(); }, 20s));
      }
      shell.exit(0);
    });
    return base::Status{};
  };
  ASSERT_TRUE(shell.run(std::move(handlers)).ok());
  EXPECT_EQ(chosen, (std::vector<std::string>{"show_job"}));
  EXPECT_EQ(chosen_on, std::this_thread::get_id());  // the main thread
}

}  // namespace
}  // namespace app_lib
