#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace test_support {

/// A program started for a test: in its own working directory, with its
/// standard output and error going to a file and its standard input from a
/// pipe the test writes. The destructor kills and reaps it if it still runs,
/// so no test leaves a process behind.
class ChildProcess {
public:
  /// Starts `argv` (argv[0] a path) in `directory`; output to `output_path`.
  /// Throws std::runtime_error when it can't be started.
  ChildProcess(const std::vector<std::string>& argv, const std::string& directory, const std::string& output_path);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// Writes to the child's standard input; false when it is closed.
  bool write_input(const std::string& text);
  /// Closes the child's standard input: it reads end of file.
  void close_input();
  /// Sends `signal_number` if it still runs.
  void send_signal(int signal_number);
  /// Waits at most `timeout` for the child to end; its exit status, or
  /// 128 + N when signal N ended it; nothing while it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  /// True until wait_exit has seen it end.
  bool running() const { return !status_; }

private:
  pid_t pid_ = -1;
  int input_fd_ = -1;
  std::optional<int> status_;
};

/// The whole text of a file, empty when it can't be read.
std::string read_text_file(const std::string& path);

/// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace test_support
