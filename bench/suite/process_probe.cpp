/*
 * Measures CPU time, resident memory and the descriptor limit through /proc and POSIX calls. The
 * functions keep no state between calls; the CPU figures are running totals, so the use over a
 * stretch of time is the difference of two readings.
 */
#include "bench/suite/process_probe.hpp"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

double timeval_seconds(const timeval& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

}  // namespace

// Gives nothing if either file cannot be read, so a process that ends between the two reads yields
// no half-filled sample.
std::optional<ProcessSample> sample_process(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat_file || !std::getline(stat_file, text)) return std::nullopt;
  // The command name is in parentheses and may hold spaces; fields are counted after its last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // After the name come state (3), ppid (4) ... utime (14), stime (15).
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Fields are read as text because state is a letter; only the two times are converted.
  for (int index = 3; index <= 15; ++index) {
    if (!(fields >> field)) return std::nullopt;
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  ProcessSample sample;
  // The times are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make 3.0
  // seconds.
  sample.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream statm_file("/proc/" + std::to_string(pid) + "/statm");
  unsigned long long size_pages = 0;
  unsigned long long resident_pages = 0;
  if (!(statm_file >> size_pages >> resident_pages)) return std::nullopt;
  sample.resident_bytes = resident_pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
  return sample;
}

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return timeval_seconds(usage.ru_utime) + timeval_seconds(usage.ru_stime);
}

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::uint64_t raise_descriptor_limit(std::uint64_t wanted) {
  rlimit limit{};
  // A result of 0 means the limit could not be read.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
  // A soft limit already high enough is left alone, never lowered. After a raise the limit is read
  // back, so a refused setrlimit shows in the result.
  if (limit.rlim_cur < target) {
    limit.rlim_cur = target;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace bench
