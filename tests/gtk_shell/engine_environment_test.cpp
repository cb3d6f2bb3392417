// The engine's start-up variables the program sets: what it sets when the user's
// environment leaves them open, and that a user's own choice is never overridden.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gtk_shell/gtk_shell.h"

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

}  // namespace
}  // namespace app_lib
