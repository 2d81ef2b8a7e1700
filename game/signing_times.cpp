#include "game/signing_times.hpp"

namespace game {

void SigningTimes::record(std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  for (std::size_t i = 0; i < signing_time_bucket_seconds.size(); ++i) {
    if (seconds <= signing_time_bucket_seconds[i]) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  sum_nanoseconds_.fetch_add(static_cast<std::uint64_t>(elapsed.count() > 0 ? elapsed.count() : 0),
                             std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

SigningTimes::Snapshot SigningTimes::snapshot() const {
  Snapshot snapshot;
  // The count first: every bucket then holds at most what it counts, so the
  // cumulative counts never pass the total.
  snapshot.count = count_.load(std::memory_order_relaxed);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    snapshot.cumulative[i] = running;
  }
  if (running > snapshot.count) snapshot.count = running;
  snapshot.sum_seconds = static_cast<double>(sum_nanoseconds_.load(std::memory_order_relaxed)) / 1e9;
  return snapshot;
}

}  // namespace game
