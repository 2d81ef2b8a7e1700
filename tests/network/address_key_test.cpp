// The keys that addresses count under, for both families.

#include "network/address_key.hpp"

#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace network_test {
namespace {

using network::AddressKey;
using network::AddressUnits;

TEST(AddressKey, EachFamilyCountsByItsOwnUnits) {
  struct Case {
    const char* address;
    AddressUnits units;
    const char* as_address;
    const char* as_prefix;
  };
  const AddressUnits defaults;
  const Case cases[] = {
      {"192.0.2.7", defaults, "192.0.2.7", "192.0.2.0/24"},
      {"10.1.2.3", AddressUnits{96, 32}, "10.1.2.3", "10.1.2.0/24"},
      // An IPv6 host's /64 is one address, its site's /48 one prefix.
      {"2001:db8:1:2:3:4:5:6", defaults, "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", defaults, "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"::1", defaults, "::/64", "::/48"},
      {"2001:db8:1:2:3:4:5:6", AddressUnits{128, 56}, "2001:db8:1:2:3:4:5:6", "2001:db8:1::/56"},
      {"2001:db8:1:2ff::9", AddressUnits{60, 44}, "2001:db8:1:2f0::/60", "2001:db8::/44"},
      // An IPv4-mapped peer (a dual-stack socket's) counts as its IPv4 address.
      {"::ffff:192.0.2.7", defaults, "192.0.2.7", "192.0.2.0/24"},
      {"[2001:db8::1]", defaults, "2001:db8::/64", "2001:db8::/48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto address = AddressKey::address_of(c.address, c.units);
    const auto prefix = AddressKey::prefix_of(c.address, c.units);
    ASSERT_TRUE(address && prefix);
    EXPECT_EQ(address->text(), c.as_address);
    EXPECT_EQ(prefix->text(), c.as_prefix);
    EXPECT_EQ(AddressKey::address_text_of(c.address, c.units), c.as_address);
  }
}

TEST(AddressKey, TextsThatAreNoAddressHaveNoKeyAndCountAsThemselves) {
  for (const char* text : {"", "localhost", "1.2.3", "1.2.3.256", "10.0.0.1:80", "2001:db8::/32", "fe80::1%lo",
                           "[::1]:39390", " 10.0.0.1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(AddressKey::address_of(text, AddressUnits()));
    EXPECT_FALSE(network::parse_address(text));
    EXPECT_EQ(AddressKey::address_text_of(text, AddressUnits()), text);
  }
}

TEST(AddressKey, KeysOfOneBlockAreEqualAndHashAlikeOthersDiffer) {
  const AddressUnits units;
  const auto key = [&](const char* text) { return *AddressKey::address_of(text, units); };
  EXPECT_EQ(key("2001:db8:0:1::1"), key("2001:db8:0:1:8000::"));
  EXPECT_EQ(std::hash<AddressKey>()(key("2001:db8:0:1::1")), std::hash<AddressKey>()(key("2001:db8:0:1:8000::")));
  EXPECT_NE(key("2001:db8:0:1::1"), key("2001:db8:0:2::1"));
  EXPECT_NE(key("10.0.0.1"), key("10.0.0.2"));
  // The same bytes in the other family, or cut to another length, are another key.
  EXPECT_NE(AddressKey::of(boost::asio::ip::make_address("0.0.0.0"), 32, 128),
            AddressKey::of(boost::asio::ip::make_address("::"), 32, 32));
  EXPECT_NE(AddressKey::of(boost::asio::ip::make_address("::"), 64, 64),
            AddressKey::of(boost::asio::ip::make_address("::"), 48, 48));
}

TEST(AddressKey, ABlockContainsTheAddressesOfItsFamilyThatShareItsBits) {
  const auto block = AddressKey::of(boost::asio::ip::make_address("2001:db8::"), 32, 32);
  EXPECT_TRUE(block.contains(boost::asio::ip::make_address("2001:db8:ffff::1")));
  EXPECT_FALSE(block.contains(boost::asio::ip::make_address("2001:db9::1")));
  EXPECT_FALSE(block.contains(boost::asio::ip::make_address("32.1.13.184")));
  const auto ten = AddressKey::of(boost::asio::ip::make_address("10.0.0.0"), 8, 8);
  EXPECT_TRUE(ten.contains(boost::asio::ip::make_address("10.255.0.1")));
  EXPECT_TRUE(ten.contains(boost::asio::ip::make_address("::ffff:10.1.1.1")));
  EXPECT_FALSE(ten.contains(boost::asio::ip::make_address("11.0.0.1")));
}

}  // namespace
}  // namespace network_test
