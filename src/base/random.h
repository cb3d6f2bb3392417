// Cryptographically secure random bytes from the operating system.
// May be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace app_lib::base {

// Never fails in practice; aborts the process if the system's generator is unavailable,
// since nothing that needs secret bytes can go on without them.
std::vector<std::uint8_t> random_bytes(std::size_t count);

// `count` random bytes as lower-case hexadecimal digits (2 × count characters).
std::string random_hex(std::size_t count);

}  // namespace app_lib::base
