#include "network/session.hpp"

#include <utility>

#include "network/broadcast_log.hpp"

// The session as a reader of the room's broadcast log: each entry taken into
// its queue, filtered and metered at the entry's own time, as an immediate
// delivery would have been.

namespace network {

void Session::follow_broadcasts(std::shared_ptr<BroadcastLog> log) {
  if (broadcasts_) {
    take_broadcasts();
    broadcasts_->detach(*this);
  }
  broadcasts_ = std::move(log);
  if (!broadcasts_) return;
  broadcasts_->attach(*this);
  if (write_state_ == WriteState::idle) broadcasts_->wait_next(*this);
}

void Session::take_broadcasts() {
  // A take queues, and a queue that goes past its bound drops the session,
  // which takes first: that inner take has nothing to do.
  if (!broadcasts_ || taking_broadcasts_) return;
  if (!broadcasts_->caught_up(*this)) {
    taking_broadcasts_ = true;
    take_pending_broadcasts();
    taking_broadcasts_ = false;
  }
  // Listed, answering or writing, the session takes again before it writes
  // and when the write is over; idle, it is told of the next broadcast, so
  // that its write is scheduled when that broadcast comes.
  if (write_state_ == WriteState::idle) broadcasts_->wait_next(*this);
}

void Session::take_pending_broadcasts() {
  std::array<std::uint64_t, 256>* const relays = broadcasts_->relays();
  const bool encrypted = encrypt_outgoing_;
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
  std::size_t room = write_state_ == WriteState::closed ? 0 : output_.soft_room();
  bool one_by_one = write_state_ == WriteState::closed;
  bool queued = false;
  const auto push_run = [&]() {
    if (run_sizes.empty()) return;
    output_.push_within_soft(std::string_view(run_begin, run_bytes), run_sizes, encrypted, run_frame_bytes);
    run_sizes.clear();
    run_bytes = 0;
    run_frame_bytes = 0;
    queued = true;
  };
  broadcasts_->read(*this, [&](const BroadcastEntry& entry, std::string_view payload) {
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
    if (enqueue(payload, entry.now_seconds, false, false)) queued = true;
  });
  push_run();
  if (queued) schedule_write(false);
}

bool Session::addressed_by(const BroadcastEntry& entry) const {
  if (entry.excluding && id_ == entry.excluded_id) return false;
  if (entry.group >= 0 && static_cast<std::int32_t>(group_) != entry.group) return false;
  // A rate that is not a number is not below the limit either.
  return !entry.throttled || send_window_.rate_below(send_limit_, entry.now_seconds);
}

void Session::count_untaken_broadcasts() {
  // Going away, the session takes nothing; what it would have been counted
  // is counted, its send window as it is.
  std::array<std::uint64_t, 256>* const relays = broadcasts_->relays();
  broadcasts_->read(*this, [&](const BroadcastEntry& entry, std::string_view) {
    if (relays && addressed_by(entry)) ++(*relays)[entry.header];
  });
}

}  // namespace network
