#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "app/service_address.hpp"
#include "move/connection_image.hpp"
#include "move/handover_sender.hpp"
#include "move/handover_timeouts.hpp"
#include "network/server.hpp"
#include "upgrade/upgrade_state.hpp"

namespace app {

/// Moving the room, live, to a standby on another host (the console's
/// `move HOST:PORT`), on the loop thread. Refused at once, before anything
/// pauses, when it could not finish: a hosted room, no move_address, no
/// credentials, TCP_REPAIR not allowed, an address that is not HOST:PORT;
/// the standby that can't be reached, refuses the key or can't read the
/// room's state format refuses it before the pause too. Otherwise: the room
/// pauses as for the upgrade in place (the answers being signed settle), its
/// state is exported, the service address leaves this host, every session's
/// socket is checkpointed in repair mode, the state goes to the standby and,
/// once it says it serves, the go; then this room stops (its sockets are
/// closed in repair mode: nothing goes out). If the standby fails, refuses or
/// does not confirm in time, the address comes back, every socket resumes
/// where it stopped and the room serves on, nothing lost.
class RoomMove {
public:
  struct Room {
    /// The room's state for the standby (the upgrade's export_room); on the loop, paused.
    std::function<upgrade::UpgradeState()> export_state;
    bool hosted = false;
    /// The status line for the service manager when serving goes on here.
    std::function<std::string()> ready_status;
  };

  RoomMove(network::Server& server, Room room, move::HandoverTimeouts timeouts = {});
  RoomMove(const RoomMove&) = delete;
  RoomMove& operator=(const RoomMove&) = delete;

  /// Starts a move to the standby at `target` (HOST:PORT, a numeric
  /// address); empty when it started, otherwise why not (also logged).
  std::string request(const std::string& target);

private:
  void prepare(std::function<void(std::optional<std::string>)> ready);
  void write_state(const std::function<void(std::optional<std::string>)>& ready);
  void finished(const move::HandoverSender::Result& result);
  // Puts everything back as it was before the pause and serves on.
  void go_back();

  network::Server& server_;
  Room room_;
  move::HandoverTimeouts timeouts_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<move::HandoverSender> sender_;
  std::unique_ptr<ServiceAddress> address_;
  std::string target_;
  std::chrono::steady_clock::time_point phase_start_;
  bool under_way_ = false;
  bool paused_ = false;
  bool released_ = false;
  // The sockets in repair mode, with their checkpoints.
  std::vector<std::pair<int, move::ConnectionImage>> checkpointed_;
};

}  // namespace app
