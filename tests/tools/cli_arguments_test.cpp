#include "tools/cli_arguments.hpp"

#include <gtest/gtest.h>

namespace {

using tools::Subcommand;

TEST(ParseEndpoint, HostsAndPorts) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1", 39390},
      {"example.org:4000", true, "example.org", 4000},
      {":4000", true, "127.0.0.1", 4000},
      {"10.0.0.1:65535", true, "10.0.0.1", 65535},
      {"10.0.0.1:65536", false, "", 0},
      {"10.0.0.1:0", false, "", 0},
      {"10.0.0.1:", false, "", 0},
      {"10.0.0.1:12a", false, "", 0},
      {"10.0.0.1:-1", false, "", 0},
      {"::1", false, "", 0},
      {"", false, "", 0},
      // IPv6 in brackets.
      {"[::1]:4000", true, "::1", 4000},
      {"[2001:db8::5]", true, "2001:db8::5", 39390},
      {"[::1]:", false, "", 0},
      {"[::1]:0", false, "", 0},
      {"[::1]4000", false, "", 0},
      {"[::1", false, "", 0},
      {"[]:4000", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto endpoint = tools::parse_endpoint(c.text);
    ASSERT_EQ(endpoint.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
  }
}

TEST(ParseArguments, Status) {
  auto parsed = tools::parse_arguments({"status"});
  EXPECT_EQ(parsed.subcommand, Subcommand::status);
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.endpoint.host, "127.0.0.1");
  EXPECT_EQ(parsed.endpoint.port, 39390);
  EXPECT_EQ(parsed.timeout, tools::default_status_timeout);
  EXPECT_FALSE(parsed.raw);

  parsed = tools::parse_arguments({"status", "--raw", "10.1.2.3:4000", "--timeout", "250"});
  EXPECT_EQ(parsed.error, "");
  EXPECT_TRUE(parsed.raw);
  EXPECT_EQ(parsed.endpoint.host, "10.1.2.3");
  EXPECT_EQ(parsed.endpoint.port, 4000);
  EXPECT_EQ(parsed.timeout.count(), 250);
}

TEST(ParseArguments, Chat) {
  const auto parsed = tools::parse_arguments({"chat", ":5000", "--name", "Alice"});
  EXPECT_EQ(parsed.subcommand, Subcommand::chat);
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.name, "Alice");
  EXPECT_EQ(parsed.endpoint.port, 5000);
}

TEST(ParseArguments, Host) {
  auto parsed = tools::parse_arguments({"host", "--", "ombrelin-server", "--x"});
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.command, (std::vector<std::string>{"ombrelin-server", "--x"}));
  parsed = tools::parse_arguments({"host", "sleep", "1"});
  EXPECT_EQ(parsed.command, (std::vector<std::string>{"sleep", "1"}));
  // Everything after -- is the command's, --help included.
  parsed = tools::parse_arguments({"host", "--", "tool", "--help"});
  EXPECT_FALSE(parsed.help);
  EXPECT_EQ(parsed.command, (std::vector<std::string>{"tool", "--help"}));
}

TEST(ParseArguments, HelpForEverySubcommand) {
  const std::vector<std::vector<std::string>> lines = {
      {"--help"}, {"status", "--help"}, {"chat", "--help"}, {"host", "--help"}, {"help", "chat"}};
  for (const auto& line : lines) {
    SCOPED_TRACE(line.size() > 1 ? line[0] + " " + line[1] : line[0]);
    const auto parsed = tools::parse_arguments(line);
    EXPECT_TRUE(parsed.help);
    EXPECT_EQ(parsed.error, "");
    EXPECT_NE(tools::usage(parsed.subcommand).find("usage: ombrelin-cli"), std::string::npos);
  }
  EXPECT_EQ(tools::parse_arguments({"chat", "--help"}).subcommand, Subcommand::chat);
  EXPECT_EQ(tools::parse_arguments({"help", "chat"}).subcommand, Subcommand::chat);
}

TEST(ParseArguments, Mistakes) {
  struct Case {
    std::vector<std::string> line;
    const char* error_part;
  };
  const Case cases[] = {
      {{}, "missing subcommand"},
      {{"dance"}, "unknown subcommand"},
      {{"status", "--bogus"}, "unknown option --bogus"},
      {{"status", "--timeout"}, "needs a value"},
      {{"status", "--timeout", "0"}, "--timeout"},
      {{"status", "--timeout", "soon"}, "--timeout"},
      {{"status", "a:1", "b:2"}, "unexpected argument"},
      {{"status", "a:99999"}, "HOST[:PORT]"},
      {{"status", "--name", "x"}, "unknown option --name"},
      {{"chat"}, "--name"},
      {{"chat", "--name", ""}, "1 to 32 bytes"},
      {{"chat", "--name", std::string(33, 'n')}, "1 to 32 bytes"},
      {{"chat", "--raw", "--name", "a"}, "unknown option --raw"},
      {{"host"}, "needs a command"},
      {{"host", "--"}, "needs a command"},
      {{"host", "--bogus", "x"}, "unknown option"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& word : c.line) line += word + " ";
    SCOPED_TRACE(line);
    const auto parsed = tools::parse_arguments(c.line);
    EXPECT_NE(parsed.error.find(c.error_part), std::string::npos) << parsed.error;
  }
}

// `ombrelin-cli --help`, of which the manual page is made, holds every
// subcommand's help whole, after a synopsis line for each.
TEST(ParseArguments, TheFullHelpHoldsEverySubcommandsHelp) {
  const std::string full = tools::full_help();
  EXPECT_EQ(full.rfind("Usage: ombrelin-cli status ", 0), 0u) << full;
  for (const auto subcommand : {Subcommand::status, Subcommand::chat, Subcommand::host, Subcommand::admin, Subcommand::top}) {
    const std::string usage = tools::usage(subcommand);
    const auto first_line_end = usage.find('\n');
    const std::string synopsis = usage.substr(std::string("usage: ").size(), first_line_end - std::string("usage: ").size());
    SCOPED_TRACE(synopsis);
    const bool listed = full.find("Usage: " + synopsis + "\n") == 0 || full.find("\n  or:  " + synopsis + "\n") != std::string::npos;
    EXPECT_TRUE(listed) << full;
    EXPECT_NE(full.find("\n  " + synopsis + usage.substr(first_line_end)), std::string::npos) << full;
  }
}

}  // namespace
