#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace game {

/// Upper bounds, in seconds, of the buckets that signing times are counted
/// in: a 3072-bit signature takes a few milliseconds on an idle core, far
/// more on a loaded one.
constexpr std::array<double, 11> signing_time_bucket_seconds = {0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                                                0.05,   0.1,   0.25,  0.5,   1.0};

/// How long the signatures took, as a histogram: written by the signing
/// threads and read by the metrics on the loop thread, through atomics alone
/// (a reading may see one signature counted in `count` before its bucket,
/// which a scrape a moment later corrects).
class SigningTimes {
public:
  /// The counts as read at one moment.
  struct Snapshot {
    /// Signatures that took at most each bound of signing_time_bucket_seconds.
    std::array<std::uint64_t, signing_time_bucket_seconds.size()> cumulative{};
    std::uint64_t count = 0;
    double sum_seconds = 0;
  };

  /// Counts one signature that took `elapsed`.
  void record(std::chrono::nanoseconds elapsed);
  Snapshot snapshot() const;

private:
  // Signatures per bucket (not cumulative); the slower ones are only in count_.
  std::array<std::atomic<std::uint64_t>, signing_time_bucket_seconds.size()> buckets_{};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_nanoseconds_{0};
};

}  // namespace game
