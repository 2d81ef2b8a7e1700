// The server's side of an upgrade in place: pausing the room, its sessions
// written out for another image, and those taken over from one.

#include "network/server.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <unistd.h>

#include "network/server_session.hpp"

namespace network {

void Server::pause() {
  paused_ = true;
  boost::system::error_code ignored;
  acceptor_.cancel(ignored);
  accept_retry_timer_.cancel();
  udp_socket_.cancel(ignored);
  // A session whose read finds it paused arms nothing that would keep it
  // alive: the server keeps it until resume() or the handover.
  for (const auto& entry : registry_) {
    if (auto session = entry.lock()) {
      session->pause_reading();
      paused_sessions_.push_back(std::move(session));
    }
  }
}

void Server::resume() {
  if (!paused_) return;
  paused_ = false;
  for (const auto& session : paused_sessions_) session->resume_reading();
  paused_sessions_.clear();
  start_accept();
  do_receive_datagram();
}

bool Server::settled() const { return !unsettled(); }

std::optional<UnsettledSessions> Server::unsettled() const {
  UnsettledSessions counts;
  for (const auto& entry : registry_) {
    if (entry.expired()) continue;
    if (const auto why = entry.get()->unsettled()) ++(*why == Unsettled::held ? counts.held : counts.kept_input);
  }
  if (counts.held == 0 && counts.kept_input == 0) return std::nullopt;
  return counts;
}

std::vector<SessionState> Server::export_sessions() {
  std::vector<SessionState> states;
  const std::int64_t now_ms = steady_clock_();
  const auto now = std::chrono::steady_clock::now();
  for (const auto& entry : registry_) {
    if (entry.expired()) continue;
    ServerSession& session = *entry.get();
    // One that is closed, or whose notice has gone, is not handed over: its
    // user's logout is the next image's to make.
    if (!session.online() || !session.socket().is_open()) continue;
    SessionState state;
    // Nor one that its broadcasts, taken now, cut off: it has no descriptor to hand over.
    if (!session.export_state(state, now_ms)) continue;
    state.login_sent = session.login_sent();
    state.admitted_age_ms = now_ms - session.admitted_ms();
    state.login_grace_left_ms = -1;
    if (session.id() == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(session.login_grace_timer().expiry() - now);
      state.login_grace_left_ms = std::max<std::int64_t>(left.count(), 0);
    }
    states.push_back(std::move(state));
  }
  return states;
}

std::vector<std::int32_t> Server::adopt_sessions(const std::vector<SessionState>& states, std::size_t& failed) {
  std::vector<std::int32_t> ids;
  const std::int64_t now_ms = steady_clock_();
  for (const auto& state : states) {
    auto session = std::make_shared<ServerSession>(io_context_, clock_);
    try {
      session->restore_state(state, now_ms);
    } catch (const std::exception&) {
      // Not adopted: the descriptor is closed here, whether or not the socket took it.
      if (session->socket().is_open()) {
        boost::system::error_code ignored;
        session->socket().close(ignored);
      } else if (state.descriptor > 2) {
        ::close(state.descriptor);
      }
      ++failed;
      continue;
    }
    if (state.login_sent) session->note_login();
    session->set_admitted_ms(now_ms - std::max<std::int64_t>(state.admitted_age_ms, 0));
    registry_.push_back(session);
    session->follow_broadcasts(broadcasts_);
    adopted_.emplace_back(session, state.login_grace_left_ms);
    ids.push_back(state.id);
  }
  // The image that served them may have set other values, or none.
  apply_dead_peer_options();
  return ids;
}

std::size_t Server::drop_adopted() {
  // Their registry entries expire with them; their sockets close as they go.
  const std::size_t dropped = adopted_.size();
  adopted_.clear();
  return dropped;
}

}  // namespace network
