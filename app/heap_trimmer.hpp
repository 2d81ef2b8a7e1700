#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/heap_trim_policy.hpp"

namespace app {

/// How often the trimmer reads the allocator's free figure.
constexpr std::chrono::milliseconds heap_check_interval{1000};

/// Hands the allocator's free pages back to the system when HeapTrimPolicy
/// says so, from a timer on the loop: an idle room keeps resident what its
/// sessions hold, not what a past burst of handshakes and joins left free
/// between them. Loop thread only.
class HeapTrimmer {
public:
  /// The bytes the allocator holds free, and what trims them.
  using FreeBytes = std::function<std::size_t()>;
  using Trim = std::function<void()>;

  /// Reads the process's allocator (mallinfo2, malloc_trim) every
  /// heap_check_interval, from the first check on.
  explicit HeapTrimmer(boost::asio::io_context& loop);
  /// As above, with the figure, the trim and the policy given.
  HeapTrimmer(boost::asio::io_context& loop, FreeBytes free_bytes, Trim trim, HeapTrimPolicy policy);
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  /// The allocator's free bytes in every arena.
  static std::size_t allocator_free_bytes();
  /// Returns the free pages of every arena to the system.
  static void trim_allocator();

private:
  void arm();

  boost::asio::steady_timer timer_;
  FreeBytes free_bytes_;
  Trim trim_;
  HeapTrimPolicy policy_;
};

}  // namespace app
