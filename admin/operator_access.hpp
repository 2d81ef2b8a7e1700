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

/// The operator's ways into a running room: the admin console at the
/// server's admin_socket and the metrics at its metrics_address, each when
/// its setting names where. Either failing to start is written as one error
/// line and the room runs without it. Built on the loop's thread before the
/// loop runs (the loop's busy time is counted from here) and destroyed after
/// it has stopped; the server, the accounts and the pool must outlive it.
class OperatorAccess {
public:
  /// `move` is the console's `move` command (none: the room can't be moved).
  OperatorAccess(network::Server& server, const game::AccountStore& accounts, const game::SigningPool& signing_pool,
                 MoveRequest move = {});
  OperatorAccess(const OperatorAccess&) = delete;
  OperatorAccess& operator=(const OperatorAccess&) = delete;

private:
  AdminCommands commands_;
  RoomMetrics metrics_;
  std::unique_ptr<AdminConsole> console_;
  std::unique_ptr<MetricsServer> metrics_server_;
};

}  // namespace admin
