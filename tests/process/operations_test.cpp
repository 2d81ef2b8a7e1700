// The server binary as an operator runs it: its arguments, what its start-up
// says, reloading on SIGHUP, its log file, the service manager's notices, and
// surviving a console that went away or a burst of stop signals. Every test
// here runs alone (RESOURCE_LOCK), because the hosting object's name is
// global to the machine.

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "base/shared_memory_probe.hpp"
#include "client/client.hpp"
#include "client/client_key.hpp"
#include "client/udp.hpp"
#include "crypto/cfb_stream.hpp"
#include "game/messages.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/notify_socket.hpp"
#include "tests/support/server_dir.hpp"
#include "tests/support/server_start.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::ServerDir;

// The trailing space belongs to the logged message: the start-up test compares whole messages for
// equality, so trimming it here would fail that test. The other use is a substring search in the
// console output.
constexpr const char* banner = "INFO: Ombrelin Server 0.2.0 Build 32 ";
// Generous bounds: the 3072-bit key alone takes a while on a loaded machine.
constexpr auto start_timeout = 60s;
// Bounds more than process exits: the tests also use it for log lines and service manager notices
// that a signal should bring about.
constexpr auto exit_timeout = 30s;
constexpr ombrelin::client::Timeout answer_timeout{10000};

std::unique_ptr<ChildProcess> start_server(const ServerDir& dir, const std::vector<std::string>& arguments = {},
                                           const std::string& output_path = "") {
  return test_support::start_server(OMBRELIN_SERVER_BINARY, dir.path(),
                                    output_path.empty() ? dir.output_path() : output_path, arguments);
}

// The complete message, "INFO: " prefix included. The service manager test cuts off those six
// characters to get the status text, so the prefix can't change here alone.
std::string listening_line(const ServerDir& dir) {
  return "INFO: Listening on 0.0.0.0:" + std::to_string(dir.port()) + " (TCP and UDP)";
}

