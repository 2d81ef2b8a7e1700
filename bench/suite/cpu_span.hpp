#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/suite/game_connection.hpp"

namespace bench {

class WorkerPool;

/// A generator thread busier than this share of a core may have held a figure back.
constexpr double saturated_thread_share = 0.9;

/// CPU accounting at one moment: the server's from the operating system
/// (when its process is known), the generator's from its own usage, each
/// worker thread's separately.
struct CpuMark {
  SteadyClock::time_point at;
  std::optional<double> server_seconds;
  double own_seconds = 0;
  std::vector<double> thread_seconds;
};

/// Takes a mark now with the server process `server` (nothing: not known);
/// throws when a known server process is gone.
CpuMark mark_cpu(std::optional<pid_t> server, WorkerPool& pool);

/// The difference between two marks, in the table's words.
struct CpuSpan {
  CpuSpan(const CpuMark& from, const CpuMark& to);

  double wall_seconds = 0;
  /// Nothing when the server's process is not known (--connect without --pid).
  std::optional<double> server_seconds;
  double own_seconds = 0;
  double busiest_thread_share = 0;

  /// The server's CPU seconds, 0 when unknown (for figures derived from it).
  double server_or_zero() const { return server_seconds.value_or(0); }
  /// "1.20 s in 10.0 s (12 % of a core)", or why it was not measured.
  std::string server_text() const;
  /// "2.00 s (0.20 cores), busiest thread 5 %", marked when a thread was saturated.
  std::string generator_text() const;
};

/// What the server column says when the server's process is not known.
extern const char* const server_cpu_unknown;

}  // namespace bench
