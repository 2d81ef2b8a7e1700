#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "network/token_bucket.hpp"

namespace network {

/// Addresses whose full-room connection rate is remembered at once. Peer
/// addresses of TCP connections are not forged, so only as many addresses as
/// really connect while the room is full take room; the bound is there all
/// the same, and an address beyond it is refused until room is made.
constexpr std::size_t max_full_room_addresses = 4096;

/// The bound on new connections per address while the room is full: a token
/// bucket per peer address, one second's worth of burst. Each full-room
/// connection takes a token; one without a token is refused without anyone
/// giving way to it, so that an address retrying at once after each Refused
/// cannot churn the room. Forgotten as soon as the room has a free slot.
/// Runs on the network loop's thread.
class AdmissionRate {
public:
  /// True when `address` may have one more connection looked at at `now_ms`
  /// with a bound of `per_second` connections (0 or less: none); the
  /// connection is then counted.
  bool allow(const std::string& address, std::int64_t now_ms, std::int32_t per_second);
  /// Whether allow() could say yes now, without counting anything: so that a
  /// caller can spare the work of an answer that the bound would refuse.
  bool may_allow(const std::string& address, std::int64_t now_ms, std::int32_t per_second);
  /// Forgets every address: called when the room has a free slot again.
  void forget() {
    if (!addresses_.empty()) addresses_.clear();
  }
  /// Addresses remembered now.
  std::size_t addresses() const { return addresses_.size(); }

private:
  // Forgets the addresses whose buckets have refilled, as a new one would be
  // the same; at most once a second, so that new addresses can't make every
  // connection walk the table.
  void forget_idle(std::int64_t now_ms);

  std::unordered_map<std::string, TokenBucket> addresses_;
  // The bound the buckets were made with; a reload that changes it starts afresh.
  std::int32_t per_second_ = 0;
  std::int64_t last_sweep_ms_ = 0;
};

}  // namespace network
