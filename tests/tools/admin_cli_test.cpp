// The command-line side of the admin console: `admin` and `top` arguments,
// where a room's socket is, and the console's answers as people read them.

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/net.hpp"
#include "tools/admin_client.hpp"
#include "tools/admin_text.hpp"
#include "tools/cli_arguments.hpp"
#include "tools/top_view.hpp"

namespace {

using tools::Subcommand;

TEST(ParseAdminArguments, TargetCommandAndOptions) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
    std::string target;
    std::vector<std::string> command;
    bool json;
    int timeout_ms;
    std::uint32_t frames;
  };
  const Case cases[] = {
      {{"admin", "/srv/lobby", "players"}, "", "/srv/lobby", {"players"}, false, 5000, 0},
      {{"admin", "--json", "--timeout", "250", "room", "kick", "5"}, "", "room", {"kick", "5"}, true, 250, 0},
      {{"admin", "room", "--json", "status"}, "", "room", {"status"}, true, 5000, 0},
      // After the command, words are the command's, a pattern that starts with '-' too.
      {{"admin", "room", "ban", "--json"}, "", "room", {"ban", "--json"}, false, 5000, 0},
      {{"admin"}, "admin needs the room's directory or its admin socket", "", {}, false, 5000, 0},
      {{"admin", "room"}, "admin needs a command: status, players, kick ID, ban PATTERN, unban PATTERN or bans", "room",
       {}, false, 5000, 0},
      {{"admin", "--frob", "room", "status"}, "unknown option --frob", "", {}, false, 5000, 0},
      {{"admin", "--timeout", "0", "room", "status"}, "--timeout takes a number of milliseconds above 0, not \"0\"", "",
       {}, false, 5000, 0},
      {{"top", "room"}, "", "room", {}, false, 5000, 0},
      {{"top", "room", "--count", "3"}, "", "room", {}, false, 5000, 3},
      {{"top", "room", "players"}, "unexpected argument \"players\"", "room", {"players"}, false, 5000, 0},
      {{"top", "--json", "room"}, "unknown option --json", "", {}, false, 5000, 0},
      {{"top", "--count", "x", "room"}, "--count takes a number of frames above 0, not \"x\"", "", {}, false, 5000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + (c.arguments.size() > 1 ? c.arguments[1] : ""));
    const auto parsed = tools::parse_arguments(c.arguments);
    EXPECT_EQ(parsed.subcommand, c.arguments[0] == "admin" ? Subcommand::admin : Subcommand::top);
    EXPECT_EQ(parsed.error, c.error);
    EXPECT_EQ(parsed.admin_target, c.target);
    EXPECT_EQ(parsed.admin_command, c.command);
    EXPECT_EQ(parsed.json, c.json);
    EXPECT_EQ(parsed.timeout.count(), c.timeout_ms);
    EXPECT_EQ(parsed.frames, c.frames);
  }
  EXPECT_TRUE(tools::parse_arguments({"admin", "--help"}).help);
  EXPECT_NE(tools::usage(Subcommand::admin).find("kick ID"), std::string::npos);
  EXPECT_NE(tools::usage(Subcommand::none).find("admin DIR_OR_SOCKET COMMAND"), std::string::npos);
}

TEST(AdminSocketPath, ARoomsDirectoryNamesItsSocket) {
  test_support::TempDir dir;
  const std::string room = dir.path() + "/room";
  const std::string other = dir.path() + "/other";
  const std::string broken = dir.path() + "/broken";
  for (const auto& path : {room, other, broken}) ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  std::ofstream(other + "/config.json") << R"({"admin_socket": "run/console.sock"})";
  std::ofstream(broken + "/config.json") << R"({"admin_socket": )";
  struct Case {
    std::string target;
    std::string socket;
  };
  const Case cases[] = {
      {room, room + "/admin.sock"},
      {room + "/", room + "/admin.sock"},
      {other, other + "/run/console.sock"},
      {broken, broken + "/admin.sock"},
      {room + "/admin.sock", room + "/admin.sock"},
      {"/run/ombrelin/lobby.sock", "/run/ombrelin/lobby.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(tools::admin_socket_path(c.target), c.socket);
  }
  std::ofstream(other + "/config.json", std::ios::trunc) << R"({"admin_socket": "/run/lobby.sock"})";
  EXPECT_EQ(tools::admin_socket_path(other), "/run/lobby.sock");
}

TEST(AdminClient, ARoomWithoutAConsoleIsNamedWithTheCause) {
  test_support::TempDir dir;
  try {
    tools::AdminClient client(dir.path() + "/admin.sock");
    FAIL() << "connected to nothing";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "can't connect to " + dir.path() + "/admin.sock: No such file or directory");
  }
}

