#include "network/address_pattern.hpp"

#include <cstdlib>

namespace network {

namespace {

// Addresses of every kind that a room sees; a wildcard that matches all of
// them matches every address in practice ("*", "*.*", "?*").
const char* const sample_addresses[] = {"0.0.0.0",        "1.2.3.4",         "10.0.0.1",
                                        "127.0.0.1",      "192.168.100.200", "255.255.255.255"};

bool matches_every_address(const std::string& pattern) {
  for (const char* address : sample_addresses) {
    if (!wildcard_match(pattern, address)) return false;
  }
  return true;
}

// A peer address is digits and full stops (IPv4), or hexadecimal digits and
// colons (IPv6, as the server writes it: lower case); a wildcard with
// anything else but '*' and '?' (a blank, a slash, another letter) can
// match no address.
bool can_match_an_address(const std::string& pattern) {
  if (pattern.empty()) return false;
  for (const char c : pattern) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.' || c == ':' || c == '*' || c == '?')) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return false;
  std::size_t p = 0;
  std::size_t t = 0;

  // Up to the first '*' the pattern and the text go in step.
  while (t < text.size() && (p >= pattern.size() || pattern[p] != '*')) {
    if (p >= pattern.size() || (pattern[p] != text[t] && pattern[p] != '?')) return false;
    ++p;
    ++t;
  }

  // After a '*', a mismatch restarts just past the last '*' with the text one
  // character further on.
  std::size_t after_star = std::string_view::npos;
  std::size_t restart = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      ++p;
      if (p == pattern.size()) return true;
      after_star = p;
      restart = t + 1;
    } else if (p < pattern.size() && (pattern[p] == text[t] || pattern[p] == '?')) {
      ++p;
      ++t;
    } else {
      if (after_star == std::string_view::npos) return false;
      p = after_star;
      t = restart++;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<AddressKey> cidr_block_of(std::string_view pattern) {
  const auto slash = pattern.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view bits_text = pattern.substr(slash + 1);
  // One to three digits, no sign, no blank.
  if (bits_text.empty() || bits_text.size() > 3 || bits_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const int bits = std::atoi(std::string(bits_text).c_str());
  const std::string_view address_text = pattern.substr(0, slash);
  // The address as written: an IPv4-mapped block would otherwise change its length's meaning.
  if (address_text.empty() || address_text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) {
    return std::nullopt;
  }
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(address_text), error);
  if (error) return std::nullopt;
  if (bits > (address.is_v4() ? AddressUnits::ipv4_bits : AddressUnits::ipv6_bits)) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return std::nullopt;
  return AddressKey::of(address, bits, bits);
}

bool pattern_matches(std::string_view pattern, std::string_view address) {
  if (pattern.find('/') == std::string_view::npos) return wildcard_match(pattern, address);
  const auto block = cidr_block_of(pattern);
  if (!block) return false;
  const auto peer = parse_address(address);
  return peer && block->contains(*peer);
}

PatternVerdict pattern_verdict(const std::string& pattern) {
  if (pattern == "null") {
    return {PatternReach::none, " is a null, read as the text \"null\", and matches no address"};
  }
  if (const auto block = cidr_block_of(pattern)) {
    if (block->bits() == 0) return {PatternReach::every, " matches every address: nobody can connect"};
    return {};
  }
  if (matches_every_address(pattern)) return {PatternReach::every, " matches every address: nobody can connect"};
  if (pattern.find('/') != std::string::npos) {
    return {PatternReach::none,
            " looks like a CIDR block but is none (ADDRESS/BITS, BITS at most 32 for IPv4 and 128 for IPv6) and "
            "matches no address"};
  }
  if (!can_match_an_address(pattern)) {
    return {PatternReach::none,
            " matches no address (an address is digits and full stops; only '*' and '?' are wildcards)"};
  }
  return {};
}

}  // namespace network
