#include "bench/suite/process_probe.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

/// Descriptors above this are not looked at when a child drops the inherited ones.
constexpr int max_closed_descriptor = 65536;
/// How often stop() looks whether the child has gone.
constexpr std::chrono::milliseconds reap_poll_interval{20};

double timeval_seconds(const timeval& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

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
  for (int index = 3; index <= 15; ++index) {
    if (!(fields >> field)) return std::nullopt;
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  ProcessSample sample;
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
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
  if (limit.rlim_cur < target) {
    limit.rlim_cur = target;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& working_directory,
                           const std::string& output_path, std::uint64_t descriptor_limit) {
  if (argv.empty()) throw std::runtime_error("start: no program");
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int output = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (output < 0) throw std::runtime_error("open " + output_path + ": " + std::strerror(errno));
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(output);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec. The child leads a
    // process group of its own, so that stop() reaches whatever it starts in
    // turn (a wrapper script's server); it ends when the generator ends; and
    // it keeps none of the generator's descriptors, such as a lock that its
    // caller holds while the suite runs.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? descriptor_limit
                                                        : std::min<rlim_t>(descriptor_limit, limit.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int null_input = ::open("/dev/null", O_RDONLY);
    if (null_input >= 0) ::dup2(null_input, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    const long last_descriptor = ::sysconf(_SC_OPEN_MAX);
    for (int descriptor = 3; descriptor < last_descriptor && descriptor < max_closed_descriptor; ++descriptor) {
      ::close(descriptor);
    }
    if (::chdir(working_directory.c_str()) != 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Also here, so that the group exists before either side runs on.
  ::setpgid(pid_, pid_);
  ::close(output);
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  if (reaped == pid_) {
    status_ = decode_status(status);
    return false;
  }
  return reaped == 0;
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace) {
  if (status_ || pid_ <= 0) return status_;
  if (!running()) return status_;
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(reap_poll_interval);
  if (running()) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) status_ = decode_status(status);
  }
  return status_;
}

}  // namespace bench
