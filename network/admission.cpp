#include "network/admission.hpp"

#include <memory>

#include "base/logger.hpp"
#include "network/address_pattern.hpp"
#include "protocol/protocol.hpp"

namespace network {

bool wildcard_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return false;
  std::size_t p = 0;
  std::size_t t = 0;

  // Up to the first '*' the pattern and the text go in step.
  while (t < text.size() && (p >= pattern.size() || pattern[p] != '*')) {
    if (p >= pattern.size() || (pattern[p] != text[t] && pattern[p] != '?')) return false;
    ++p;
    ++t;
  }

  // After a '*', a mismatch restarts just past the last '*' with the text one
  // character further on.
  std::size_t after_star = std::string_view::npos;
  std::size_t restart = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      ++p;
      if (p == pattern.size()) return true;
      after_star = p;
      restart = t + 1;
    } else if (p < pattern.size() && (pattern[p] == text[t] || pattern[p] == '?')) {
      ++p;
      ++t;
    } else {
      if (after_star == std::string_view::npos) return false;
      p = after_star;
      t = restart++;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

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
