#include "app/config_check.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/net.hpp"

namespace {

// What one run leaves behind. The streams are copied out as strings because they are locals of
// check() and end with it.
struct Checked {
  int status;
  std::string out;
  std::string err;
};

// Runs the check on `file` (nullptr: no file) written as config.json in a
// fresh directory; FILE in the expectations below stands for its path.
Checked check(const char* file, std::string& path, const test_support::TempDir& temp) {
  // Set before the test for a file, since the message about a missing file names the path too, and
  // the caller needs it for naming().
  path = temp.path() + "/config.json";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before check_config opens it.
  if (file != nullptr) std::ofstream(path) << file;
  std::ostringstream out;
  std::ostringstream err;
  const int status = app::check_config(path, out, err);
  return {status, out.str(), err.str()};
}

// Puts the real path, known only at run time, in place of the first FILE. Text without FILE comes
// back unchanged, so "port: 4000" passes through as it is.
std::string naming(std::string text, const std::string& path) {
  const auto at = text.find("FILE");
  if (at != std::string::npos) text.replace(at, 4, path);
  return text;
}

// The status is 1 as soon as there is a problem and stays 0 for notes and warnings. The settings
// are printed either way: port 70000 with capacity 7 ends with status 1, yet standard output shows
// "capacity: 7" and the default "port: 39390".
TEST(ConfigCheck, SettingsGoToStandardOutputAndEveryProblemToStandardError) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    int status;
    std::vector<std::string> out_lines;  // each must be a line of the output
    std::vector<std::string> err_lines;  // each must be a line of the errors
    // An empty err_lines asserts nothing, so silence on standard error has to be asked for with
    // this flag.
    bool err_empty;
  };
  const Case cases[] = {
      {"clean file", R"({"port": 4000, "capacity": 5})", 0,
       {"port: 4000", "capacity: 5", "stage: \"stage:Ostrevin\"", "FILE: OK"}, {}, true},
      {"unknown member is a note only", R"({"prot": 4000})", 0, {"port: 39390", "FILE: OK"},
       {R"(note: Config: ignoring members that are no setting: "prot")"}, false},
      {"no file", nullptr, 1, {"port: 39390"},
       {"problem: FILE: No such file or directory", "FILE: 1 problem; the server would run on the settings above"},
       false},
      {"broken file", "{\n\"port\": 1,\n}", 1, {"port: 39390"}, {"problem: FILE(3): expected object name"}, false},
      {"value out of range", R"({"port": 70000, "capacity": 7})", 1, {"capacity: 7", "port: 39390"},
       {R"(problem: Config: port: "70000" is out of range; using 39390)"}, false},
      {"warnings alone pass", R"({"capacity": 0})", 0, {"capacity: 0"},
       {"warning: Config: capacity 0 admits nobody", "FILE: OK, but 1 warning"}, false},
      {"problems and warnings", R"({"capacity": 0, "port": "x"})", 1, {},
       {"FILE: 1 problem and 1 warning; the server would run on the settings above"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir temp;
    // Has to exist before the check runs, or it would miss lines logged meanwhile.
    test_support::LogCapture log;
    std::string path;
    const Checked checked = check(c.file, path, temp);
    EXPECT_EQ(c.status, checked.status);
    for (const auto& line : c.out_lines) {
      // The added newline pins the end of the line: without it "capacity: 5" would also be found
      // in "capacity: 50". Order and further lines are not checked.
      EXPECT_NE(std::string::npos, checked.out.find(naming(line, path) + "\n")) << line << " in:\n" << checked.out;
    }
    for (const auto& line : c.err_lines) {
      EXPECT_NE(std::string::npos, checked.err.find(naming(line, path) + "\n")) << line << " in:\n" << checked.err;
    }
    if (c.err_empty) {
      EXPECT_EQ("", checked.err);
    }
    // Nothing of the diagnosis on standard output, where a script reads the settings.
    EXPECT_EQ(std::string::npos, checked.out.find("problem:")) << checked.out;
    EXPECT_EQ(std::string::npos, checked.out.find("warning:")) << checked.out;
    // A check writes no log.
    EXPECT_TRUE(log.messages().empty());
  }
}

TEST(ConfigCheck, WarnsOfSettingsThatAreValidButSurelyWrong) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"defaults", "{}", {}},
      {"ordinary patterns", R"({"blocking_address_patterns": ["10.0.*", "192.168.1.?", "127.0.0.1"]})", {}},
      {"capacity 0 and below", R"({"capacity": -3})", {"Config: capacity -3 admits nobody"}},
      {"receive limits of 0", R"({"receive_limit_1": 0, "receive_limit_2": 0})",
       {"Config: receive_limit_1 0 drops every command a player sends",
        "Config: receive_limit_2 0 banishes every player at its first frame"}},
      {"patterns that match every address", R"({"blocking_address_patterns": ["*", "*.*.*.*", "?*", "1*"]})",
       {R"(Config: blocking_address_patterns: "*" matches every address: nobody can connect)",
        R"(Config: blocking_address_patterns: "*.*.*.*" matches every address: nobody can connect)",
        R"(Config: blocking_address_patterns: "?*" matches every address: nobody can connect)"}},
      // CIDR blocks of both families are patterns of their own.
      {"CIDR blocks",
       R"({"blocking_address_patterns": ["10.0.0.0/8", "192.168.4.0/24", "172.16.0.0/12", "2001:db8::/32",
           "fd00::1/128", "10.0.0.1/32"]})",
       {}},
      {"CIDR blocks of everyone", R"({"blocking_address_patterns": ["0.0.0.0/0", "::/0"]})",
       {R"(Config: blocking_address_patterns: "0.0.0.0/0" matches every address: nobody can connect)",
        R"(Config: blocking_address_patterns: "::/0" matches every address: nobody can connect)"}},
      {"blocks that are none",
       R"({"blocking_address_patterns": ["10.0.0.0/33", "2001:db8::/129", "10.0.0/8", "host/8", "10.0.0.0/", "10.0.0.0/+8"]})",
       {R"(Config: blocking_address_patterns: "10.0.0.0/33" looks like a CIDR block but is none (ADDRESS/BITS, BITS at most 32 for IPv4 and 128 for IPv6) and matches no address)",
        R"(Config: blocking_address_patterns: "2001:db8::/129" looks like a CIDR block but is none (ADDRESS/BITS, BITS at most 32 for IPv4 and 128 for IPv6) and matches no address)",
        R"(Config: blocking_address_patterns: "10.0.0/8" looks like a CIDR block but is none (ADDRESS/BITS, BITS at most 32 for IPv4 and 128 for IPv6) and matches no address)",
        R"(Config: blocking_address_patterns: "host/8" looks like a CIDR block but is none (ADDRESS/BITS, BITS at most 32 for IPv4 and 128 for IPv6) and matches no address)",
        R"(Config: blocking_address_patterns: "10.0.0.0/" looks like a CIDR block but is none (ADDRESS/BITS, BITS at most 32 for IPv4 and 128 for IPv6) and matches no address)",
        R"(Config: blocking_address_patterns: "10.0.0.0/+8" looks like a CIDR block but is none (ADDRESS/BITS, BITS at most 32 for IPv4 and 128 for IPv6) and matches no address)"}},
      {"patterns that match no address", R"({"blocking_address_patterns": [" 10.0.0.1", "host.example", [1]]})",
       {R"(Config: blocking_address_patterns: " 10.0.0.1" matches no address (an address is digits and full stops; only '*' and '?' are wildcards))",
        R"(Config: blocking_address_patterns: "host.example" matches no address (an address is digits and full stops; only '*' and '?' are wildcards))",
        R"(Config: blocking_address_patterns: "" matches no address (an address is digits and full stops; only '*' and '?' are wildcards))"}},
      {"dead-peer timeout and keep-alive off", R"({"dead_peer_timeout_seconds": 0, "keepalive_seconds": 0})",
       {"Config: dead_peer_timeout_seconds 0 leaves a dead player with data waiting to the kernel's limits: "
        "its slot stays taken for 15 minutes or more",
        "Config: keepalive_seconds 0 sends no keep-alive probes: a dead player in a quiet room keeps its slot "
        "until something is sent to it"}},
      {"a dead-peer timeout that a stall reaches", R"({"dead_peer_timeout_seconds": 9})",
       {"Config: dead_peer_timeout_seconds 9 cuts a player whose link stalls that long (a lossy or roaming link does)"}},
      {"a dead-peer timeout that outlasts a stall", R"({"dead_peer_timeout_seconds": 10, "keepalive_seconds": 1})", {}},
      // The warnings of different settings come in one order whatever the file's.
      {"every kind at once",
       R"({"blocking_address_patterns": ["*"], "stage": null, "server_name": null, "keepalive_seconds": 0,
           "dead_peer_timeout_seconds": 5, "receive_limit_2": -1, "receive_limit_1": 0, "capacity": 0})",
       {"Config: capacity 0 admits nobody", "Config: receive_limit_1 0 drops every command a player sends",
        "Config: receive_limit_2 -1 banishes every player at its first frame",
        "Config: dead_peer_timeout_seconds 5 cuts a player whose link stalls that long (a lossy or roaming link does)",
        "Config: keepalive_seconds 0 sends no keep-alive probes: a dead player in a quiet room keeps its slot "
        "until something is sent to it",
        R"(Config: server_name: a null reads as the text "null")", R"(Config: stage: a null reads as the text "null")",
        R"(Config: blocking_address_patterns: "*" matches every address: nobody can connect)"}},
      {"null values", R"({"server_name": null, "stage": null, "blocking_address_patterns": [null]})",
       {R"(Config: server_name: a null reads as the text "null")", R"(Config: stage: a null reads as the text "null")",
        R"(Config: blocking_address_patterns: "null" is a null, read as the text "null", and matches no address)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir temp;
    const std::string path = temp.path() + "/config.json";
    std::ofstream(path) << c.file;
    const base::Config config("{}", path, base::Config::Report::keep);
    EXPECT_TRUE(config.problems().empty());
    EXPECT_EQ(c.warnings, app::config_warnings(config));
  }
}

