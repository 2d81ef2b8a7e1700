#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/config.hpp"

namespace network {

/// Leading bits of an address that the per-address and per-prefix rules
/// count as one, for each family. An IPv4 address is one address and its
/// /24 one prefix; an IPv6 host holds a whole /64 (and a site a /48), so
/// counting its single addresses would count nothing.
struct AddressUnits {
  static constexpr int ipv4_bits = 32;
  static constexpr int ipv6_bits = 128;
  /// IPv4 bits that name one address, and one prefix.
  static constexpr int ipv4_address_bits = 32;
  static constexpr int ipv4_prefix_bits = 24;
  static constexpr int default_ipv6_address_bits = 64;
  static constexpr int default_ipv6_prefix_bits = 48;

  /// IPv6 bits that name one address, and one prefix.
  int ipv6_address_bits = default_ipv6_address_bits;
  int ipv6_prefix_bits = default_ipv6_prefix_bits;

  bool operator==(const AddressUnits& other) const {
    return ipv6_address_bits == other.ipv6_address_bits && ipv6_prefix_bits == other.ipv6_prefix_bits;
  }
  bool operator!=(const AddressUnits& other) const { return !(*this == other); }
};

/// The units that `config`'s settings give.
inline AddressUnits address_units(const base::Config& config) {
  return AddressUnits{config.ipv6_address_prefix(), config.ipv6_network_prefix()};
}

/// `address` with an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4
/// address it stands for, and an IPv6 address without its scope.
boost::asio::ip::address normalised_address(const boost::asio::ip::address& address);
/// The address of a numeric text (IPv4, or IPv6 with or without brackets),
/// normalised; nothing for any other text.
std::optional<boost::asio::ip::address> parse_address(std::string_view text);

/// The key that an address counts under in one rule: its family and its
/// first `bits` bits, the rest zero. Every rule that counts per address or
/// per prefix makes its keys here, so that both families count by the units
/// the settings give, and an IPv4-mapped IPv6 peer counts as its IPv4
/// address. Sixteen bytes and a length; compares and hashes in O(1).
class AddressKey {
public:
  /// The key of no address (all zero, IPv4 /0); only a placeholder.
  AddressKey() = default;

  /// The key of `address` (normalised) cut to `ipv4_bits` or `ipv6_bits`
  /// leading bits, by its family.
  static AddressKey of(const boost::asio::ip::address& address, int ipv4_bits, int ipv6_bits);
  /// The key under which `address` counts as one address.
  static AddressKey address_of(const boost::asio::ip::address& address, const AddressUnits& units) {
    return of(address, AddressUnits::ipv4_address_bits, units.ipv6_address_bits);
  }
  /// The key under which `address` counts as one prefix.
  static AddressKey prefix_of(const boost::asio::ip::address& address, const AddressUnits& units) {
    return of(address, AddressUnits::ipv4_prefix_bits, units.ipv6_prefix_bits);
  }
  /// The same from an address's text; nothing for a text that is no address.
  static std::optional<AddressKey> address_of(std::string_view text, const AddressUnits& units);
  static std::optional<AddressKey> prefix_of(std::string_view text, const AddressUnits& units);
  /// The text of the key under which the address text `text` counts as one
  /// address; a text that is no address counts as itself.
  static std::string address_text_of(const std::string& text, const AddressUnits& units);

  bool is_v4() const { return v4_; }
  /// Leading bits kept.
  int bits() const { return bits_; }
  /// The kept bits in network order, an IPv4 key in the first four bytes.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  /// The sixteen bytes as two numbers (first the high eight bytes), with the
  /// family and length folded into neither: for hashing with them.
  std::uint64_t high() const;
  std::uint64_t low() const;
  /// A 64-bit digest of the whole key (family and length included) keyed by
  /// `seed`: MurmurHash3's 64-bit finaliser over each half in turn, so that
  /// every bit of key and seed moves every bit of the digest and a sender
  /// who does not know the seed can't choose keys that share a slot.
  std::uint64_t digest(std::uint64_t seed = 0) const;

  /// Whether `address` (normalised) lies within this key's block.
  bool contains(const boost::asio::ip::address& address) const;

  /// "a.b.c.d" or "2001:db8::1" for a whole address, "a.b.c.0/24" or
  /// "2001:db8:1::/48" for a block.
  std::string text() const;

  bool operator==(const AddressKey& other) const {
    return v4_ == other.v4_ && bits_ == other.bits_ && bytes_ == other.bytes_;
  }
  bool operator!=(const AddressKey& other) const { return !(*this == other); }

private:
  bool v4_ = true;
  int bits_ = 0;
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace network

template <>
struct std::hash<network::AddressKey> {
  std::size_t operator()(const network::AddressKey& key) const { return static_cast<std::size_t>(key.digest()); }
};
