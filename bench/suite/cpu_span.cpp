/*
 * Turns CPU readings into the figures of a table row. mark_cpu gathers the readings of one moment,
 * CpuSpan subtracts an earlier mark from a later one, and the text methods format the differences.
 * The earlier mark has to come first, since the sign of a difference is not checked.
 */
#include "bench/suite/cpu_span.hpp"

#include <algorithm>
#include <stdexcept>

#include "bench/suite/process_probe.hpp"
#include "bench/suite/table.hpp"
#include "bench/suite/worker_pool.hpp"

namespace bench {

const char* const server_cpu_unknown = "not measured (--connect without --pid)";

CpuMark mark_cpu(std::optional<pid_t> server, WorkerPool& pool) {
  CpuMark mark;
  mark.thread_seconds = pool.thread_cpu_seconds();
  if (server) {
    const auto sample = sample_process(*server);
    // Throwing here means that a mark without server seconds stands only for a server whose
    // process was not given.
    if (!sample) throw std::runtime_error("the server under test is gone");
    mark.server_seconds = sample->cpu_seconds;
  }
  mark.own_seconds = own_cpu_seconds();
  mark.at = SteadyClock::now();
  return mark;
}

CpuSpan::CpuSpan(const CpuMark& from, const CpuMark& to)
    : wall_seconds(std::chrono::duration<double>(to.at - from.at).count()),
      own_seconds(to.own_seconds - from.own_seconds) {
  if (from.server_seconds && to.server_seconds) server_seconds = *to.server_seconds - *from.server_seconds;
  for (std::size_t i = 0; i < from.thread_seconds.size() && i < to.thread_seconds.size(); ++i) {
    // A thread that used 4 s of CPU within 5 s has a share of 0.8, printed as 80 %.
    busiest_thread_share =
        std::max(busiest_thread_share, (to.thread_seconds[i] - from.thread_seconds[i]) / wall_seconds);
  }
}

std::string CpuSpan::server_text() const {
  if (!server_seconds) return server_cpu_unknown;
  return format("%.2f s in %.1f s (%.0f %% of a core)", *server_seconds, wall_seconds,
                100.0 * *server_seconds / wall_seconds);
}

std::string CpuSpan::generator_text() const {
  std::string text = format("%.2f s (%.2f cores), busiest thread %.0f %%", own_seconds, own_seconds / wall_seconds,
                            100.0 * busiest_thread_share);
  if (busiest_thread_share > saturated_thread_share) text += " GENERATOR SATURATED";
  return text;
}

}  // namespace bench
