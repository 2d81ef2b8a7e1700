#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "network/address_key.hpp"

namespace network {

/// Glob match of the whole `text`: '*' matches any run (also empty), '?' one
/// character, everything else itself, case-sensitively. An empty pattern
/// matches nothing.
bool wildcard_match(std::string_view pattern, std::string_view text);

/// The block of a pattern "ADDRESS/BITS" of either family ("10.0.0.0/8",
/// "2001:db8::/32"), BITS at most 32 for IPv4 and 128 for IPv6, the
/// address's bits past BITS ignored; nothing for any other text.
std::optional<AddressKey> cidr_block_of(std::string_view pattern);

/// Whether the peer address text `address` matches one blocking pattern or
/// ban: a CIDR block contains it (an IPv4-mapped address as its IPv4
/// address); any other pattern is a wildcard on its text (see
/// wildcard_match).
bool pattern_matches(std::string_view pattern, std::string_view address);

/// What a pattern can match, for the words `--check` and the console use.
enum class PatternReach {
  some,
  /// Every address: nobody can connect.
  every,
  /// No address at all.
  none,
};

/// How far `pattern` reaches, with the end of the sentence that says so
/// when it is not `some` (after the quoted pattern: " matches every
/// address: nobody can connect", " matches no address (...)").
struct PatternVerdict {
  PatternReach reach = PatternReach::some;
  std::string words;
};
PatternVerdict pattern_verdict(const std::string& pattern);

}  // namespace network
