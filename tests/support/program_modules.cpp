// Linked into every test executable: the program's modules (the desktop shell's) are
// built beside the program at the top of the build tree, not beside the tests, so the tests name that folder before anything opens a module.
#include "base/program_module.h"

namespace {

const bool kModuleFolderSet = [] {
  app_lib::base::set_program_module_folder(TESKARON_PROGRAM_MODULE_FOLDER);
  return true;
}();

}  // namespace
