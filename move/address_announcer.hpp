#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "move/ip_prefix.hpp"

namespace move {

/// Tells the hosts on an interface's link that an address now lives at this
/// interface's link-layer address, so that they stop sending to the old
/// host: for IPv4 a gratuitous ARP request (sender and target address both
/// the moved one) from a packet socket; for IPv6 an unsolicited neighbour
/// advertisement with the override flag to all nodes (ff02::1) from an
/// ICMPv6 socket, hop limit 255 (receivers drop any other). The socket is
/// opened by the constructor, ahead of a move, in the constructing thread's
/// network namespace.
class AddressAnnouncer {
public:
  /// Opens the socket for addresses of `ip_version` (4 or 6) on
  /// `interface_name` and reads the interface's link-layer address; throws
  /// std::runtime_error naming the step.
  AddressAnnouncer(const std::string& interface_name, int ip_version);
  ~AddressAnnouncer();
  AddressAnnouncer(const AddressAnnouncer&) = delete;
  AddressAnnouncer& operator=(const AddressAnnouncer&) = delete;

  /// Sends one announcement of `address` (of the constructor's IP version);
  /// throws std::runtime_error when the socket refuses it.
  void announce(const IpPrefix& address);

  /// The interface's link-layer address, which the announcement names.
  const std::array<std::uint8_t, 6>& link_address() const { return link_address_; }

private:
  int ip_version_;
  int interface_index_ = 0;
  int fd_ = -1;
  std::array<std::uint8_t, 6> link_address_{};
};

}  // namespace move
