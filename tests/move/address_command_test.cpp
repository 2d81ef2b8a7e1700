#include "move/address_command.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "move/ip_prefix.hpp"

namespace {

using namespace std::chrono_literals;

TEST(IpPrefix, ReadsAddressesWithAndWithoutALength) {
  struct Case {
    const char* text;
    bool valid;
    const char* written;
  };
  const Case cases[] = {
      {"10.213.77.100/24", true, "10.213.77.100/24"},
      {"10.213.77.100", true, "10.213.77.100/32"},
      {"fd00:213:77::100/64", true, "fd00:213:77::100/64"},
      {"fd00:213:77::100", true, "fd00:213:77::100/128"},
      {"10.213.77.100/33", false, ""},
      {"fd00::1/129", false, ""},
      {"10.213.77.100/", false, ""},
      {"10.213.77.100/2x", false, ""},
      {"10.213.77.100/-1", false, ""},
      {"eth0", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto prefix = move::IpPrefix::parse(c.text);
    ASSERT_EQ(prefix.has_value(), c.valid);
    if (prefix) {
      EXPECT_EQ(prefix->text(), c.written);
    }
  }
}

// The command runs with the address in its arguments and environment, and
// within its time or not at all.
TEST(AddressCommand, PassesTheAddressAndBoundsTheRun) {
  const auto prefix = *move::IpPrefix::parse("10.213.77.100/24");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::chrono::milliseconds timeout;
    bool succeeded;
    const char* detail_has;
  };
  const Case cases[] = {
      {"arguments", {"/bin/echo", "{action}", "{address}", "{prefix}", "dev={interface}"}, 5000ms, true,
       "take 10.213.77.100 10.213.77.100/24 dev=eth0"},
      {"environment",
       {"/bin/sh", "-c",
        "echo \"$OMBRELIN_MOVE_ACTION $OMBRELIN_MOVE_ADDRESS $OMBRELIN_MOVE_PREFIX $OMBRELIN_MOVE_INTERFACE\""},
       5000ms, true, "take 10.213.77.100 10.213.77.100/24 eth0"},
      {"no shell between", {"/bin/echo", "$OMBRELIN_MOVE_ADDRESS;", "{address}"}, 5000ms, true,
       "$OMBRELIN_MOVE_ADDRESS; 10.213.77.100"},
      {"failure", {"/bin/sh", "-c", "echo refused >&2; exit 3"}, 5000ms, false, "exit status 3: refused"},
      {"too slow", {"/bin/sleep", "30"}, 200ms, false, "killed after 200 ms"},
      {"too slow, a child left behind", {"/bin/sh", "-c", "sleep 30 & sleep 30"}, 200ms, false, "killed after 200 ms"},
      {"no such program", {"/nonexistent/move-address"}, 5000ms, false, "could not start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = move::AddressCommand(c.argv, c.timeout).run("take", prefix, "eth0");
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.timeout + 2s);
    EXPECT_EQ(outcome.succeeded, c.succeeded) << outcome.detail;
    EXPECT_NE(outcome.detail.find(c.detail_has), std::string::npos) << outcome.detail;
  }
}

}  // namespace
