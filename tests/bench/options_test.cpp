#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/suite/options.hpp"

namespace {

using bench::Options;
using bench::parse_options;

// Handed to parse_options as the server to use when the arguments name none.
constexpr const char* built_server = "/build/app/ombrelin-server";

TEST(BenchOptions, SoundLinesSetWhatTheyName) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::function<void(const Options&)> check;
  };
  const std::vector<Case> cases = {
      {"nothing: the built server, no scenario named, the defaults",
       {},
       [](const Options& o) {
         EXPECT_EQ(o.server_binary, built_server);
         EXPECT_TRUE(o.scenarios.empty());
         EXPECT_FALSE(o.quick);
         EXPECT_EQ(o.threads, 6u);
         EXPECT_FALSE(o.clients.has_value());
         EXPECT_FALSE(o.connected());
         EXPECT_FALSE(o.publishers.has_value());
         EXPECT_FALSE(o.netns);
       }},
      {"scenarios as arguments and as a list, in order",
       {"chat", "--scenarios", "soak,,memory", "accept"},
       [](const Options& o) {
         EXPECT_EQ(o.scenarios, (std::vector<std::string>{"chat", "soak", "memory", "accept"}));
       }},
      {"values",
       {"--server", "old/ombrelin-server", "--threads", "64", "--quick", "--clients", "3000", "--seconds", "1"},
       [](const Options& o) {
         EXPECT_EQ(o.server_binary, "old/ombrelin-server");
         EXPECT_EQ(o.threads, 64u);
         EXPECT_TRUE(o.quick);
         EXPECT_EQ(o.clients, 3000);
         EXPECT_EQ(o.seconds, 1);
       }},
      {"settings of two scenarios",
       {"--movement", "750,1000", "--chat", "2,3000"},
       [](const Options& o) {
         EXPECT_EQ(o.movement_players, (std::vector<std::size_t>{750, 1000}));
         EXPECT_EQ(o.chat_receivers, (std::vector<std::size_t>{2, 3000}));
       }},
      {"rates",
       {"--move-rate", "6.5", "--chat-rate", "0", "--churn-share", "0.25"},
       [](const Options& o) {
         EXPECT_EQ(o.move_rate, 6.5);
         EXPECT_EQ(o.chat_rate, 0.0);
         EXPECT_EQ(o.churn_share, 0.25);
       }},
      {"a running server with its process and log",
       {"--connect", "game.example:39391", "--pid", "4242", "--log", "/var/log/x.txt"},
       [](const Options& o) {
         EXPECT_TRUE(o.connected());
         EXPECT_EQ(o.connect_host, "game.example");
         EXPECT_EQ(o.connect_port, 39391);
         EXPECT_EQ(o.server_pid, 4242);
         EXPECT_EQ(o.server_log, "/var/log/x.txt");
       }},
      {"how chat drives its servers, and the veth setting",
       {"--publishers", "8", "--window", "4096", "--batch", "4096", "--read-kib", "256", "--netns"},
       [](const Options& o) {
         EXPECT_EQ(o.publishers, 8);
         EXPECT_EQ(o.window, 4096);
         EXPECT_EQ(o.batch, 4096);
         EXPECT_EQ(o.read_kib, 256);
         EXPECT_TRUE(o.netns);
       }},
      {"the last colon separates the port",
       {"--connect", "::1:7"},
       [](const Options& o) {
         EXPECT_EQ(o.connect_host, "::1");
         EXPECT_EQ(o.connect_port, 7);
       }},
      {"an IPv6 address in brackets",
       {"--connect", "[2001:db8::5]:39390"},
       [](const Options& o) {
         EXPECT_EQ(o.connect_host, "2001:db8::5");
         EXPECT_EQ(o.connect_port, 39390);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_options(c.arguments, built_server);
    ASSERT_TRUE(parsed.options.has_value()) << parsed.error;
    EXPECT_FALSE(parsed.help);
    c.check(*parsed.options);
  }
}

TEST(BenchOptions, UnsoundLinesAreRefusedWithTheOptionNamed) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // Text that must occur somewhere in the error, so the wording around it is free to change.
    std::string error_names;
  };
  // --pid and --log are well formed here and fail only because --connect is absent; the batch
  // likewise fails only against the window given beside it.
  const std::vector<Case> cases = {
      {"unknown option", {"--players", "5"}, "--players"},
      {"missing value", {"chat", "--threads"}, "--threads"},
      {"threads out of range", {"--threads", "0"}, "--threads"},
      {"threads above the bound", {"--threads", "65"}, "--threads"},
      {"not a number", {"--clients", "12x"}, "--clients"},
      {"negative", {"--seconds", "-1"}, "--seconds"},
      {"a count below two", {"--movement", "100,1"}, "--movement"},
      {"a count above the bound", {"--chat", "3001"}, "--chat"},
      {"an empty list", {"--chat", ","}, "--chat"},
      {"a rate out of range", {"--move-rate", "0"}, "--move-rate"},
      {"a rate that is no number", {"--chat-rate", "1e"}, "--chat-rate"},
      {"a share of one", {"--churn-share", "1"}, "--churn-share"},
      {"connect without a port", {"--connect", "localhost"}, "--connect"},
      {"connect to port 0", {"--connect", "127.0.0.1:0"}, "--connect"},
      {"a pid without connect", {"--pid", "12"}, "--pid"},
      {"a log without connect", {"--log", "x"}, "--log"},
      {"more publishers than receivers keep sequences for", {"--publishers", "9"}, "--publishers"},
      {"an empty window", {"--window", "0"}, "--window"},
      {"a batch bigger than the window", {"--window", "64", "--batch", "65"}, "--batch"},
      {"reads of nothing", {"--read-kib", "0"}, "--read-kib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_options(c.arguments, built_server);
    EXPECT_FALSE(parsed.options.has_value());
    EXPECT_NE(parsed.error.find(c.error_names), std::string::npos) << parsed.error;
  }
}

TEST(BenchOptions, HelpWinsAndEveryOptionIsListed) {
  // --bogus would be refused by itself, yet help is still reported when it follows --help.
  EXPECT_TRUE(parse_options({"chat", "--help", "--bogus"}, built_server).help);
  EXPECT_TRUE(parse_options({"-h"}, built_server).help);
  const std::string help = bench::options_help();
  for (const char* name : {"--server", "--connect", "--pid", "--log", "--redis", "--quick", "--threads", "--movement",
                           "--chat", "--clients", "--seconds", "--move-rate", "--chat-rate", "--churn-share",
                           "--queries", "--datagrams", "--bits", "--entries", "--bytes", "--publishers",
                           "--window", "--batch", "--read-kib", "--netns"}) {
    SCOPED_TRACE(name);
    // The spaces on both sides pin the whole name: without the trailing one, "--chat" would be
    // found inside "--chat-rate" even if its own line were gone.
    EXPECT_NE(help.find(std::string("  ") + name + " "), std::string::npos);
  }
  // Without a built server to default to, one must be named.
  EXPECT_FALSE(parse_options({}, "").options.has_value());
  // A server that is already running needs no binary, so the empty default does no harm here.
  EXPECT_TRUE(parse_options({"--connect", "127.0.0.1:1"}, "").options.has_value());
}

}  // namespace
