#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace bench {

/// What the operating system accounts to one process at one moment.
struct ProcessSample {
  /// User plus system CPU time of every thread of the process, from
  /// /proc/PID/stat (clock-tick resolution).
  double cpu_seconds = 0;
  /// Resident set size from /proc/PID/statm.
  std::uint64_t resident_bytes = 0;
};

/// Reads /proc/PID/stat and /proc/PID/statm; nothing when the process is gone.
std::optional<ProcessSample> sample_process(pid_t pid);

/// User plus system CPU time of this process so far (getrusage), every thread included.
double own_cpu_seconds();

/// CPU time of the calling thread so far.
double thread_cpu_seconds();

/// Raises this process's descriptor limit to `wanted` (or the hard limit,
/// when lower); returns the limit now in force.
std::uint64_t raise_descriptor_limit(std::uint64_t wanted);

}  // namespace bench
