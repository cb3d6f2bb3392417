// The engine's start-up variables the program sets: what it sets when the user's
// environment leaves them open, and that a user's own choice is never overridden.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "gtk_shell/gtk_shell.h"
#include "support/test_support.h"

namespace app_lib {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

Vars set_for(const std::map<std::string, std::string>& user) {
  return gtk_shell::engine_environment([&](const char* name) -> const char* {
    auto it = user.find(name);
    return it == user.end() ? nullptr : it->second.c_str();
  });
}

TEST(EngineEnvironment, SetsWhatTheUserLeftOpenAndKeepsTheirChoices) {
  const Vars all = {{"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"},
                    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                    {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128"},
                    {"GDK_GL", "disable"}};
  const struct {
    const char* what;
    std::map<std::string, std::string> user;
    Vars expected;
  } cases[] = {
      {"nothing chosen", {}, all},
      {"the memory monitor chosen, even empty",
       {{"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", ""}},
       {all[1], all[2], all[3]}},
      // Either engine graphics variable means the user steers the renderer: both stay as
      // they are, and so does GTK's GL.
      {"the DMA-BUF renderer asked for", {{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, {all[0]}},
      {"a render node named", {{"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD129"}}, {all[0]}},
      {"GTK's GL chosen", {{"GDK_GL", "always"}}, {all[0], all[1], all[2]}},
      {"everything chosen",
       {{"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "0"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/renderD128"},
        {"GDK_GL", ""}},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_for(c.user), c.expected) << c.what;
  }
}

// What the program sets for its own engine stays in its own process: neither a child it
// starts (an agent program, its window's process), nor its own next start, nor the
// browser gets it, while the user's own choice reaches all of them.
TEST(EngineEnvironment, TheProgramsSettingsReachNoChildAndTheUsersChoicesDo) {
  testing::ScopedEnv open_gl("GDK_GL", std::nullopt);
  testing::ScopedEnv open_renderer("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
  testing::ScopedEnv open_device("WEBKIT_WEB_RENDER_DEVICE_FILE", std::nullopt);
  testing::ScopedEnv chosen_by_user("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "0");
  gtk_shell::prepare_engine_environment();
  const auto& set = base::withheld_from_children();
  const std::vector<std::string> expected = {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE",
                                             "GDK_GL"};
  EXPECT_EQ(set, expected);
  EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"), "0");

  base::Command command;
  command.program = "/usr/bin/env";
  command.stdout_mode = base::Stdio::piped;
  auto child = base::Subprocess::spawn(command);
  ASSERT_TRUE(child) << child.error();
  base::UniqueFd out = child->take_stdout();
  std::string seen = "\n";
  char buffer[4096];
  for (;;) {
    auto n = out.read_some(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    seen.append(buffer, *n);
  }
  ASSERT_TRUE(child->wait());
  for (const auto& name : expected) EXPECT_EQ(seen.find("\n" + name + "="), std::string::npos) << name << " reaches a child";
  EXPECT_NE(seen.find("\nWEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=0\n"), std::string::npos) << seen;

  // Nor does the program's next life, when it starts itself again: inherited, the
  // settings would count as the user's own.
  std::string restarted = "\n";
  for (const auto& entry : base::environment_for_children()) restarted += entry + "\n";
  for (const auto& name : expected) EXPECT_EQ(restarted.find("\n" + name + "="), std::string::npos) << name;
  EXPECT_NE(restarted.find("\nWEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=0\n"), std::string::npos);

  GAppLaunchContext* context = gtk_shell::new_user_launch_context();
  gchar** passed = g_app_launch_context_get_environment(context);
  EXPECT_EQ(g_environ_getenv(passed, "GDK_GL"), nullptr) << "the program's setting reaches the browser";
  EXPECT_STREQ(g_environ_getenv(passed, "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"), "0") << "the user's choice is lost";
  g_strfreev(passed);
  g_object_unref(context);
}

// Run only by the test below, through restart_process: writes the environment and the
// arguments this process started with to the file TESKARON_TEST_RESTART_OUT names.
TEST(EngineEnvironment, DISABLED_WritesWhatItStartedWith) {
  const char* out = std::getenv("TESKARON_TEST_RESTART_OUT");
  ASSERT_NE(out, nullptr);
  std::string text;
  for (char** e = environ; *e != nullptr; ++e) text += std::string(*e) + "\n";
  std::string args = testing::read_file("/proc/self/cmdline");
  std::replace(args.begin(), args.end(), '\0', ' ');
  testing::write_file(out, text + "args: " + args + "\n");
}

// The program starting itself again (a restart the page asked for) hands the next life the
// user's environment: with the engine settings of this life inherited, the next one would
// take them for the user's own choice and pass them on to every program it starts.
TEST(EngineEnvironment, ARestartHandsTheNextLifeTheUsersEnvironment) {
  testing::TempDir dir;
  const std::filesystem::path out = dir.path() / "started-with";
  testing::ScopedEnv open_gl("GDK_GL", std::nullopt);
  testing::ScopedEnv open_renderer("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
  testing::ScopedEnv open_device("WEBKIT_WEB_RENDER_DEVICE_FILE", std::nullopt);
  testing::ScopedEnv chosen_by_user("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "0");
  testing::ScopedEnv report("TESKARON_TEST_RESTART_OUT", out.string());
  gtk_shell::prepare_engine_environment();
  ASSERT_STREQ(std::getenv("GDK_GL"), "disable");

  // The test program stands in for the program: restart_process starts /proc/self/exe.
  std::vector<std::string> args = {"teskaron", "--gtest_filter=EngineEnvironment.DISABLED_WritesWhatItStartedWith",
                                   "--gtest_also_run_disabled_tests", "--background"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    gtk_shell::restart_process(static_cast<int>(args.size()), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::string seen = "\n" + testing::read_file(out);
  for (const char* name : {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"}) {
    EXPECT_EQ(seen.find(std::string("\n") + name + "="), std::string::npos) << name << " reaches the next life";
  }
  EXPECT_NE(seen.find("\nWEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=0\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\nHOME="), std::string::npos) << seen;
  EXPECT_EQ(seen.find("--background"), std::string::npos) << "the next life would start hidden: " << seen;
}

}  // namespace
}  // namespace app_lib
