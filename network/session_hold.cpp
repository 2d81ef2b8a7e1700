#include "network/session_hold.hpp"

#include <utility>

namespace network {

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