// Makes a single attempt of up to two seconds, so it suits a server already known to be up. No
// answer gives nullopt, while an answer that is not JSON makes read_json throw, which fails the
// test.
std::optional<boost::property_tree::ptree> status_of(const ServerDir& dir) {
  const auto text = ombrelin::client::query_status("127.0.0.1", dir.port(), 2000ms);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

bool answers_status(const ServerDir& dir) { return test_support::wait_until_answers(dir.port(), start_timeout); }

// Replaces the whole file, so any setting missing from the text is gone from it. The temporary
// stream is closed at the end of the statement, so the text is written out before a caller goes on
// to send SIGHUP.
void write_config(const ServerDir& dir, const std::string& text) {
  std::ofstream(dir.path() + "/config.json", std::ios::trunc) << text;
}

// The static is initialised on the first call only, so the clients of one test process share a
// single key instead of each paying for its generation.
std::shared_ptr<const ombrelin::client::ClientKey> shared_client_key() {
  static const auto key = ombrelin::client::ClientKey::generate();
  return key;
}

// Counts messages equal to the whole text, not those merely containing it.
int count_of(const std::vector<std::string>& messages, const std::string& message) {
  int count = 0;
  for (const auto& seen : messages) count += seen == message ? 1 : 0;
  return count;
}

class Operations : public ::testing::Test {
protected:
  // A fatal failure in SetUp keeps the test body from running, so no server is started while a
  // hosting object exists. With one present, the "Stand-alone Mode" line expected at start-up
  // could not be relied on.
  void SetUp() override {
    ASSERT_FALSE(base::probe_client())
        << "a KAV_SERVER_WITH_CLIENT object exists on this machine; these tests need it absent";
  }
};

TEST_F(Operations, ArgumentsPrintAndExitWithoutStartingAServer) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> config;  // none: no config.json
    int status;
    std::vector<std::string> output;  // each must appear in what it printed
  };
  const Case cases[] = {
      {"help", {"--help"}, "{}", 0, {"Usage: ombrelin-server [--dir DIR] [--check | --help | --version]"}},
      {"help, short", {"-h"}, "{}", 0, {"Usage: ombrelin-server"}},
      {"settings reference", {"--help-config"}, "{}", 0,
       {"\nport\n    integer 1\u201365535; default 39390\n", "\nkeepalive_seconds\n"}},
      {"version", {"--version"}, "{}", 0, {"Ombrelin Server 0.2.0 Build 32\n"}},
      {"version, short", {"-V"}, "{}", 0, {"Ombrelin Server 0.2.0 Build 32\n"}},
      {"unknown argument", {"--verbose"}, "{}", 2, {"ombrelin-server: unknown argument: --verbose", "Usage:"}},
      {"unknown option with a value", {"--port", "5"}, "{}", 2, {"ombrelin-server: unknown argument: --port\n"}},
      {"two actions", {"--check", "--help"}, "{}", 2, {"ombrelin-server: --help can't be given with --check"}},
      {"a directory that isn't there", {"--dir", "no/such/room", "--check"}, "{}", 1,
       {"ombrelin-server: --dir no/such/room: No such file or directory"}},
      {"check a clean file", {"--check"}, R"({"port": 4000})", 0, {"port: 4000\n", "./config.json: OK\n"}},
      {"check a bad value", {"--check"}, R"({"port": 70000})", 1,
       {R"(problem: Config: port: "70000" is out of range; using 39390)", "port: 39390\n"}},
      {"check a broken file", {"--check"}, R"({"port": 4000,})", 1, {"problem: ./config.json(1): expected object name"}},
      {"check with no file", {"--check"}, std::nullopt, 1, {"problem: ./config.json: No such file or directory"}},
      {"check, warnings alone", {"--check"}, R"({"blocking_address_patterns": ["*"]})", 0,
       {R"(warning: Config: blocking_address_patterns: "*" matches every address: nobody can connect)",
        "./config.json: OK, but 1 warning\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerDir dir;
    if (c.config) {
      write_config(dir, *c.config);
    } else {
      ::unlink((dir.path() + "/config.json").c_str());
    }
    auto process = start_server(dir, c.arguments);
    EXPECT_EQ(process->wait_exit(exit_timeout), std::optional<int>(c.status));
    const std::string output = test_support::read_text_file(dir.output_path());
    for (const auto& expected : c.output) EXPECT_NE(output.find(expected), std::string::npos) << output;
    EXPECT_FALSE(boost::filesystem::exists(dir.path() + "/log")) << "no server, so no log";
  }
}

TEST_F(Operations, StartUpNamesWhereItListensAndEveryUnusableSetting) {
  // The extra text is placed as raw members in the JSON object, so it carries its own quotes and
  // comma. One member has a value of the wrong type, the other an unknown name.
  ServerDir dir("\"capacity\": \"lots\",\n  \"prot\": 1");
  auto server = start_server(dir);
  ASSERT_TRUE(dir.wait_for_log(listening_line(dir), start_timeout)) << testing::PrintToString(dir.log_messages());
  ASSERT_TRUE(answers_status(dir));
  const std::vector<std::string> expected{
      R"(ERROR: Config: capacity: "lots" is not a whole number; using 20)",
      R"(INFO: Config: ignoring members that are no setting: "prot")",
      banner,
      "INFO: Stand-alone Mode",
      "INFO: Outgoing streams: " + crypto::CfbStream::default_engine_description(),
      listening_line(dir),
  };
  // Comparing the whole list checks the order too, with the configuration messages before the
  // banner, and that nothing else was logged, not even for the status queries made above.
  EXPECT_EQ(dir.log_messages(), expected);
  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(exit_timeout), std::optional<int>(0));
}

