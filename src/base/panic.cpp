/*
 * The std::exception handler stands first so that a Panic's own text reaches the warning; other
 * thrown types offer no text.
 */
#include "base/panic.h"

#include <exception>

#include "base/log.h"

namespace app_lib::base {

void run_thread_body(std::string_view target, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log_warn(target, std::string("teskaron thread stopped: ") + e.what());
  } catch (...) {
    log_warn(target, "teskaron thread stopped: unknown error");
  }
}

}  // namespace app_lib::base
