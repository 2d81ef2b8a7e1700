#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace upgrade {

/// How long the new binary may take to answer --upgrade-check.
constexpr std::chrono::milliseconds upgrade_check_timeout{10000};
/// How often the check's end, and then the room's settling, are looked at.
constexpr std::chrono::milliseconds upgrade_poll_interval{1};
/// Of what the check writes on its standard error, this much is kept (its
/// first line is what a refusal quotes); the rest is read and dropped, so
/// that a check that writes a lot is never held up on a full pipe.
constexpr std::size_t max_check_output_bytes = 4096;

/// One run of `BINARY --upgrade-check FORMAT`, beside the loop and never
/// blocking it: the check leads a process group of its own, its standard
/// error is read on the loop as it comes (bounded), and its end is looked at
/// without waiting. When it ends, or at the timeout, its whole group is
/// killed, so that a job it left in the background neither holds the
/// answer up (by keeping the pipe open) nor outlives it.
/// Runs on the loop thread.
class UpgradeCheckRun {
public:
  /// How a check ended: passed, or why not (a line for the log).
  struct Outcome {
    bool passed = false;
    std::string why;
  };
  using Done = std::function<void(const Outcome&)>;

  /// `timeout` is upgrade_check_timeout but in tests.
  explicit UpgradeCheckRun(boost::asio::io_context& io_context,
                           std::chrono::milliseconds timeout = upgrade_check_timeout);
  /// Kills the group of a check still running and reaps it; `done` is not called.
  ~UpgradeCheckRun();
  UpgradeCheckRun(const UpgradeCheckRun&) = delete;
  UpgradeCheckRun& operator=(const UpgradeCheckRun&) = delete;

  /// Starts the check of `binary` for state format `format`, its standard
  /// input and output /dev/null. `done` is called once on the loop when it
  /// is decided, or before this returns when the check can't be started.
  /// One run at a time.
  void start(const std::string& binary, const std::string& format, Done done);

  /// True from start() until `done` is called.
  bool running() const { return run_ != nullptr; }

private:
  void do_read();
  void do_poll();
  // Reaps the check once it has ended, killing its group first.
  void reap_if_ended();
  // The outcome once it can be told; then the run ends and `done` is called.
  bool decide();
  void end(const Outcome& outcome);
  void kill_group() const;

  boost::asio::posix::stream_descriptor output_;
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds timeout_;
  // Replaced at each start and dropped at each end: a handler of a run that
  // has ended (one already completed when it ended) finds it gone and does nothing.
  std::shared_ptr<bool> run_;
  std::array<char, max_check_output_bytes> buffer_{};
  std::string binary_;
  std::string format_;
  Done done_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  // Its wait status once reaped; -1 when it could not be waited for.
  int status_ = -1;
  std::string wait_error_;
  bool killed_at_timeout_ = false;
  bool output_ended_ = false;
  std::string said_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace upgrade
