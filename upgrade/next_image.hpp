#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace upgrade {

/// How long the image before waits for a new image to confirm that it has
/// restored the room (the room does not serve meanwhile) before it kills it
/// and serves on.
constexpr std::chrono::milliseconds default_confirm_timeout{10000};
/// The variable that sets that bound in milliseconds (a test's, or an
/// operator's for a room so large that its restore takes longer).
constexpr const char* confirm_timeout_variable = "OMBRELIN_UPGRADE_CONFIRM_TIMEOUT_MS";

/// The bound confirm_timeout_variable sets, else default_confirm_timeout.
std::chrono::milliseconds confirm_timeout_from_environment();

/// The image before's side of a handover with a way back: the new binary
/// started as a child of this process, in a process group of its own, with
/// the descriptors it inherits and its end of a channel (TakeoverChannel);
/// this process waits, its loop blocked, for the child to confirm, then
/// says go, or kills and reaps it. Until the go this process keeps
/// everything of the room as it was; the child touches no player's socket
/// before it.
class NextImage {
public:
  /// What became of the wait for the confirmation.
  struct Answer {
    bool ready = false;
    /// Why not, for the log line: the child's refusal, its end, the bound.
    std::string why;
  };

  NextImage() = default;
  /// A child not told go is killed with its group and reaped.
  ~NextImage();
  NextImage(const NextImage&) = delete;
  NextImage& operator=(const NextImage&) = delete;

  /// Starts `binary` with `environment` (its own entries; the variable of
  /// the channel is added) and `kept` open in it, besides 0 to 2; every
  /// other descriptor of ours is closed in it. False with `error` when it
  /// can't be started.
  bool start(const std::string& binary, std::vector<std::string> environment, const std::set<int>& kept,
             std::string& error);
  /// Waits at most `timeout` for the child's answer. When it is not ready
  /// the child is killed (its group while it leads one) and reaped.
  Answer await_ready(std::chrono::milliseconds timeout);
  /// Tells a ready child to serve; false with `error` when the line can't be
  /// written (the child is then killed and reaped, and nothing was told).
  bool go(std::string& error);
  pid_t pid() const { return pid_; }

private:
  /// Kills the child, and its group while it leads its own, then reaps it.
  void kill_and_reap();

  pid_t pid_ = -1;
  int channel_ = -1;
  bool reaped_ = false;
  bool told_go_ = false;
};

}  // namespace upgrade