// Follows one server through a good reload and then a broken one, checking the result through the
// log, the status answer and real connections.
TEST_F(Operations, SighupAppliesTheNewSettingsToEveryDecisionFromThenOn) {
  ServerDir dir("\"capacity\": 5");
  auto server = start_server(dir);
  ASSERT_TRUE(answers_status(dir));

  // One player is in before the reload and stays.
  ombrelin::client::Client first(shared_client_key());
  first.set_pacing(0);  // the receive limits are lifted
  first.connect("127.0.0.1", dir.port());
  ASSERT_TRUE(first.handshake(0, true, answer_timeout));

  // Rewriting the file drops whatever it does not repeat, so the lifted limits have to be given
  // again for the unpaced clients.
  const std::string lifted = R"("receive_limit_1": 100000000, "receive_limit_2": 200000000)";
  // The port is moved by one on purpose: it is the setting a reload can't apply, and the server
  // has to say so.
  write_config(dir, "{\"port\": " + std::to_string(dir.port() + 1) + ", " + lifted +
                        R"(, "capacity": 2, "server_name": "Reloaded", "stage": "stage:Reloaded"})");
  server->send_signal(SIGHUP);
  // The changes are listed in the server's own order, not that of the file, where capacity comes
  // before server_name and stage.
  const std::string changes =
      R"(INFO: Reload: server_name "KAV Server" -> "Reloaded"; stage "stage:Ostrevin" -> "stage:Reloaded"; )"
      "capacity 5 -> 2";
  ASSERT_TRUE(dir.wait_for_log(changes, exit_timeout)) << testing::PrintToString(dir.log_messages());
  // There is no wait here, so this relies on the port message being logged no later than the line
  // of changes awaited above.
  EXPECT_EQ(count_of(dir.log_messages(), "INFO: Reload: port " + std::to_string(dir.port() + 1) +
                                             " needs a restart; still listening on " + std::to_string(dir.port())),
            1);

  // The query still goes to the old port, so an answer also shows that the server kept listening
  // there.
  auto status = status_of(dir);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->get<std::string>("nam"), "Reloaded");
  EXPECT_EQ(status->get<std::string>("stg"), "stage:Reloaded");
  EXPECT_EQ(status->get<int>("cap"), 2);

  // The handler sends the new stage; the new capacity admits one more and refuses the next.
  ombrelin::client::Client second(shared_client_key());
  second.set_pacing(0);
  second.connect("127.0.0.1", dir.port());
  // With first still connected, this login takes the second of the two places, which leaves none
  // for third. Logging in and saying hello are separate steps here so that the stage in the answer
  // can be checked.
  ASSERT_TRUE(second.log_in(0, answer_timeout));
  EXPECT_EQ(second.say_hello(answer_timeout), std::optional<std::string>("stage:Reloaded"));
  ombrelin::client::Client third(shared_client_key());
  third.connect("127.0.0.1", dir.port());
  // The third client only connects and waits, without starting a login, so the refusal must come
  // from the connection alone.
  const auto refused = third.wait_for(game::header::Refused, answer_timeout);
  EXPECT_TRUE(refused.has_value());
  EXPECT_TRUE(first.round_trip(answer_timeout).has_value()) << "an admitted session stays";

  // A broken file changes nothing.
  write_config(dir, "{\"capacity\": 9,");
  server->send_signal(SIGHUP);
  ASSERT_TRUE(dir.wait_for_log("ERROR: Reload: config.json not applied; every setting stays as it was", exit_timeout));
  // The broken text ends after a complete capacity member. Seeing 2 rather than 9 shows that
  // nothing read before the error was applied.
  status = status_of(dir);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->get<int>("cap"), 2);
  EXPECT_EQ(status->get<std::string>("nam"), "Reloaded");

  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(exit_timeout), std::optional<int>(0));
  EXPECT_EQ(dir.log_messages().back(), "INFO: stop server");
}

TEST_F(Operations, ALogFileThatCantBeOpenedIsReportedOnceAndTheServerRunsOn) {
  ServerDir dir;
  // A regular file where the log directory should be.
  std::ofstream(dir.path() + "/log") << "not a directory";
  auto server = start_server(dir);
  ASSERT_TRUE(answers_status(dir));
  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(exit_timeout), std::optional<int>(0));
  // Read only after the exit, so that every line up to the last has had its chance to cause a
  // second report.
  const std::string output = test_support::read_text_file(dir.output_path());
  // Stops at the start of the file name, so the rest of the name may vary.
  const std::string report = "ombrelin-server: can't open the log file ./log/log_";
  const auto first = output.find(report);
  ASSERT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find(report, first + 1), std::string::npos) << "reported more than once:\n" << output;
  // The console still has every line.
  EXPECT_NE(output.find(banner), std::string::npos) << output;
  EXPECT_NE(output.find("INFO: stop server"), std::string::npos) << output;
}

TEST_F(Operations, AConsoleWhoseReaderWentAwayDoesNotKillTheServer) {
  // Standard output on a pipe, as behind `| tee` or a supervisor; the reader
  // closes its end while the server runs.
  int console[2];
  ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
  ServerDir dir;
  // The child opens the write end by its descriptor's name before exec; the
  // descriptors themselves close at exec, so the test is the only reader.
  auto server = start_server(dir, {}, "/proc/self/fd/" + std::to_string(console[1]));
  ::close(console[1]);
  // The server must be up, and so have the write end open, before the reader goes away. Nothing
  // reads the pipe meanwhile; the start-up lines just stay in its buffer.
  ASSERT_TRUE(answers_status(dir));
  ::close(console[0]);

  // From here a write to the console meets a pipe without a reader, which raises SIGPIPE, fatal by
  // default, or fails with EPIPE. Stopping makes the server write its last lines in that state.
  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(exit_timeout), std::optional<int>(0));
  EXPECT_EQ(dir.log_messages().back(), "INFO: stop server");
}

