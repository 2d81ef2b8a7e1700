#pragma once

#include <memory>

#include "admin/admin_commands.hpp"
#include "admin/admin_console.hpp"
#include "admin/metrics_server.hpp"
#include "admin/room_metrics.hpp"
#include "game/account_store.hpp"
#include "game/signing_pool.hpp"
#include "network/server.hpp"

namespace admin {

/// The listening sockets of the admin console and the metrics (-1: none).
struct OperatorSockets {
  int admin = -1;
  int metrics = -1;
};

/// The operator's ways into a running room: the admin console at the
/// server's admin_socket and the metrics at its metrics_address, each when
/// its setting names where. Either failing to start is written as one error
/// line and the room runs without it. Built on the loop's thread before the
/// loop runs (the loop's busy time is counted from here) and destroyed after
/// it has stopped; the server, the accounts and the pool must outlive it.
class OperatorAccess {
public:
  /// `inherited`: the sockets an image before this one served them on,
  /// served on here when the settings still name them (closed otherwise).
  /// `move` is the console's `move` command (none: the room can't be moved).
  OperatorAccess(network::Server& server, const game::AccountStore& accounts, const game::SigningPool& signing_pool,
                 OperatorSockets inherited = {}, MoveRequest move = {});
  OperatorAccess(const OperatorAccess&) = delete;
  OperatorAccess& operator=(const OperatorAccess&) = delete;

  /// The listening sockets open now, for the image that takes over.
  OperatorSockets sockets() const;
  /// The room is this image's alone now: the console's file is its to remove at the end.
  void own_files();

private:
  AdminCommands commands_;
  RoomMetrics metrics_;
  std::unique_ptr<AdminConsole> console_;
  std::unique_ptr<MetricsServer> metrics_server_;
};

}  // namespace admin
