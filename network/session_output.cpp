#include "network/session_output.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

// The session as a reader of the room's broadcast log: each entry taken into
// its queue, filtered and metered at the entry's own time, as an immediate
// delivery would have been.

namespace network {

SessionOutput::SessionOutput(Sender& sender, const SessionValues& values, const WriteState& write_state,
                             std::int64_t now_seconds)
    : sender_(sender), values_(values), write_state_(write_state), send_window_(now_seconds) {}

SessionOutput::~SessionOutput() {
  if (log_) log_->detach(*this);
}

void SessionOutput::follow(std::shared_ptr<BroadcastLog> log) {
  if (log_) {
    take_broadcasts();
    log_->detach(*this);
  }
  log_ = std::move(log);
  if (!log_) return;
  log_->attach(*this);
  if (write_state_ == WriteState::idle) log_->wait_next(*this);
}

void SessionOutput::leave() {
  if (!log_) return;
  // Going away, the session takes nothing; what it would have been counted
  // is counted, its send window as it is.
  std::array<std::uint64_t, 256>* const relays = log_->relays();
  log_->read(*this, [&](const BroadcastEntry& entry, std::string_view) {
    if (relays && addressed_by(entry)) ++(*relays)[entry.header];
  });
  log_->detach(*this);
  log_.reset();
}

void SessionOutput::take_from_log() {
  // A take queues, and a queue that goes past its bound drops the session,
  // which takes first: that inner take has nothing to do.
  if (taking_) return;
  if (!log_->caught_up(*this)) {
    taking_ = true;
    take_pending();
    taking_ = false;
  }
  // Listed, answering or writing, the session takes again before it writes
  // and when the write is over; idle, it is told of the next broadcast, so
  // that its write is scheduled when that broadcast comes.
  if (write_state_ == WriteState::idle) log_->wait_next(*this);
}

void SessionOutput::take_pending() {
  std::array<std::uint64_t, 256>* const relays = log_->relays();
  const bool encrypted = values_.encrypt_outgoing;
  const bool closed = write_state_ == WriteState::closed;
  // While the queue stays below its soft bound every push is accepted and
  // changes nothing but the queue: the entries are metered one by one (the
  // throttle of each looks at the window as the ones before left it), and
  // the runs of them that lie end to end in the log go into the queue in
  // one append each. From the first that would pass the bound on, each is
  // queued as a send is, bounds and all.
  thread_local std::vector<std::uint32_t> run_sizes;
  run_sizes.clear();
  const char* run_begin = nullptr;
  std::size_t run_bytes = 0;
  std::size_t run_frame_bytes = 0;
  std::size_t room = closed ? 0 : queue_.soft_room();
  bool one_by_one = closed;
  bool queued = false;
  const auto push_run = [&]() {
    if (run_sizes.empty()) return;
    queue_.push_within_soft(std::string_view(run_begin, run_bytes), run_sizes, encrypted, run_frame_bytes);
    run_sizes.clear();
    run_bytes = 0;
    run_frame_bytes = 0;
    queued = true;
  };
  log_->read(*this, [&](const BroadcastEntry& entry, std::string_view payload) {
    if (!addressed_by(entry)) return;
    // Counted as delivered whether or not the session still takes output.
    if (relays) ++(*relays)[entry.header];
    if (!one_by_one) {
      const std::size_t frame_bytes = queued_frame_bytes(payload, encrypted);
      if (frame_bytes <= room) {
        room -= frame_bytes;
        send_window_.add(static_cast<std::int64_t>(frame_bytes), entry.now_seconds);
        if (run_begin + run_bytes != payload.data()) {
          push_run();
          run_begin = payload.data();
        }
        run_bytes += payload.size();
        run_frame_bytes += frame_bytes;
        run_sizes.push_back(static_cast<std::uint32_t>(payload.size()));
        return;
      }
      push_run();
      one_by_one = true;
    }
    if (sender_.queue_broadcast(payload, entry.now_seconds)) queued = true;
  });
  push_run();
  if (queued) sender_.broadcasts_queued();
}

bool SessionOutput::addressed_by(const BroadcastEntry& entry) const {
  if (entry.excluding && values_.id == entry.excluded_id) return false;
  if (entry.group >= 0 && static_cast<std::int32_t>(session_broadcast_group) != entry.group) return false;
  // A rate that is not a number is not below the limit either.
  return !entry.throttled || send_window_.rate_below(session_send_limit, entry.now_seconds);
}

}  // namespace network
