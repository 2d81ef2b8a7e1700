#include "upgrade/upgrade_check_run.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

extern char** environ;

namespace upgrade {

namespace {

std::string first_line(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

std::string how_it_ended(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

}  // namespace

UpgradeCheckRun::UpgradeCheckRun(boost::asio::io_context& io_context, std::chrono::milliseconds timeout)
    : output_(io_context), timer_(io_context), timeout_(timeout) {}

UpgradeCheckRun::~UpgradeCheckRun() {
  if (pid_ > 0 && !reaped_) {
    kill_group();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  boost::system::error_code ignored;
  output_.close(ignored);
  timer_.cancel();
  run_.reset();
}

void UpgradeCheckRun::start(const std::string& binary, const std::string& format, Done done) {
  binary_ = binary;
  format_ = format;
  done_ = std::move(done);
  pid_ = -1;
  reaped_ = false;
  status_ = -1;
  wait_error_.clear();
  killed_at_timeout_ = false;
  output_ended_ = false;
  said_.clear();
  run_ = std::make_shared<bool>(true);

  int pipe_descriptors[2];
  if (pipe2(pipe_descriptors, O_CLOEXEC) != 0) {
    end({false, std::string("pipe: ") + std::strerror(errno)});
    return;
  }
  // The check gets no descriptor of ours but its standard error, the signal
  // mask of a new process, and a process group of its own (its id is the
  // check's pid), which ends with it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_descriptors[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::string check_argument = "--upgrade-check";
  std::vector<char*> argv{binary_.data(), check_argument.data(), format_.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary_.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(pipe_descriptors[1]);
  if (spawned != 0) {
    close(pipe_descriptors[0]);
    end({false, binary_ + " can't be started: " + std::strerror(spawned)});
    return;
  }
  pid_ = pid;
  started_ = std::chrono::steady_clock::now();
  boost::system::error_code error;
  output_.assign(pipe_descriptors[0], error);
  if (error) {
    // Its output can't be read: it is not waited for either.
    close(pipe_descriptors[0]);
    output_ended_ = true;
  } else {
    do_read();
  }
  do_poll();
}

void UpgradeCheckRun::do_read() {
  std::weak_ptr<bool> run = run_;
  output_.async_read_some(boost::asio::buffer(buffer_), [this, run](const boost::system::error_code& error,
                                                                     std::size_t size) {
    if (run.expired() || error == boost::asio::error::operation_aborted) return;
    // Past the bound it is read all the same, and dropped.
    const std::size_t room = max_check_output_bytes - std::min(said_.size(), max_check_output_bytes);
    said_.append(buffer_.data(), std::min(size, room));
    if (error) {
      output_ended_ = true;
      return;
    }
    do_read();
  });
}

void UpgradeCheckRun::do_poll() {
  reap_if_ended();
  if (decide()) return;
  if (!reaped_ && !killed_at_timeout_ && std::chrono::steady_clock::now() - started_ >= timeout_) {
    kill_group();
    killed_at_timeout_ = true;
  }
  std::weak_ptr<bool> run = run_;
  timer_.expires_after(upgrade_poll_interval);
  timer_.async_wait([this, run](const boost::system::error_code& error) {
    if (!error && !run.expired()) do_poll();
  });
}

void UpgradeCheckRun::reap_if_ended() {
  if (reaped_) return;
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    wait_error_ = std::strerror(errno);
  } else if (info.si_pid != pid_) {
    return;
  }
  // Not reaped yet, its zombie keeps the group's id from being taken by
  // another: what it left running goes now.
  kill_group();
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == pid_) {
    status_ = status;
  } else if (wait_error_.empty()) {
    wait_error_ = std::strerror(errno);
  }
  reaped_ = true;
}

bool UpgradeCheckRun::decide() {
  if (!reaped_) return false;
  if (killed_at_timeout_) {
    end({false, binary_ + " --upgrade-check did not answer within " + std::to_string(timeout_.count()) + " ms"});
    return true;
  }
  if (!wait_error_.empty()) {
    end({false, binary_ + " --upgrade-check can't be waited for: " + wait_error_});
    return true;
  }
  if (WIFEXITED(status_) && WEXITSTATUS(status_) == 0) {
    end({true, std::string()});
    return true;
  }
  // A refusal quotes the check's first line: it is waited for until the
  // output ends (its group is gone, so that is at once), a line is whole, or
  // the check's time is up.
  const bool whole_line = said_.find_first_of("\r\n") != std::string::npos;
  if (!output_ended_ && !whole_line && std::chrono::steady_clock::now() - started_ < timeout_) return false;
  const std::string said = first_line(said_);
  end({false, binary_ + " --upgrade-check " + format_ + " " + how_it_ended(status_) +
                  (said.empty() ? std::string() : ": " + said)});
  return true;
}

void UpgradeCheckRun::end(const Outcome& outcome) {
  boost::system::error_code ignored;
  output_.close(ignored);
  timer_.cancel();
  run_.reset();
  pid_ = -1;
  said_.clear();
  // Moved out first: `done` may start the next run.
  Done done = std::move(done_);
  done_ = nullptr;
  if (done) done(outcome);
}

void UpgradeCheckRun::kill_group() const {
  if (pid_ > 0) killpg(pid_, SIGKILL);
}

}  // namespace upgrade
