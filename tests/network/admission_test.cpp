#include "network/admission.hpp"

#include <gtest/gtest.h>

namespace {

TEST(WildcardMatch, GlobOverTheWholeText) {
  struct Case {
    const char* pattern;
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"192.168.*", "192.168.0.7", true},
      {"10.0.0.?", "10.0.0.5", true},
      {"10.0.0.?", "10.0.0.15", false},
      {"*", "1.2.3.4", true},
      {"", "1.2.3.4", false},
      {"1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4", "1.2.3.45", false},
      {"1.2.3.45", "1.2.3.4", false},
      {" 1.2.3.4", "1.2.3.4", false},
      {"1.2.3.4 ", "1.2.3.4", false},
      {"*.4", "1.2.3.4", true},
      {"*.5", "1.2.3.4", false},
      {"1*4", "1.2.3.4", true},
      {"1*3*4", "1.2.3.4", true},
      {"1*3*5", "1.2.3.4", false},
      {"*2*2*", "1.2.3.4", false},
      {"*3.*", "13.3.3.1", true},
      {"a*b?c", "aXXbbYc", true},
      {"**", "x", true},
      {"x**", "x", true},
      {"?", "", false},
      {"*", "", true},
      {"ABC", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.text);
    EXPECT_EQ(network::wildcard_match(c.pattern, c.text), c.expected);
  }
}

TEST(IsBlocked, AnyPatternInTheList) {
  const std::vector<std::string> patterns = {"10.0.0.?", "192.168.*"};
  EXPECT_TRUE(network::is_blocked(patterns, "192.168.1.1"));
  EXPECT_TRUE(network::is_blocked(patterns, "10.0.0.9"));
  EXPECT_FALSE(network::is_blocked(patterns, "10.0.0.10"));
  EXPECT_FALSE(network::is_blocked({}, "10.0.0.1"));
}

}  // namespace
