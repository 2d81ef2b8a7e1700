// The operator's side of the server: the admitted sessions as the admin
// console lists them, kicks and bans.

#include "network/server.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/logger.hpp"
#include "network/address_pattern.hpp"
#include "network/admission.hpp"
#include "network/server_session.hpp"

namespace network {

namespace {

PlayerView view_of(ServerSession& session) {
  PlayerView view;
  view.id = session.id();
  view.address = session.address();
  view.udp_port = session.udp_port();
  if (session.held_for_answer()) {
    view.state = "signing";
  } else if (session.id() != 0) {
    view.state = "registered";
  } else if (session.login_sent()) {
    view.state = "login";
  } else if (session.encrypts_outgoing()) {
    view.state = "hello";
  } else {
    view.state = "connected";
  }
  view.encrypted = session.encrypts_outgoing();
  view.peer_encrypts = session.inbound_encrypted();
  view.admitted_ms = session.admitted_ms();
  view.received_bytes = session.total_received_bytes();
  view.sent_bytes = session.total_sent_bytes();
  view.queued_bytes = session.queued_bytes();
  return view;
}

}  // namespace

std::vector<PlayerView> Server::players() const {
  std::vector<PlayerView> views;
  for (const auto& entry : registry_) {
    if (entry.expired() || !entry.get()->online()) continue;
    views.push_back(view_of(*entry.get()));
  }
  return views;
}

template <typename Pick>
std::vector<PlayerView> Server::close_sessions(Pick pick, bool reset) {
  // Taken first and closed after: a close may end a session, and the walk
  // must not meet the registry while that happens.
  std::vector<std::shared_ptr<ServerSession>> picked;
  for (const auto& entry : registry_) {
    const auto session = entry.lock();
    if (session && session->online() && session->socket().is_open() && pick(*session)) picked.push_back(session);
  }
  std::vector<PlayerView> closed;
  for (const auto& session : picked) {
    closed.push_back(view_of(*session));
    if (reset) {
      session->abort_connection();
    } else {
      session->close_or_drop();
    }
  }
  return closed;
}

std::vector<PlayerView> Server::kick(std::int32_t id) {
  if (id == 0) return {};
  auto closed = close_sessions([id](const ServerSession& session) { return session.id() == id; }, false);
  stats_.kicked_sessions += closed.size();
  return closed;
}

std::vector<PlayerView> Server::ban(const std::string& pattern) {
  if (pattern.empty()) throw std::invalid_argument("an empty pattern matches nothing");
  if (pattern.size() > max_ban_pattern_bytes) {
    throw std::invalid_argument(base::format_message("a pattern is at most %d bytes", max_ban_pattern_bytes));
  }
  if (std::find(bans_.begin(), bans_.end(), pattern) == bans_.end()) {
    if (bans_.size() >= max_bans) throw std::invalid_argument(base::format_message("at most %d bans", max_bans));
    bans_.push_back(pattern);
  }
  // Reset, as a blocked connection is: nothing more goes to a banned peer.
  auto closed = close_sessions(
      [&pattern](const ServerSession& session) { return pattern_matches(pattern, session.address()); }, true);
  stats_.banned_sessions += closed.size();
  for (const auto& view : closed) {
    connection_log_.info(base::format_message("Banned session: %d from %s", view.id, view.address));
  }
  return closed;
}

bool Server::unban(const std::string& pattern) {
  const auto found = std::find(bans_.begin(), bans_.end(), pattern);
  if (found == bans_.end()) return false;
  bans_.erase(found);
  return true;
}

}  // namespace network
