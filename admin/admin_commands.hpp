#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "game/account_store.hpp"
#include "network/server.hpp"

namespace admin {

/// Who is on the other end of an admin connection, as the kernel tells it
/// (SO_PEERCRED).
struct PeerCredentials {
  std::int64_t pid = -1;
  std::int64_t uid = -1;
};

/// The admin console's commands: one line in, one JSON object out, on the
/// loop thread. A line is a command name and at most one argument, separated
/// by blanks:
///   status          the status answer's figures, uptime, accounts, bans, version
///   players         every admitted session
///   kick ID         closes user ID's session as if its peer had closed it
///   ban PATTERN     bans addresses matching PATTERN and closes their sessions
///   unban PATTERN   lifts a ban
///   bans            the bans in force
///   move HOST:PORT  hands the room to the standby at HOST:PORT (when the
///                   room's owner gave a way to: see MoveRequest)
///   help            the commands
/// Every answer has "ok" (true, or false with "error"). Its strings are
/// escaped as base::json_escape_for_display does, so that every answer is
/// valid UTF-8 and holds no control or format character unescaped. Kicks and
/// bans write one line each naming the address, the user and who asked.
/// Starts a move of the room to the standby at its argument (HOST:PORT);
/// empty when the move started, otherwise why it was refused at once. The
/// move's outcome goes to the log.
using MoveRequest = std::function<std::string(const std::string& target)>;

class AdminCommands {
public:
  /// `started_ms` is when the server started, on `server`'s steady clock.
  AdminCommands(network::Server& server, const game::AccountStore& accounts, std::int64_t started_ms,
                MoveRequest move = {});

  /// The answer to one command line (without its line feed), one line of JSON.
  std::string answer(const std::string& line, const PeerCredentials& asker);

private:
  std::string status() const;
  std::string players() const;
  std::string kick(const std::string& argument, const PeerCredentials& asker);
  std::string ban(const std::string& argument, const PeerCredentials& asker);
  std::string unban(const std::string& argument, const PeerCredentials& asker);
  std::string bans() const;
  std::string move(const std::string& argument, const PeerCredentials& asker);

  network::Server& server_;
  const game::AccountStore& accounts_;
  std::int64_t started_ms_;
  MoveRequest move_;
};

/// The JSON answer of a failed command: {"ok":false,"error":"..."}.
std::string error_answer(const std::string& message);

}  // namespace admin
