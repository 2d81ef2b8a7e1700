#include "network/session_hold.hpp"

#include <utility>

namespace network {

void SessionHold::begin() {
  phase_ = phase_ == Phase::ended_reading_stopped || phase_ == Phase::held_reading_stopped ? Phase::held_reading_stopped
                                                                                             : Phase::held;
}

void SessionHold::end() {
  if (phase_ == Phase::held) phase_ = Phase::free;
  if (phase_ == Phase::held_reading_stopped) phase_ = Phase::ended_reading_stopped;
}

void SessionHold::stop_reading() {
  if (phase_ == Phase::held) phase_ = Phase::held_reading_stopped;
}

bool SessionHold::take_stopped_reading() {
  if (phase_ != Phase::ended_reading_stopped) return false;
  phase_ = Phase::free;
  return true;
}

bool SessionHold::defer(DeferredDatagram datagram) {
  if (deferred_.size() >= max_deferred_datagrams) return false;
  deferred_.push_back(std::move(datagram));
  return true;
}

std::vector<DeferredDatagram> SessionHold::take_deferred() {
  std::vector<DeferredDatagram> datagrams;
  datagrams.swap(deferred_);
  return datagrams;
}

}  // namespace network