TEST(ConfigCheck, ManyBadPatternsAreCountedNotListed) {
  test_support::TempDir temp;
  const std::string path = temp.path() + "/config.json";
  std::string file = R"({"blocking_address_patterns": [)";
  // Derived from the bound so that the remainder stays 5 if the bound changes: the listed
  // warnings, then one line that counts the rest, make the bound plus 1.
  const std::size_t bad = app::max_listed_pattern_warnings + 5;
  // The same pattern is repeated on purpose of the count: equal patterns are counted one by one,
  // not merged.
  for (std::size_t i = 0; i < bad; ++i) file += std::string(i == 0 ? "" : ", ") + "\"*\"";
  std::ofstream(path) << file << "]}";
  const auto warnings = app::config_warnings(base::Config("{}", path, base::Config::Report::keep));
  // Fatal on a mismatch, because back() must not be called on an empty list.
  ASSERT_EQ(app::max_listed_pattern_warnings + 1, warnings.size());
  EXPECT_EQ("Config: blocking_address_patterns: 5 more patterns with warnings", warnings.back());
}

// The addresses a room would bind: one it can't have is a problem, one that
// is taken is not, since the check runs beside the running room (a reload
// checks first) and that room holds its own port and metrics address.
TEST(ConfigCheck, SaysWhichAddressesTheRoomCantUse) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  // A running room: its game port, TCP and UDP, and its metrics on 127.0.0.1.
  const std::uint16_t room_port = test_support::free_port();
  ip::tcp::acceptor room_tcp(io, ip::tcp::endpoint(ip::address_v4::any(), room_port));
  ip::udp::socket room_udp(io, ip::udp::endpoint(ip::address_v4::any(), room_port));
  ip::tcp::acceptor room_metrics(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  const std::string metrics_in_use = "127.0.0.1:" + std::to_string(room_metrics.local_endpoint().port());
  const std::string free = std::to_string(test_support::free_port());
  const std::string port = std::to_string(test_support::free_port());
  struct Case {
    const char* name;
    std::string file;
    int status;
    std::vector<std::string> err_lines;
  };
  const std::string tail = "; the room would run without the metrics";
  const Case cases[] = {
      {"free addresses", R"({"port": )" + port + R"(, "metrics_address": "127.0.0.1:)" + free + R"("})", 0, {}},
      {"the running room's own addresses", R"({"port": )" + std::to_string(room_port) +
           R"(, "metrics_address": ")" + metrics_in_use + R"("})", 0, {}},
      // 192.0.2.0/24 is for documentation: no machine has it, nothing is sent.
      {"an address that is not this machine's", R"({"port": )" + port + R"(, "metrics_address": "192.0.2.1:9390"})", 1,
       {R"(problem: Config: metrics_address "192.0.2.1:9390": bind: Cannot assign requested address)" + tail}},
      {"a host name", R"({"port": )" + port + R"(, "metrics_address": "localhost:9390"})", 1,
       {R"(problem: Config: metrics_address "localhost:9390": not a numeric IP address: localhost)" + tail}},
      {"no port", R"({"port": )" + port + R"(, "metrics_address": "127.0.0.1"})", 1,
       {R"(problem: Config: metrics_address "127.0.0.1": expected HOST:PORT)" + tail}},
      {"IPv6 without brackets", R"({"port": )" + port + R"(, "metrics_address": "::1:9390"})", 1,
       {R"(problem: Config: metrics_address "::1:9390": an IPv6 address goes in brackets: [ADDRESS]:PORT)" + tail}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir temp;
    std::string path;
    const Checked checked = check(c.file.c_str(), path, temp);
    EXPECT_EQ(c.status, checked.status) << checked.err;
    for (const auto& line : c.err_lines) {
      EXPECT_NE(std::string::npos, checked.err.find(line + "\n")) << line << " in:\n" << checked.err;
    }
    if (c.status == 0) {
      EXPECT_EQ("", checked.err);
    }
  }
  // A port below 1024 is refused to a user without the capability, as the
  // service's user is refused it.
  if (::geteuid() != 0) {
    test_support::TempDir temp;
    std::string path;
    const Checked checked = check(R"({"port": 1})", path, temp);
    EXPECT_EQ(1, checked.status);
    EXPECT_NE(std::string::npos, checked.err.find("problem: Config: port 1: bind: Permission denied; the room would not start\n"))
        << checked.err;
  }
}

}  // namespace
