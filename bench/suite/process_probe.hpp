#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

/// A child process started from an argument vector in a working directory,
/// with its standard output and error going to a file, in a process group of
/// its own and with no descriptor of ours. It and its group are stopped with
/// SIGTERM (SIGKILL after a bounded wait) when stopped or destroyed, and it
/// gets SIGTERM when this process ends.
class ChildProcess {
public:
  /// Starts `argv[0]` (a path) with `argv`; `descriptor_limit` is set in the
  /// child before it runs. Throws std::runtime_error when it can't be started.
  ChildProcess(const std::vector<std::string>& argv, const std::string& working_directory,
               const std::string& output_path, std::uint64_t descriptor_limit);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// True while the child has not exited.
  bool running();
  /// SIGTERM, then waits up to `grace` for it to exit, then SIGKILL. Returns
  /// its exit status (128+N for signal N), or nothing when it was already reaped.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::milliseconds(10000));

private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace bench