TEST(AdminText, AnswersAsPeopleReadThem) {
  struct Case {
    const char* name;
    const char* command;
    std::string answer;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"players", "players",
       R"({"ok":true,"players":[{"id":12,"name":"Al\u001b[31mice","address":"10.0.0.5","udp_port":5000,)"
       R"("state":"registered","encrypted":true,"connected_seconds":3725.5,"received_bytes":2048,"sent_bytes":512,)"
       R"("queued_bytes":0},{"id":0,"name":"","address":"10.0.0.6","udp_port":0,"state":"hello","encrypted":false,)"
       R"("connected_seconds":2.0,"received_bytes":1,"sent_bytes":1536,"queued_bytes":3145728}]})",
       true,
       "ID  NAME        ADDRESS   UDP   STATE       ENCRYPTED  CONNECTED   IN       OUT      QUEUED\n"
       "12  Al?[31mice  10.0.0.5  5000  registered  yes        1h 02m 05s  2.0 KiB  512 B    0 B\n"
       "0               10.0.0.6  0     hello       no         2s          1 B      1.5 KiB  3.0 MiB\n"},
      {"no players", "players", R"({"ok":true,"players":[]})", true, "no players\n"},
      {"status", "status",
       R"({"ok":true,"name":"Lobby","version":"0.2.0","connections":3,"capacity":20,"stage":"stage:X",)"
       R"("uptime_seconds":90061.2,"accounts":7,"bans":1})",
       true, "name: Lobby\nversion: 0.2.0\nplayers: 3 of 20\nstage: stage:X\nuptime: 1d 01h 01m\naccounts: 7\nbans: 1\n"},
      {"kick", "kick", R"({"ok":true,"kicked":[{"id":5,"address":"10.0.0.1"}]})", true, "kicked user 5 (10.0.0.1)\n"},
      {"ban that closed two", "ban",
       R"({"ok":true,"pattern":"10.0.*","closed":[{"id":5,"address":"10.0.0.1"},{"id":0,"address":"10.0.0.2"}]})",
       true, "banned 10.0.*; closed user 5 (10.0.0.1), user 0 (10.0.0.2)\n"},
      {"ban that closed none", "ban", R"({"ok":true,"pattern":"10.0.*","closed":[]})", true,
       "banned 10.0.*; no session matched\n"},
      {"bans", "bans", R"({"ok":true,"bans":["10.*","192.168.1.?"]})", true, "10.*\n192.168.1.?\n"},
      {"no bans", "bans", R"({"ok":true,"bans":[]})", true, "no bans\n"},
      {"refused", "kick", R"({"ok":false,"error":"no player with id 9"})", false, "no player with id 9"},
      {"not JSON", "status", "garbage", false, "the console's answer is not JSON: garbage"},
      {"neither", "status", R"({"name":"x"})", false, R"(the console's answer says neither ok nor why: {"name":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shown = tools::admin_answer_text(c.command, c.answer);
    EXPECT_EQ(shown.ok, c.ok);
    EXPECT_EQ(shown.text, c.text);
  }
}

// What reaches the operator's terminal from a name or an error: format
// characters as escapes, control characters as '?', bytes that are not UTF-8
// as "\xNN", whether the console escaped them in its JSON or sent them raw.
TEST(AdminText, NamesAndErrorsCantSteerTheTerminal) {
  struct Case {
    const char* name;
    const char* command;
    std::string answer;
    std::string text;
  };
  const Case cases[] = {
      {"escaped U+202E in a name", "status", R"({"ok":true,"name":"Lobby\u202eybbol","version":"0.2.0"})",
       "name: Lobby\\u202eybbol\n"},
      {"raw U+202E in a name", "status", "{\"ok\":true,\"name\":\"Lobby\xe2\x80\xae" "ybbol\"}",
       "name: Lobby\\u202eybbol\n"},
      {"zero width and byte-order mark", "status", "{\"ok\":true,\"name\":\"A\xe2\x80\x8b\xe2\x80\x8d\xef\xbb\xbf\"}",
       "name: A\\u200b\\u200d\\ufeff\n"},
      {"soft hyphen and Arabic letter mark", "status", R"({"ok":true,"name":"An\u00adna\u061c"})",
       "name: An\\u00adna\\u061c\n"},
      {"a C1 control", "status", R"({"ok":true,"name":"A\u009b2J"})", "name: A?2J\n"},
      {"raw 0xFF 0xFE", "status", "{\"ok\":true,\"name\":\"Al\xff\xfe\"}", "name: Al\\xff\\xfe\n"},
      {"overlong and surrogate", "status", "{\"ok\":true,\"name\":\"\xc0\xaf\xed\xa0\x80\"}",
       "name: \\xc0\\xaf\\xed\\xa0\\x80\n"},
      {"letters stay", "status", "{\"ok\":true,\"name\":\"L\xc3\xa9on \xe6\x97\xa5\"}", "name: L\xc3\xa9on \xe6\x97\xa5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shown = tools::admin_answer_text(c.command, c.answer);
    EXPECT_TRUE(shown.ok);
    EXPECT_EQ(shown.text.substr(0, shown.text.find('\n') + 1), c.text);
  }
  const auto refused = tools::admin_answer_text("kick", "{\"ok\":false,\"error\":\"not a user id: \xe2\x81\xa6\xff\"}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "not a user id: \\u2066\\xff");
  const auto players = tools::admin_answer_text(
      "players", R"({"ok":true,"players":[{"id":3,"name":"Bob\u202e\u2066","address":"10.0.0.9","udp_port":1,)"
                 R"("state":"registered","encrypted":true,"connected_seconds":5,"received_bytes":0,"sent_bytes":0,)"
                 R"("queued_bytes":0}]})");
  EXPECT_NE(players.text.find("3   Bob\\u202e\\u2066  10.0.0.9"), std::string::npos) << players.text;
}

TEST(AdminText, DurationsAndByteCounts) {
  struct Duration {
    double seconds;
    const char* text;
  };
  const Duration durations[] = {{-1, "0s"}, {0.9, "0s"}, {59, "59s"}, {60, "1m 00s"}, {3599, "59m 59s"},
                                {3600, "1h 00m 00s"}, {86399, "23h 59m 59s"}, {86400 * 3 + 3661, "3d 01h 01m"}};
  for (const auto& d : durations) EXPECT_EQ(tools::duration_text(d.seconds), d.text) << d.seconds;
  struct Bytes {
    double bytes;
    const char* text;
  };
  const Bytes counts[] = {{0, "0 B"},          {1023, "1023 B"},     {1024, "1.0 KiB"},
                          {1536, "1.5 KiB"},   {1048576, "1.0 MiB"}, {5.5 * 1073741824.0, "5.5 GiB"},
                          {3.0 * 1099511627776.0 * 1024, "3072.0 TiB"}};
  for (const auto& b : counts) EXPECT_EQ(tools::byte_count_text(b.bytes), b.text) << b.bytes;
}

TEST(TopView, RatesAreTheBytesMovedSinceThePreviousSample) {
  const std::string status =
      R"({"ok":true,"name":"Lobby","version":"0.2.0","connections":1,"capacity":20,"stage":"s",)"
      R"("uptime_seconds":61,"accounts":1,"bans":0})";
  const auto players = [](int received, int sent) {
    return R"({"ok":true,"players":[{"id":3,"name":"Bo","address":"10.0.0.9","udp_port":1,"state":"registered",)"
           R"("encrypted":true,"connected_seconds":5,"received_bytes":)" +
           std::to_string(received) + R"(,"sent_bytes":)" + std::to_string(sent) + R"(,"queued_bytes":0}]})";
  };
  tools::TopView view;
  const auto first = view.frame(status, players(1000, 2000), 10.0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first,
            "Lobby  0.2.0  players 1 of 20  accounts 1  bans 0  up 1m 01s\n\n"
            "ID  NAME  ADDRESS   STATE       CONNECTED  IN/s  OUT/s  QUEUED  IN      OUT\n"
            "3   Bo    10.0.0.9  registered  5s         -     -      0 B     1000 B  2.0 KiB\n");
  const auto second = view.frame(status, players(1000 + 4096, 2000 + 1024), 12.0);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->find("3   Bo    10.0.0.9  registered  5s         2.0 KiB  512 B  0 B"), std::string::npos) << *second;
  EXPECT_NE(second->find("in 2.0 KiB/s  out 512 B/s\n"), std::string::npos) << *second;
  EXPECT_FALSE(view.frame(R"({"ok":false,"error":"x"})", players(0, 0), 13.0).has_value());
  EXPECT_NE(view.frame(status, R"({"ok":true,"players":[]})", 14.0)->find("no players\n"), std::string::npos);
}

}  // namespace
