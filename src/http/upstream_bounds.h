// The upstream engine's bounds: how much of an answer it holds for an owner, reads at a
// time and takes of a head or a chunk's framing, and how much room and how many idle
// connections it keeps between transfers. Internal to this module.
// Thread contract: constants only, for any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace app_lib::http::detail {

// Body bytes held for an owner that waits for its client before the transfer stops
// reading, and for one that could send them now (a fast answer then moves in large
// writes). The larger stays within a core's second-level cache: a write of bytes read
// just before copies them from there, and 1 MiB writes relayed a 256 MiB answer more
// slowly than 512 KiB ones.
constexpr std::size_t kPassOnSize = 256 * 1024;
constexpr std::size_t kReadyHold = 512 * 1024;
// The most read from a socket at a time for the parser (a head, a chunked body or one
// that ends with the connection), and how much short of it a read may stop and still
// count as one that filled its room.
constexpr std::size_t kParseRead = 64 * 1024;
constexpr std::size_t kReadSlack = 512;
// The most bytes of a body of known length read at a time, past the parser.
constexpr std::size_t kRawRead = 256 * 1024;
// The room a connection's buffer is given for reading a head; a kept connection whose
// buffer grew past it lets that room go.
constexpr std::size_t kHeadRead = 16 * 1024;
// The most bytes of an answer's head.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
// The most bytes of a chunk's size line with its extensions, and of the trailer section
// after the last chunk: past them the answer is broken (an upstream that never ends a
// line must not grow the buffer without end).
constexpr std::size_t kChunkLineLimit = 4 * 1024;
constexpr std::size_t kTrailerLimit = 64 * 1024;
// Request buffers (and as many answers' fields) kept for reuse, and the largest request
// buffer kept.
constexpr std::size_t kSpareRequests = 64;
constexpr std::size_t kSpareRequestSize = 16 * 1024;
// The most memory the kept fields of one answer may hold.
constexpr std::size_t kSpareFieldsSize = 4096;
// Idle connections kept per upstream and credential, and how long one may stay idle: the
// pool's sweeps, a limit's time apart, close those idle longer, so that one goes within
// twice the limit (see keep_alive_pool.h).
constexpr std::size_t kIdlePerUpstream = 64;
constexpr auto kIdleLimit = std::chrono::seconds(50);

}  // namespace app_lib::http::detail
