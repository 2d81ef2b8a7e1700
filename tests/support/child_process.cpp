#include "tests/support/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

namespace {

constexpr std::chrono::milliseconds poll_period{10};
/// Descriptors above this are not looked at when close_range is missing.
constexpr int max_closed_descriptor = 65536;

// An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

/// Closes every descriptor from 3 on; only async-signal-safe calls.
void close_inherited_descriptors() {
#ifdef SYS_close_range
  // A kernel without the call returns an error, and the loop below takes over.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
  const long last = ::sysconf(_SC_OPEN_MAX);
  for (int descriptor = 3; descriptor < last && descriptor < max_closed_descriptor; ++descriptor) ::close(descriptor);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& directory,
                           const std::string& output_path, std::uint64_t descriptor_limit) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  // Opened here, so that a path that can't be written is the caller's error, not an exit status of 126.
  const int output = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (output < 0) {
    ::close(input[0]);
    ::close(input[1]);
    throw std::runtime_error("open " + output_path + ": " + std::strerror(errno));
  }
  // Built before the fork, because allocating memory is not async-signal-safe. The pointers borrow
  // from argv, which outlives the exec, and execv needs the closing null.
  std::vector<char*> args;
  for (const auto& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) {
    // Saved first, since the close calls may overwrite errno.
    const int error = errno;
    ::close(input[0]);
    ::close(input[1]);
    ::close(output);
    throw std::runtime_error(std::string("fork: ") + std::strerror(error));
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have ended before the line above took effect.
    if (::getppid() != parent) ::_exit(125);
    // A blocked or ignored signal stays so across exec; without this reset the program could start
    // with the caller's SIGTERM blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (descriptor_limit > 0) {
      rlimit limit{};
      if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // Only the soft limit changes: a request for 100 under a hard limit of 64 gives 64.
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? descriptor_limit : std::min<rlim_t>(descriptor_limit, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
    }
    // The copies made by dup2 lack the close-on-exec flag, so they survive exec. Output and error
    // share one file offset and therefore don't overwrite each other.
    if (::dup2(input[0], STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0 ||
        ::chdir(directory.c_str()) != 0) {
      ::_exit(126);
    }
    // Has to follow the dup2 calls, as it also closes the originals they copy from.
    close_inherited_descriptors();
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Also here, so that the group exists before either side runs on.
  ::setpgid(pid_, pid_);
  ::close(input[0]);
  ::close(output);
  input_fd_ = input[1];
}

ChildProcess::~ChildProcess() {
  close_input();
  kill_group_and_reap();
}

void ChildProcess::kill_group_and_reap() {
  if (pid_ <= 0) return;
  // The group outlives its first process when that one left others in it
  // (a server upgraded in place serves on from a child of its own).
  ::kill(-pid_, SIGKILL);
  if (status_) return;
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped == pid_) status_ = decode_status(status);
}

bool ChildProcess::write_input(const std::string& text) {
  if (input_fd_ < 0) return false;
  // The child may have gone; a broken pipe must fail the write, not kill the caller.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  // A write may take only part of the text, so the rest is retried. It blocks while the pipe is
  // full, until the child reads.
  while (written < text.size()) {
    const ssize_t n = ::write(input_fd_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::signal(SIGPIPE, previous);
  return written == text.size();
}

void ChildProcess::close_input() {
  if (input_fd_ >= 0) ::close(input_fd_);
  // Makes a second close harmless and lets write_input refuse at once.
  input_fd_ = -1;
}

void ChildProcess::send_signal(int signal_number) {
  if (running()) ::kill(pid_, signal_number);
}

bool ChildProcess::running() {
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  // Returns 0 while the child runs. Once it has ended, this call reaps it, so the status must be
  // stored now: it can't be fetched again.
  const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  if (reaped == pid_) {
    status_ = decode_status(status);
    return false;
  }
  return reaped == 0;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  // The result is not needed: status_ is still empty after a timeout.
  wait_until([this] { return !running(); }, timeout, poll_period);
  return status_;
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  if (!running()) {
    // Whatever the first process left in its group goes too.
    if (::kill(-pid_, SIGTERM) == 0 &&
        !wait_until([this] { return ::kill(-pid_, 0) != 0; }, grace, poll_period)) {
      ::kill(-pid_, SIGKILL);
    }
    return status_;
  }
  ::kill(-pid_, SIGTERM);
  if (!wait_exit(grace)) kill_group_and_reap();
  return status_;
}

}  // namespace test_support
