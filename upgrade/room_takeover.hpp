#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/server_key.hpp"
#include "game/account_store.hpp"
#include "network/server.hpp"
#include "upgrade/inheritance.hpp"
#include "upgrade/upgrade_state.hpp"

namespace upgrade {

/// What an image that took over from another got from it: the sockets, the
/// log and the run mode always, the room's state unless it could not be read.
struct Takeover {
  Inheritance inheritance;
  std::optional<UpgradeState> state;
  /// Why there is no state.
  std::string error;
  /// Set once the room is taken over and about to serve: a failure before
  /// that is the upgrade's.
  bool serving = false;

  /// Drops the state (its key wiped), keeping the first reason given.
  void refuse(const std::string& why);
  /// Overwrites secret bytes before they go back to the heap.
  static void wipe(std::string& bytes);
};

/// What the state file of `inheritance` holds, or why it holds nothing.
Takeover read_takeover(const Inheritance& inheritance);

/// The server key: the one handed over, or a new one (without a takeover,
/// or when the one handed over does not decode: then the state is refused).
std::unique_ptr<crypto::ServerKey> make_key(Takeover* takeover);

/// The room as the next image takes it over (LiveUpgrade::Room's
/// export_state): the settings in effect, the key, the sessions, the bans
/// and the account store. On the loop thread, the loop paused.
UpgradeState export_room(network::Server& server, const game::AccountStore& accounts, const crypto::ServerKey& key);

/// What restore_room took over.
struct RestoredRoom {
  /// The ids of the sessions taken over.
  std::vector<std::int32_t> adopted;
  /// Sessions closed: not taken over, or without the accounts they play.
  std::size_t lost = 0;
};

/// Takes the room of `takeover` over into a server built on its sockets and
/// an empty store: the bans, every session and the accounts (the store
/// rebuilt on a thread of its own while the sessions are taken over). When
/// the accounts do not decode the sessions are closed and the state
/// refused; without a state every inherited connection is closed. A user
/// online without a session taken over logs out through `handler` once the
/// loop runs, as its session would have.
RestoredRoom restore_room(Takeover& takeover, network::Server& server, game::AccountStore& accounts,
                          const network::HandlerPtr& handler);

/// The line of an image that took over: what it took over and how long the
/// room did not serve.
void log_takeover(const Takeover& takeover, const RestoredRoom& restored, std::size_t accounts);

/// Wipes what is left of the state (the sessions' keys) and marks the room
/// serving.
void finish_takeover(Takeover& takeover);

}  // namespace upgrade
