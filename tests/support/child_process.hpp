#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/wait.hpp"

namespace test_support {

/// A program started by a test or a benchmark: in a working directory of its
/// own, with its standard output and error going to a file and its standard
/// input from a pipe the caller writes. It leads a process group of its own,
/// so that stopping it reaches whatever it starts in turn (a wrapper's
/// server); it keeps none of the caller's descriptors (a lock the caller
/// holds, a listening socket); and it gets SIGTERM when the thread that
/// started it ends. The destructor kills the group and reaps the child if it
/// still runs, so nothing is left behind.
class ChildProcess {
public:
  /// Starts `argv` (argv[0] a path) in `directory`; output to `output_path`.
  /// `descriptor_limit`, when not 0, is the child's soft limit of open
  /// descriptors (capped by the hard one). Throws std::runtime_error when it
  /// can't be started.
  ChildProcess(const std::vector<std::string>& argv, const std::string& directory, const std::string& output_path,
               std::uint64_t descriptor_limit = 0);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// Writes to the child's standard input; false when it is closed.
  bool write_input(const std::string& text);
  /// Closes the child's standard input: it reads end of file.
  void close_input();
  /// Sends `signal_number` to the child alone if it still runs.
  void send_signal(int signal_number);
  /// Waits at most `timeout` for the child to end; its exit status, or
  /// 128 + N when signal N ended it; nothing while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  /// True while the child has not ended (looks without waiting).
  bool running();
  /// SIGTERM to the group, then waits up to `grace` for the child to end,
  /// then SIGKILL. Its exit status as wait_exit gives it.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
  void kill_group_and_reap();

  pid_t pid_ = -1;
  int input_fd_ = -1;
  std::optional<int> status_;
};

}  // namespace test_support
