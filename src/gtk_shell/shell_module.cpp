// The entry point of the desktop shell's loadable module (teskaron-gtk.so): the table the
// program asks for after opening it. The window tests, which link the shell directly,
// do not use it.
#include "app_ui/shell_module.h"
#include "base/service_settings.h"
#include "gtk_shell/gtk_shell.h"

namespace {

const app_lib::app_ui::ShellModule kModule{
    .abi = app_lib::app_ui::kShellModuleAbi,
    .version = app_lib::base::kVersion,
    .make_shell = &app_lib::gtk_shell::make_gtk_shell,
    .restart_process = &app_lib::gtk_shell::restart_process,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const app_lib::app_ui::ShellModule* teskaron_shell_module() {
  return &kModule;
}
