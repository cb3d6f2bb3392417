/*
 * Formats operating-system errors as the system's message followed by the number, and builds Error
 * values that also carry the errno.
 */
#include "base/errors.h"

namespace app_lib::base {

std::string errno_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

Error os_error(int error) { return fail_errno(error, errno_text(error)); }

std::string error_code_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace app_lib::base