// The outcome depends on timing, so the whole sequence is repeated with a fresh server in each
// round.
TEST_F(Operations, RepeatedSigtermsDuringTeardownNeverKillTheServer) {
  // A player who logged out leaves the account store's purge worker running
  // through teardown; no stop request may be taken by it.
  constexpr int rounds = 5;
  constexpr int max_signals = 200000;
  // Must stay within the server's capacity, or some of these connections would be refused and the
  // wait for Admitted would fail.
  constexpr int idle_connections = 15;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    ServerDir dir;
    auto server = start_server(dir);
    ASSERT_TRUE(answers_status(dir));
    {
      // The inner block ends the player's life right after the handshake, which closes the
      // connection and leads to the logout awaited below.
      ombrelin::client::Client player(shared_client_key());
      player.set_pacing(0);  // the receive limits are lifted
      player.connect("127.0.0.1", dir.port());
      ASSERT_TRUE(player.handshake(0, true, answer_timeout));
    }
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          for (const auto& message : dir.log_messages()) {
            if (message.rfind("INFO: Logout User: ", 0) == 0) return true;
          }
          return false;
        },
        exit_timeout));
    // Open connections make the teardown, and so the time a stray signal
    // could be taken by the worker, longer.
    std::vector<std::unique_ptr<ombrelin::client::Client>> idle;
    for (int i = 0; i < idle_connections; ++i) {
      idle.push_back(std::make_unique<ombrelin::client::Client>(shared_client_key()));
      idle.back()->connect("127.0.0.1", dir.port());
      ASSERT_TRUE(idle.back()->wait_for(game::header::Admitted, answer_timeout));
    }

    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + exit_timeout;
    // Ends when the exit is seen, the signals are used up or the deadline passes, whichever comes
    // first.
    for (int sent = 0; sent < max_signals && !status && std::chrono::steady_clock::now() < deadline; ++sent) {
      server->send_signal(SIGTERM);
      // Looks for the exit only at signals 0, 64, 128 and so on, without waiting, so the signals
      // in between follow each other as closely as possible.
      if (sent % 64 == 0) status = server->wait_exit(0ms);
    }
    // The loop may have ended without seeing an exit, so the server gets one more full wait before
    // the round is judged.
    if (!status) status = server->wait_exit(exit_timeout);
    EXPECT_EQ(status, std::optional<int>(0));
    // However many signals arrived, the stop must have been carried out once.
    EXPECT_EQ(count_of(dir.log_messages(), "INFO: stop server"), 1);
  }
}

using test_support::NotifySocket;

TEST_F(Operations, TellsTheServiceManagerWhenReadyReloadingAndStopping) {
  ServerDir dir;
  NotifySocket notices(dir.path() + "/notify");
  // The socket has to exist before the server starts, or the first notice would have nowhere to
  // go.
  ASSERT_TRUE(notices.bound());
  ::setenv("NOTIFY_SOCKET", (dir.path() + "/notify").c_str(), 1);
  // The child inherits the environment as it is at this point, so the variable is set just before
  // and removed right after, which keeps it from servers started later by this process.
  auto server = start_server(dir);
  ::unsetenv("NOTIFY_SOCKET");

  const auto ready = notices.receive(start_timeout);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, "READY=1\nSTATUS=" + listening_line(dir).substr(6));
  // Ready means reachable: the sockets were bound before the notice.
  EXPECT_TRUE(status_of(dir).has_value());

  server->send_signal(SIGHUP);
  const auto reloading = notices.receive(exit_timeout);
  ASSERT_TRUE(reloading);
  // Only the beginning is compared, because the clock value after it differs from run to run.
  EXPECT_EQ(reloading->rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << *reloading;
  // When the reload is done the same ready notice comes again, status text included. A timeout
  // would give an empty result, which can't equal the one held in ready.
  EXPECT_EQ(notices.receive(exit_timeout), ready);

  server->send_signal(SIGTERM);
  // Each receive takes the next notice, so this also shows that none came between the second ready
  // notice and this one.
  EXPECT_EQ(notices.receive(exit_timeout), std::optional<std::string>("STOPPING=1"));
  EXPECT_EQ(server->wait_exit(exit_timeout), std::optional<int>(0));
}

}  // namespace
