// Launch at login: the entry's text in both formats, and switching it on and off.
#include <gtest/gtest.h>

#include "app_ui/autostart.h"
#include "support/test_support.h"

namespace app_lib::app_ui {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, XdgEntryText) {
  struct Case {
    std::string program;
    std::string exec;
  };
  const Case cases[] = {
      {"/usr/bin/teskaron", "Exec=/usr/bin/teskaron --background\n"},
      {"/opt/My Apps/teskaron", "Exec=\"/opt/My Apps/teskaron\" --background\n"},
      // Inside quotes " ` $ \ take a backslash; backslashes are then doubled once more.
      {"/opt/a$b/te\"s`k", "Exec=\"/opt/a\\\\$b/te\\\\\"s\\\\`k\" --background\n"},
      {"/opt/back\\slash", "Exec=\"/opt/back\\\\\\\\slash\" --background\n"},
      {"/opt/100%/teskaron", "Exec=/opt/100%%/teskaron --background\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string text = autostart_entry_text(
        {AutostartFormat::xdg_desktop_entry, "/x/app.teskaron.desktop", c.program, {}}, {"--background"});
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
    EXPECT_NE(text.find("\n" + c.exec), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Teskaron\n"), std::string::npos);
    EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);
  }
}

TEST(Autostart, LaunchAgentText) {
  const std::string text = autostart_entry_text(
      {AutostartFormat::launch_agent_plist, "/x/a.plist", "/Applications/T & <Co>.app/teskaron", {}}, {"--background"});
  EXPECT_NE(text.find("<key>Label</key>\n  <string>app.teskaron.desktop</string>"), std::string::npos) << text;
  EXPECT_NE(text.find("<key>ProgramArguments</key>\n  <array>\n"
                      "    <string>/Applications/T &amp; &lt;Co&gt;.app/teskaron</string>\n"
                      "    <string>--background</string>\n  </array>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<key>RunAtLoad</key>\n  <true/>"), std::string::npos);
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
}

TEST(Autostart, PlatformLocation) {
  const auto loc = AutostartLocation::for_platform("/home/u", "", "/usr/bin/teskaron");
#if defined(__APPLE__)
  EXPECT_EQ(loc.file, fs::path("/home/u/Library/LaunchAgents/app.teskaron.desktop.plist"));
#else
  EXPECT_EQ(loc.format, AutostartFormat::xdg_desktop_entry);
  EXPECT_EQ(loc.file, fs::path("/home/u/.config/autostart/app.teskaron.desktop"));
  // What `systemctl --user enable teskaron` and `systemctl --global enable teskaron` link.
  EXPECT_EQ(loc.service_links,
            (std::vector<fs::path>{"/home/u/.config/systemd/user/default.target.wants/teskaron.service",
                                   "/etc/systemd/user/default.target.wants/teskaron.service"}));
  const auto xdg = AutostartLocation::for_platform("/home/u", "/xdg", "/p");
  EXPECT_EQ(xdg.file, fs::path("/xdg/autostart/app.teskaron.desktop"));
  ASSERT_FALSE(xdg.service_links.empty());
  EXPECT_EQ(xdg.service_links[0], fs::path("/xdg/systemd/user/default.target.wants/teskaron.service"));
  // A relative XDG_CONFIG_HOME is not valid and is ignored.
  EXPECT_EQ(AutostartLocation::for_platform("/home/u", "rel", "/p").file,
            fs::path("/home/u/.config/autostart/app.teskaron.desktop"));
#endif
  EXPECT_TRUE(AutostartLocation::for_platform("", "", "/p").file.empty());
}

TEST(Autostart, EnableDisableForBothFormats) {
  for (const auto format : {AutostartFormat::xdg_desktop_entry, AutostartFormat::launch_agent_plist}) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "nested/autostart/app.teskaron.desktop";
    Autostart autostart({format, file, "/usr/bin/teskaron", {}});
    // Nothing registered yet: nothing to switch on.
    EXPECT_FALSE(autostart.enable().ok());
    EXPECT_FALSE(fs::exists(file));
    // Disabling what is not there is no error.
    EXPECT_TRUE(autostart.disable().ok());

    ASSERT_TRUE(autostart.register_entry({"--background"}).ok());
    EXPECT_FALSE(autostart.is_enabled());  // registering does not switch it on
    ASSERT_TRUE(autostart.enable().ok());
    ASSERT_TRUE(autostart.enable().ok());  // twice is harmless
    EXPECT_TRUE(autostart.is_enabled());
    EXPECT_EQ(testing::read_file(file), autostart_entry_text(autostart.location(), {"--background"}));
    // Written through a temporary file that does not stay behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);

    ASSERT_TRUE(autostart.disable().ok());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(autostart.is_enabled());
  }
}

// While the user service starts the program at login, pairing writes no entry (and drops
// one written before): two launches at login would leave one of them without a job.
TEST(Autostart, EnabledUserServiceKeepsTheEntryOut) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "autostart/app.teskaron.desktop";
  const fs::path wants = dir.path() / "systemd/user/default.target.wants";
  AutostartLocation location{AutostartFormat::xdg_desktop_entry, file, "/usr/bin/teskaron", {}};
  location.service_links = {dir.path() / "elsewhere/teskaron.service", wants / "teskaron.service"};
  Autostart autostart(location);
  ASSERT_TRUE(autostart.register_entry({"--background"}).ok());
  EXPECT_FALSE(autostart.service_enabled());
  ASSERT_TRUE(autostart.enable().ok());
  ASSERT_TRUE(autostart.is_enabled());

  // systemctl --user enable: a link to a unit this test cannot read still counts.
  fs::create_directories(wants);
  fs::create_symlink("/nonexistent/teskaron.service", wants / "teskaron.service");
  EXPECT_TRUE(autostart.service_enabled());
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_TRUE(autostart.enable().ok());  // nothing to drop: still fine

  // systemctl --user disable: pairing writes the entry again.
  fs::remove(wants / "teskaron.service");
  EXPECT_FALSE(autostart.service_enabled());
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(autostart.is_enabled());
}

TEST(Autostart, RefusesWhatCannotBeRegistered) {
  EXPECT_FALSE(Autostart({AutostartFormat::xdg_desktop_entry, "", "/usr/bin/t", {}}).register_entry({}).ok());
  EXPECT_FALSE(Autostart({AutostartFormat::xdg_desktop_entry, "/x/e", "", {}}).register_entry({}).ok());
  EXPECT_FALSE(Autostart({AutostartFormat::xdg_desktop_entry, "/x/e", "rel/t", {}}).register_entry({}).ok());
  // A line break in the path would start a new key of the entry.
  EXPECT_FALSE(
      Autostart({AutostartFormat::xdg_desktop_entry, "/x/e", "/a\nHidden=true", {}}).register_entry({"--background"}).ok());
}

TEST(Autostart, WriteFailureIsReported) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "autostart";
  fs::create_directories(folder);
  Autostart autostart({AutostartFormat::xdg_desktop_entry, folder / "app.teskaron.desktop", "/usr/bin/t", {}});
  ASSERT_TRUE(autostart.register_entry({"--background"}).ok());
  testing::ReadOnlyDir read_only(folder);
  if (!read_only.active()) GTEST_SKIP() << "cannot make a folder read-only here";
  const auto s = autostart.enable();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), read_only.error_text());
}

}  // namespace
}  // namespace app_lib::app_ui
