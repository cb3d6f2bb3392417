// Stand-in desktop shell modules for the loader's tests, one source built several ways:
// a module that fits (its factory answers with a recognisable error and it reports a
// restart request), one of another table version, one without the entry point, and one
// that needs a function nothing provides (so the dynamic loader refuses it).
#include "app_ui/shell_module.h"
#include "base/service_settings.h"

#if defined(STAND_IN_UNRESOLVED)
extern "C" int teskaron_stand_in_nowhere();
#endif

namespace {

app_lib::base::Result<std::unique_ptr<app_lib::app_ui::Shell>> make_shell(const app_lib::app_ui::ShellEnvironment& env,
                                                                          std::function<void()> request_restart) {
#if defined(STAND_IN_UNRESOLVED)
  if (teskaron_stand_in_nowhere() == 0) return app_lib::base::fail("unreachable");
#endif
  request_restart();  // as a shell asked by its page would
  return app_lib::base::fail("stand-in shell for " + env.app_config_dir.string());
}

void restart_process(int, char**) {}

const app_lib::app_ui::ShellModule kModule{
#if defined(STAND_IN_OTHER_ABI)
    .abi = app_lib::app_ui::kShellModuleAbi + 1,
#else
    .abi = app_lib::app_ui::kShellModuleAbi,
#endif
    .version = app_lib::base::kVersion,
    .make_shell = &make_shell,
    .restart_process = &restart_process,
};

}  // namespace

#if !defined(STAND_IN_NO_ENTRY)
extern "C" const app_lib::app_ui::ShellModule* teskaron_shell_module() { return &kModule; }
#else
extern "C" const app_lib::app_ui::ShellModule* teskaron_other_name() { return &kModule; }
#endif
