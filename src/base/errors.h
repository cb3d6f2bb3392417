// Texts of operating-system errors. May be called from any thread.
#pragma once

#include <string>
#include <system_error>

#include "base/result.h"

namespace app_lib::base {

// The system's text for an errno value with its number: "Permission denied (os error 13)".
std::string errno_text(int error);

// The failure of a system call: its errno and errno_text.
Error os_error(int error);

// The same for an error code from the standard library's file-system functions.
std::string error_code_text(const std::error_code& ec);

}  // namespace app_lib::base
