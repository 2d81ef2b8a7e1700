// Blocking patterns and bans: today's wildcards and CIDR blocks of both families.

#include "network/address_pattern.hpp"

#include <string>

#include <gtest/gtest.h>

#include "network/admission.hpp"

namespace network_test {
namespace {

TEST(AddressPattern, CidrBlocksOfBothFamiliesAndWildcardsAsBefore) {
  struct Case {
    const char* pattern;
    const char* address;
    bool matches;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // the bits past the length do not count
      {"192.168.4.0/24", "192.168.4.200", true},
      {"192.168.4.0/24", "192.168.5.1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"127.0.0.1/32", "127.0.0.1", true},
      {"127.0.0.1/32", "127.0.0.2", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/32", "32.1.13.184", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"::1/128", "::1", true},
      {"::/0", "fe80::1", true},
      {"::/0", "10.0.0.1", false},
      // An IPv4-mapped peer is its IPv4 address.
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},
      // Blocks that are none match nothing.
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/", "10.0.0.1", false},
      {"10.0.0/8", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.0.0.1", false},
      // Wildcards keep their meaning on the address's text.
      {"10.0.*", "10.0.3.4", true},
      {"10.0.*", "10.1.3.4", false},
      {"192.168.1.?", "192.168.1.7", true},
      {"192.168.1.?", "192.168.1.17", false},
      {"*", "2001:db8::1", true},
      {"2001:db8::*", "2001:db8::1", true},
      {"127.0.0.[12]*", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.address);
    EXPECT_EQ(network::pattern_matches(c.pattern, c.address), c.matches);
    EXPECT_EQ(network::is_blocked({"nothing", c.pattern}, c.address), c.matches);
  }
}

TEST(AddressPattern, TheVerdictSaysWhenAPatternReachesEveryoneOrNobody) {
  struct Case {
    const char* pattern;
    network::PatternReach reach;
  };
  const Case cases[] = {
      {"10.0.*", network::PatternReach::some},         {"10.0.0.0/8", network::PatternReach::some},
      {"2001:db8::/32", network::PatternReach::some},  {"fe80:*", network::PatternReach::some},
      {"*", network::PatternReach::every},             {"*.*.*.*", network::PatternReach::every},
      {"0.0.0.0/0", network::PatternReach::every},     {"::/0", network::PatternReach::every},
      {"host.example", network::PatternReach::none},   {"10.0.0.0/33", network::PatternReach::none},
      {"", network::PatternReach::none},               {"null", network::PatternReach::none},
      {"2001:DB8::*", network::PatternReach::none},  // the server writes IPv6 in lower case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto verdict = network::pattern_verdict(c.pattern);
    EXPECT_EQ(verdict.reach, c.reach);
    EXPECT_EQ(verdict.words.empty(), c.reach == network::PatternReach::some);
  }
}

}  // namespace
}  // namespace network_test
