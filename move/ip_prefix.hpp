#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace move {

/// An IPv4 or IPv6 address with the length of its network prefix, as an
/// interface holds it ("10.213.77.100/24", "fd00:213::100/64").
struct IpPrefix {
  /// 4 or 6.
  std::uint8_t ip_version = 4;
  /// The address in network order: the first 4 bytes for IPv4.
  std::array<std::uint8_t, 16> address{};
  std::uint8_t prefix_length = 32;

  /// Reads "ADDRESS/LENGTH" or a bare address (a host prefix: /32, /128);
  /// nothing when it is neither.
  static std::optional<IpPrefix> parse(const std::string& text);
  /// The address alone, as inet_ntop writes it.
  std::string address_text() const;
  /// "ADDRESS/LENGTH".
  std::string text() const;
  /// The address's length in bytes: 4 or 16.
  std::size_t address_bytes() const { return ip_version == 4 ? 4 : 16; }
  /// Whether both hold the same address (the prefix length aside).
  bool same_address(const IpPrefix& other) const;
};

}  // namespace move
