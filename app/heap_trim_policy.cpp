#include "app/heap_trim_policy.hpp"

#include <algorithm>

namespace app {

bool HeapTrimPolicy::observe(std::int64_t now_ms, std::size_t free_bytes) {
  lowest_free_bytes_ = std::min(lowest_free_bytes_, free_bytes);
  if (free_bytes - lowest_free_bytes_ < freed_bytes_) return false;
  // The first trim is never held back; the subtraction below could overflow for it.
  if (last_trim_ms_ != std::numeric_limits<std::int64_t>::min() && now_ms - last_trim_ms_ < interval_ms_) return false;
  last_trim_ms_ = now_ms;
  lowest_free_bytes_ = free_bytes;
  return true;
}

}  // namespace app
