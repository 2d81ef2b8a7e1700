#include "app/heap_trimmer.hpp"

#include <malloc.h>

#include <cstdint>
#include <utility>

namespace app {

namespace {

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

HeapTrimmer::HeapTrimmer(boost::asio::io_context& loop)
    : HeapTrimmer(loop, allocator_free_bytes, trim_allocator, HeapTrimPolicy()) {}

HeapTrimmer::HeapTrimmer(boost::asio::io_context& loop, FreeBytes free_bytes, Trim trim, HeapTrimPolicy policy)
    : timer_(loop), free_bytes_(std::move(free_bytes)), trim_(std::move(trim)), policy_(policy) {
  arm();
}

std::size_t HeapTrimmer::allocator_free_bytes() {
  // Sums every arena: the signing threads allocate in arenas of their own.
  const struct mallinfo2 info = mallinfo2();
  return info.fordblks;
}

void HeapTrimmer::trim_allocator() { malloc_trim(0); }

void HeapTrimmer::arm() {
  timer_.expires_after(heap_check_interval);
  // A wait still queued when the trimmer goes completes with
  // operation_aborted and touches nothing of it.
  timer_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    if (policy_.observe(steady_ms(), free_bytes_())) trim_();
    arm();
  });
}

}  // namespace app
