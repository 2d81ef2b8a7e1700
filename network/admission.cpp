#include "network/admission.hpp"

#include <memory>

#include "base/logger.hpp"
#include "network/address_pattern.hpp"
#include "protocol/protocol.hpp"

namespace network {

bool is_blocked(const std::vector<std::string>& patterns, const std::string& address) {
  for (const auto& pattern : patterns) {
    if (pattern_matches(pattern, address)) return true;
  }
  return false;
}

void filter_command(const HandlerPtr& handler, const base::Config& config, ConnectionLog& connection_log,
                    Command command, ServerStats* stats) {
  if (command.is_disconnect_notice()) {
    if (handler) (*handler)(std::move(command));
    return;
  }
  // Only the disconnect routine may say that a player has gone; a peer's
  // header-1 frame or datagram would let it log out someone else.
  if (command.header() == ombrelin::protocol::header::Logout) return;

  const auto session = command.sender().lock();
  if (!session) return;

  const double rate = session->receive_rate();
  if (static_cast<double>(config.receive_limit_2()) < rate) {
    // Once per connection, but connections come again: within the server's budget.
    if (stats) ++stats->banishments;
    connection_log.info(base::format_message("Banished session: %d from %s", session->id(), session->address()));
    session->abort_connection();
    return;
  }
  if (static_cast<double>(config.receive_limit_1()) < rate) {
    if (stats) stats->count_drop(DropReason::receive_limit);
    session->log_peer_info(base::format_message("Receive limit exceeded: %d: %d byte/s", session->id(), rate));
    return;
  }
  if (handler) (*handler)(std::move(command));
}

}  // namespace network
