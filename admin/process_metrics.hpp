#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace admin {

/// The process's own figures as Prometheus names them (process_*).
struct ProcessMetrics {
  double cpu_seconds = 0;
  std::uint64_t resident_memory_bytes = 0;
  std::uint64_t virtual_memory_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;
  /// Since the Unix epoch.
  double start_time_seconds = 0;
};

/// The figures of /proc/PID/stat's text: user and system time, virtual and
/// resident size, and the start in ticks since boot, which `boot_time_seconds`
/// (/proc/stat's btime) turns into a time since the epoch. Nothing when the
/// text is not such a line. The command name in parentheses may hold any
/// byte, blanks and parentheses included, so the fields are read after its
/// last closing parenthesis.
std::optional<ProcessMetrics> parse_proc_stat(const std::string& stat_text, long ticks_per_second, long page_bytes,
                                              std::uint64_t boot_time_seconds);

/// The "btime" of /proc/stat's text; nothing without one.
std::optional<std::uint64_t> parse_boot_time(const std::string& proc_stat_text);

/// The running process's figures from /proc/self and its descriptor limit;
/// nothing when /proc can't be read.
std::optional<ProcessMetrics> read_process_metrics();

}  // namespace admin
