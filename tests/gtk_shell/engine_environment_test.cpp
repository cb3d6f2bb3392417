// The engine's start-up variables the program sets: what it sets when the user's
// environment leaves them open, and that a user's own choice is never overridden.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

// The window's process inherits the variables the program set and is told their names: it
// leaves exactly those out of what the browser gets, and the user's own choices in.
TEST(EngineEnvironment, TheWindowsProcessLeavesOutWhatTheProgramSetAndKeepsTheUsersChoices) {
  testing::ScopedEnv set_by_program("GDK_GL", "disable");
  testing::ScopedEnv chosen_by_user("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "0");
  gtk_shell::adopt_engine_variables("GDK_GL,,WEBKIT_DISABLE_DMABUF_RENDERER");
  gtk_shell::adopt_engine_variables("GDK_GL");  // told twice, counted once
  gtk_shell::prepare_engine_environment();
  const auto& set = gtk_shell::engine_variables_set();
  EXPECT_EQ(std::count(set.begin(), set.end(), "GDK_GL"), 1);
  EXPECT_EQ(std::count(set.begin(), set.end(), "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"), 0);
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"), "0");

  GAppLaunchContext* context = gtk_shell::new_user_launch_context();
  gchar** passed = g_app_launch_context_get_environment(context);
  EXPECT_EQ(g_environ_getenv(passed, "GDK_GL"), nullptr) << "the program's setting reaches the browser";
  EXPECT_STREQ(g_environ_getenv(passed, "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"), "0") << "the user's choice is lost";
  g_strfreev(passed);
  g_object_unref(context);
}

}  // namespace
}  // namespace app_lib
