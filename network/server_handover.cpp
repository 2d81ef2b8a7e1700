// The server's side of an upgrade in place: pausing the room, its sessions
// written out for another image, and those taken over from one.

#include "network/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include <unistd.h>

#include "base/stop_signals.hpp"
#include "network/server_session.hpp"

namespace network {

namespace {

// Below this many bytes queued in all, the sessions' output is framed on the
// loop alone: a thread costs more than it saves.
constexpr std::size_t parallel_framing_min_bytes = 1024 * 1024;
// At most this many threads frame the sessions' output while the room is paused.
constexpr std::size_t max_framing_threads = 4;

}  // namespace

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
  // What each state still has to frame, and the session it comes from.
  std::vector<ServerSession*> sessions;
  std::size_t queued_bytes = 0;
  const std::int64_t now_ms = steady_clock_().count();
  const auto now = std::chrono::steady_clock::now();
  for (const auto& entry : registry_) {
    if (entry.expired()) continue;
    ServerSession& session = *entry.get();
    // One that is closed, or whose notice has gone, is not handed over: its
    // user's logout is the next image's to make.
    if (!session.online() || !session.socket().is_open()) continue;
    SessionState state;
    // Nor one that its broadcasts, taken now, cut off: it has no descriptor to hand over.
    if (!session.export_state_unframed(state, now_ms)) continue;
    state.login_sent = session.login_sent();
    state.admitted_age_ms = now_ms - session.admitted_ms();
    state.login_grace_left_ms = -1;
    if (session.id() == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(session.login_grace_timer().expiry() - now);
      state.login_grace_left_ms = std::max<std::int64_t>(left.count(), 0);
    }
    states.push_back(std::move(state));
    sessions.push_back(&session);
    queued_bytes += session.queued_output_bytes();
  }
  frame_exported(states, sessions, queued_bytes);
  return states;
}

void Server::frame_exported(std::vector<SessionState>& states, const std::vector<ServerSession*>& sessions,
                            std::size_t queued_bytes) {
  // Each session's queue is framed in a copy of its own stream and touches
  // nothing else, and the loop waits here: the queues of a few peers that
  // stopped reading run to megabytes, framed and encrypted while the room
  // does not serve, so they are shared out among a few threads.
  const std::size_t threads =
      queued_bytes < parallel_framing_min_bytes
          ? 1
          : std::min({max_framing_threads, states.size(),
                      static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()))});
  if (threads <= 1) {
    for (std::size_t i = 0; i < states.size(); ++i) sessions[i]->frame_exported_output(states[i]);
    return;
  }
  // Taken in turn from one counter, the largest queues first, so that no
  // thread is left with the heaviest of them at the end.
  std::vector<std::size_t> order(states.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&sessions](std::size_t a, std::size_t b) {
    return sessions[a]->queued_output_bytes() > sessions[b]->queued_output_bytes();
  });
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> failures(threads);
  const auto frame_some = [&](std::size_t worker) {
    try {
      for (std::size_t at = next++; at < order.size(); at = next++) {
        sessions[order[at]]->frame_exported_output(states[order[at]]);
      }
    } catch (...) {
      failures[worker] = std::current_exception();
      next = order.size();
    }
  };
  std::vector<std::thread> workers;
  {
    const base::StopSignalsBlocked blocked;
    try {
      for (std::size_t worker = 1; worker < threads; ++worker) workers.emplace_back(frame_some, worker);
    } catch (...) {
      // No thread to be had: those started and this one do it all.
    }
  }
  frame_some(0);
  for (auto& worker : workers) worker.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

std::vector<std::int32_t> Server::adopt_sessions(const std::vector<SessionState>& states, std::size_t& failed) {
  std::vector<std::int32_t> ids;
  const std::int64_t now_ms = steady_clock_().count();
  for (const auto& state : states) {
    auto session = std::make_shared<ServerSession>(io_context_, session_services());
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
    session->follow_broadcasts();
    adopted_.emplace_back(session, state.login_grace_left_ms);
    ids.push_back(state.values.id);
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
