// The desktop shell's loader: where it looks, when it loads nothing, and that every way a
// module can fail to load leaves the program headless with one warning that says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/desktop_shell.h"
#include "base/log.h"
#include "support/test_support.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;

struct Records {
  std::vector<std::string> warnings;
  std::vector<std::string> infos;
  base::LogCapture capture{[this](base::LogLevel level, std::string_view, std::string_view message) {
    (level == base::LogLevel::warn ? warnings : infos).emplace_back(message);
  }};
};

app_ui::ShellEnvironment environment() {
  app_ui::ShellEnvironment env;
  env.app_config_dir = "/config/app.teskaron.desktop";
  return env;
}

TEST(DesktopShellLoader, LooksBesideTheProgramThenInTheInstalledLibraryFolder) {
  const auto paths = desktop_shell_module_paths("/opt/t/bin/teskaron");
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], fs::path("/opt/t/bin/teskaron-gtk.so"));
  // The build's layout (bin and lib beside each other under one prefix).
  EXPECT_EQ(paths[1].parent_path().filename(), "teskaron");
  EXPECT_EQ(paths[1].filename(), "teskaron-gtk.so");
  EXPECT_TRUE(paths[1].is_absolute());
  EXPECT_EQ(paths[1], paths[1].lexically_normal());
  EXPECT_EQ(paths[1].string().rfind("/opt/t/", 0), 0u) << paths[1];
}

TEST(DesktopShellLoader, WithoutADisplayNothingIsLoadedAndNothingWarns) {
  Records records;
  DesktopShellLoader loader({.candidates = {STAND_IN_MODULE_FITS}, .display = false});
  auto shell = loader.factory()(environment());
  ASSERT_FALSE(shell);
  EXPECT_NE(shell.error().find("DISPLAY"), std::string::npos) << shell.error();
  EXPECT_TRUE(records.warnings.empty());
  // Had it been loaded, the stand-in would report a restart request.
  EXPECT_FALSE(loader.restart_requested());
}

TEST(DesktopShellLoader, AFittingModuleBuildsTheShell) {
  Records records;
  testing::TempDir dir;
  // The first candidate that exists is the one opened.
  DesktopShellLoader loader({.candidates = {dir.path() / "absent.so", STAND_IN_MODULE_FITS}, .display = true});
  auto shell = loader.factory()(environment());
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error(), "stand-in shell for /config/app.teskaron.desktop");
  EXPECT_TRUE(loader.restart_requested());
  EXPECT_TRUE(records.warnings.empty()) << records.warnings.front();
  // Opened once.
  auto again = loader.open();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)->abi, app_ui::kShellModuleAbi);
}

TEST(DesktopShellLoader, AModuleThatCannotBeLoadedLeavesTheProgramHeadlessWithOneWarning) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "garbage.so", "not an ELF file\n");
  struct Case {
    const char* name;
    std::vector<fs::path> candidates;
    std::vector<std::string> said;  // the warning names these
  };
  const Case cases[] = {
      {"missing", {dir.path() / "a.so", dir.path() / "b.so"}, {"no teskaron-gtk.so", "a.so", "b.so"}},
      {"no candidate at all", {}, {"no teskaron-gtk.so"}},
      {"not a shared object", {dir.path() / "garbage.so"}, {"garbage.so"}},
      {"a symbol nothing provides", {STAND_IN_MODULE_UNRESOLVED}, {"teskaron_stand_in_nowhere"}},
      {"no entry point", {STAND_IN_MODULE_NO_ENTRY}, {"no entry point teskaron_shell_module"}},
      {"another build's table", {STAND_IN_MODULE_OTHER_ABI}, {"another version"}},
      // The first that exists is taken even when it is broken: no silent fall-back to
      // another copy.
      {"a broken first candidate", {dir.path() / "garbage.so", STAND_IN_MODULE_FITS}, {"garbage.so"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Records records;
    DesktopShellLoader loader({.candidates = c.candidates, .display = true});
    auto shell = loader.factory()(environment());
    ASSERT_FALSE(shell);
    ASSERT_EQ(records.warnings.size(), 1u);
    for (const auto& text : c.said) EXPECT_NE(records.warnings[0].find(text), std::string::npos) << records.warnings[0];
    EXPECT_NE(records.warnings[0].find("no window or tray"), std::string::npos) << records.warnings[0];
    EXPECT_FALSE(loader.restart_requested());
    loader.restart_process(0, nullptr);  // nothing to restart with: returns
    // Asked again (it is not), the answer is the same and is not looked for again.
    EXPECT_FALSE(loader.open());
  }
}

}  // namespace
}  // namespace app_lib
