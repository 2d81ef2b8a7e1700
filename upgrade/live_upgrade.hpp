#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include <signal.h>
#include <sys/types.h>

#include <boost/asio/steady_timer.hpp>

#include "upgrade/next_image.hpp"
#include "upgrade/upgrade_check_run.hpp"
#include "upgrade/upgrade_state.hpp"
#include "network/server.hpp"

namespace upgrade {

/// How long a handover waits for the answers being made off the loop (the
/// signatures of Register): past it the room goes on serving, not upgraded.
constexpr std::chrono::milliseconds upgrade_settle_timeout{3000};
/// A file in the working directory whose first line names the binary that
/// an upgrade starts, in place of the one this process was started from.
constexpr const char* upgrade_binary_file = "./upgrade-binary";

/// Why a handover waits, for the line of one that waited too long: how many
/// sessions wait for an answer being signed, and how many still handle what
/// their peers sent during one.
std::string unsettled_text(const network::UnsettledSessions& unsettled);

/// The binary this process runs, as /proc/self/exe names it at start (a
/// package upgrade replaces the file later, and then the link says
/// "(deleted)"); empty when it cannot be read.
std::string own_binary_path();

/// The binary an upgrade starts: the one upgrade_binary_file names, else `started_binary`.
std::string upgrade_binary(const std::string& started_binary);

/// The upgrade in place, SIGUSR2's work: asks the new binary whether it can
/// take this build's state (`BINARY --upgrade-check FORMAT`, an
/// UpgradeCheckRun: the room serves while it runs), stops serving,
/// waits for the answers being made off the loop, writes the whole room into
/// a sealed memory file, and starts the binary as a child (NextImage) with
/// it, the listening sockets, the operator's sockets and every session's
/// socket. The child restores the room without touching a player's socket
/// and confirms; then the service manager is told to follow the child, which
/// is told to serve, and this process ends at once. Whatever fails before
/// that (the binary missing, refusing or not answering the check; answers
/// that do not settle; a child that can't be started, exits, crashes,
/// refuses or does not confirm within Room::confirm_timeout, which is then
/// killed with its group) is logged as one error line with its cause and the
/// room goes on serving in this image from where it paused, nothing lost.
/// Runs on the loop thread, which the wait for the confirmation holds.
class LiveUpgrade {
public:
  /// What the room's owner provides: the state to hand over (called once,
  /// at the handover, on the loop thread) and what the next image inherits
  /// besides it.
  struct Room {
    std::function<UpgradeState()> export_state;
    std::string started_binary;
    std::string version;
    std::string log_path;
    bool hosted = false;
    /// The status line for the service manager when serving goes on here.
    std::function<std::string()> ready_status;
    /// The listening sockets of the admin console and the metrics (-1 for
    /// one not open), which the next image serves on.
    std::function<std::pair<int, int>()> operator_sockets;
    /// How long the next image may take to confirm that it restored the room.
    std::chrono::milliseconds confirm_timeout = default_confirm_timeout;
  };

  LiveUpgrade(network::Server& server, Room room);
  /// A check still running is killed with its group and reaped (UpgradeCheckRun).
  ~LiveUpgrade() = default;
  LiveUpgrade(const LiveUpgrade&) = delete;
  LiveUpgrade& operator=(const LiveUpgrade&) = delete;

  /// Starts an upgrade unless one is under way (then says so).
  void request();

private:
  void check_answered(const UpgradeCheckRun::Outcome& outcome);
  void wait_settled();
  void hand_over();
  /// Says why the upgrade did not happen and serves on.
  void give_up(const std::string& why);
  /// After the go: hands `child` the signals that came meanwhile (those
  /// `previous`, this thread's mask before the wait, let through) and ends
  /// this process at once.
  [[noreturn]] void serve_no_more(pid_t child, const sigset_t& previous);

  network::Server& server_;
  Room room_;
  boost::asio::steady_timer timer_;
  UpgradeCheckRun check_;
  bool under_way_ = false;
  std::string binary_;
  std::chrono::steady_clock::time_point phase_start_;
  std::int64_t paused_ns_ = 0;
};

/// --upgrade-check FORMAT: whether this build takes over a state of that
/// format; a line on `error` says why not. The exit status: 0 when it can.
int upgrade_check(const std::string& format, std::ostream& error);

}  // namespace upgrade
