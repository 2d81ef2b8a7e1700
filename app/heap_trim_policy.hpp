#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace app {

/// Bytes that must have been given back to the allocator since the lowest
/// free figure seen (memory that was in use, so resident) before a trim is
/// worth its walk over the heap.
constexpr std::size_t default_trim_freed_bytes = 256 * 1024;
/// Trims at most this often, in milliseconds of the caller's clock.
constexpr std::int64_t default_trim_interval_ms = 1000;

/// Decides when the allocator is to hand its free pages back to the system.
/// The allocator keeps what a burst freed (the handshakes of a crowd, the
/// answers of their joins) resident in the holes between the blocks still
/// in use, and returns a page only when asked (malloc_trim); asking costs a
/// walk over every free block, so it is worth it once enough was freed.
/// The free figure alone cannot tell: pages already returned still count as
/// free. So this follows the lowest free figure since the last trim: what
/// is free above it was in use, and so resident, since then. Times are
/// milliseconds of the caller's steady clock, so a test moves time by hand.
class HeapTrimPolicy {
public:
  explicit HeapTrimPolicy(std::size_t freed_bytes = default_trim_freed_bytes,
                          std::int64_t interval_ms = default_trim_interval_ms)
      : freed_bytes_(freed_bytes), interval_ms_(interval_ms) {}

  /// Takes one reading of the bytes the allocator holds free at `now_ms`;
  /// true when the caller is to trim now (the reading after the trim starts
  /// the next count).
  bool observe(std::int64_t now_ms, std::size_t free_bytes);

private:
  std::size_t freed_bytes_;
  std::int64_t interval_ms_;
  // The lowest free figure since the last trim (or since the start).
  std::size_t lowest_free_bytes_ = std::numeric_limits<std::size_t>::max();
  std::int64_t last_trim_ms_ = std::numeric_limits<std::int64_t>::min();
};

}  // namespace app
