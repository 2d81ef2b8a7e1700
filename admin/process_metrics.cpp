#include "admin/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace admin {

namespace {

// /proc files report a size of 0, so they are read to their end.
std::optional<std::string> read_whole(const char* path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Descriptors open now: the entries of /proc/self/fd but the one that lists them.
std::optional<std::uint64_t> count_open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;
}

// Digits that fit a 64-bit count whatever they are (19 of them at most).
bool is_count(const std::string& text) {
  return !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string::npos;
}

// Field numbers of proc(5)'s stat line, from 1 for the process id.
constexpr std::size_t utime_field = 14;
constexpr std::size_t stime_field = 15;
constexpr std::size_t starttime_field = 22;
constexpr std::size_t vsize_field = 23;
constexpr std::size_t rss_field = 24;
// The state is field 3, the first after the command name.
constexpr std::size_t first_field_after_name = 3;

}  // namespace

std::optional<ProcessMetrics> parse_proc_stat(const std::string& stat_text, long ticks_per_second, long page_bytes,
                                              std::uint64_t boot_time_seconds) {
  const auto name_end = stat_text.rfind(')');
  if (name_end == std::string::npos || ticks_per_second <= 0 || page_bytes <= 0) return std::nullopt;
  std::istringstream fields(stat_text.substr(name_end + 1));
  std::vector<std::string> values;
  for (std::string field; values.size() + first_field_after_name <= rss_field && fields >> field;) {
    values.push_back(field);
  }
  if (values.size() + first_field_after_name <= rss_field) return std::nullopt;
  const auto field = [&values](std::size_t number) -> std::optional<std::uint64_t> {
    const std::string& text = values[number - first_field_after_name];
    if (!is_count(text)) return std::nullopt;
    return std::stoull(text);
  };
  const auto utime = field(utime_field);
  const auto stime = field(stime_field);
  const auto start = field(starttime_field);
  const auto vsize = field(vsize_field);
  const auto rss = field(rss_field);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  ProcessMetrics metrics;
  const auto ticks = static_cast<double>(ticks_per_second);
  metrics.cpu_seconds = static_cast<double>(*utime + *stime) / ticks;
  metrics.virtual_memory_bytes = *vsize;
  metrics.resident_memory_bytes = *rss * static_cast<std::uint64_t>(page_bytes);
  metrics.start_time_seconds = static_cast<double>(boot_time_seconds) + static_cast<double>(*start) / ticks;
  return metrics;
}

std::optional<std::uint64_t> parse_boot_time(const std::string& proc_stat_text) {
  std::istringstream lines(proc_stat_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("btime ", 0) != 0) continue;
    const std::string value = line.substr(6);
    if (!is_count(value)) return std::nullopt;
    return std::stoull(value);
  }
  return std::nullopt;
}

std::optional<ProcessMetrics> read_process_metrics() {
  const auto stat = read_whole("/proc/self/stat");
  const auto system_stat = read_whole("/proc/stat");
  if (!stat || !system_stat) return std::nullopt;
  const auto boot_time = parse_boot_time(*system_stat);
  if (!boot_time) return std::nullopt;
  auto metrics = parse_proc_stat(*stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE), *boot_time);
  if (!metrics) return std::nullopt;
  if (const auto open = count_open_fds()) metrics->open_fds = *open;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) metrics->max_fds = static_cast<std::uint64_t>(limit.rlim_cur);
  return metrics;
}

}  // namespace admin
