// The built server's admin console and metrics as an operator uses them:
// ombrelin-cli admin and top against a running room with a player in it,
// the metrics over HTTP, and a real Prometheus scraping the room. Every test
// here runs alone (RESOURCE_LOCK), because the hosting object's name is
// global to the machine.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "base/shared_memory_probe.hpp"
#include "client/client.hpp"
#include "client/client_key.hpp"
#include "client/udp.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/server_dir.hpp"
#include "tests/support/server_start.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::ServerDir;

// Each is the longest a wait may take: start_timeout for the room's first answer to a status
// query, exit_timeout for a server or a command-line tool to end.
constexpr auto start_timeout = 60s;
constexpr auto exit_timeout = 30s;
constexpr ombrelin::client::Timeout answer_timeout{10000};

// The key is generated on the first call and kept for the life of the process, so the player, the
// banned client and the welcome client of one test share it instead of each generating their own.
std::shared_ptr<const ombrelin::client::ClientKey> shared_client_key() {
  static const auto key = ombrelin::client::ClientKey::generate();
  return key;
}

// What one run of ombrelin-cli printed and how it ended.
struct CliRun {
  // Stays -1 when the tool doesn't end within exit_timeout, so a test that expects 0 or 1 fails on
  // a hang as well.
  int status = -1;
  std::string output;
  // Kept after the tool has ended, because the server's log names the process that asked for a
  // kick.
  pid_t pid = -1;
};

// `name` becomes part of the output file's name, so each run in a directory needs its own, as with
// "kick" and "kick-again". The arguments follow the binary in argv unchanged. The tool's error
// messages are looked for in the same output as its answers.
CliRun run_cli(const ServerDir& dir, const std::vector<std::string>& arguments, const std::string& name) {
  std::vector<std::string> argv{OMBRELIN_CLI_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const std::string output = dir.path() + "/cli-" + name + ".txt";
  ChildProcess cli(argv, dir.path(), output);
  CliRun run;
  run.pid = cli.pid();
  // The output is read after this wait, so what a finished run printed is there in full.
  run.status = cli.wait_exit(exit_timeout).value_or(-1);
  run.output = test_support::read_text_file(output);
  return run;
}

// GET of `target` on 127.0.0.1:port with the answer's body; nothing when no 200 came.
std::optional<std::string> http_get(std::uint16_t port, const std::string& target) {
  // A refused connection throws and ends as an empty result, just like an answer other than 200.
  // That lets a caller poll a server that isn't listening yet.
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    // The limit is 5 seconds for each recv() below, not for the whole answer. It works because the
    // loop reads the native handle itself; Asio's own blocking read would wait again after such a
    // timeout.
    timeval timeout{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // "Connection: close" has the server end the stream after the body. The loop relies on that to
    // find the end, as it doesn't look at any length header.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string answer;
    char buffer[4096];
    // Bounds an answer that never ends: 100000 reads of at most 4096 bytes are 409,600,000 bytes.
    for (int reads = 0; reads < 100000; ++reads) {
      const ssize_t n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
      // 0 is the peer's close, a negative value an error or the timeout. In either case what has
      // arrived so far is judged below.
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    // rfind() from position 0 can match at the start alone, so this is a prefix test.
    if (answer.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
    // The first empty line ends the headers; the 4 skipped characters are its two CR LF pairs.
    const auto body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::nullopt : std::optional<std::string>(answer.substr(body + 4));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The value of the sample written exactly as `sample` in an exposition text.
std::optional<double> sample_value(const std::string& text, const std::string& sample) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The added space keeps a name from matching a longer one that begins with it. For
    // "ombrelin_connections", 20 characters long, the line "ombrelin_connections 1" matches and
    // the text from position 21, "1", gives 1.0. Labels have to be spelled and ordered as the
    // server prints them.
    if (line.rfind(sample + " ", 0) == 0) return std::stod(line.substr(sample.size() + 1));
  }
  return std::nullopt;
}

bool is_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// `text` as a URL's query value: everything but letters, digits and "-_.~" percent-encoded.
std::string url_encoded(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // As a plain char, a byte above 127 could be negative, which std::isalnum() doesn't accept and
    // which would index outside `hex`. '{' is 0x7B: its high half gives '7', its low half 'B', so
    // "%7B" is appended.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  return out;
}

// The dashboard's queries as Prometheus runs them for every room: Grafana's
// variables replaced by what it would put there.
std::vector<std::string> dashboard_queries() {
  std::istringstream in(test_support::read_text_file(std::string(OMBRELIN_SOURCE_DIR) + "/admin/grafana_dashboard.json"));
  boost::property_tree::ptree dashboard;
  boost::property_tree::read_json(in, dashboard);
  std::vector<std::string> queries;
  // A property tree keeps array elements as children with empty keys, hence `.second`. A panel
  // without "targets", or a target without "expr", throws and so fails the test rather than being
  // passed over.
  for (const auto& panel : dashboard.get_child("panels")) {
    for (const auto& target : panel.second.get_child("targets")) {
      std::string query = target.second.get<std::string>("expr");
      for (const auto& [variable, value] : {std::pair<std::string, std::string>{"$instance", ".+"},
                                            std::pair<std::string, std::string>{"$__rate_interval", "1m"}}) {
        // Searching from the start again ends because neither replacement contains its variable.
        // `rate(x{instance=~"$instance"}[$__rate_interval])` becomes
        // `rate(x{instance=~".+"}[1m])`.
        for (auto at = query.find(variable); at != std::string::npos; at = query.find(variable)) {
          query.replace(at, variable.size(), value);
        }
      }
      queries.push_back(query);
    }
  }
  return queries;
}

class AdminConsoleProcess : public ::testing::Test {
protected:
  // A fatal failure in SetUp() keeps the test body from running, so no server is started while
  // such an object exists.
  void SetUp() override {
    ASSERT_FALSE(base::probe_client())
        << "a KAV_SERVER_WITH_CLIENT object exists on this machine; these tests need it absent";
  }

  void start(ServerDir& dir) {
    server_ = test_support::start_server(OMBRELIN_SERVER_BINARY, dir.path(), dir.output_path());
    ASSERT_TRUE(test_support::wait_until_answers(dir.port(), start_timeout));
    ASSERT_TRUE(dir.wait_for_log("INFO: Stand-alone Mode", 5s));
  }

  std::unique_ptr<ChildProcess> server_;
};

// The steps share one server and build on each other: the counts of 1 need the player still
// connected, and the ban finds no session because the player has been kicked by then.
TEST_F(AdminConsoleProcess, AnOperatorListsKicksAndBansPlayersOfARunningRoom) {
  ServerDir dir;
  start(dir);
  const std::string socket = dir.path() + "/admin.sock";
  struct stat seen {};
  // lstat() looks at the path itself and wouldn't follow a symbolic link put there.
  ASSERT_EQ(::lstat(socket.c_str(), &seen), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so these must be clear too:
  // read and write for the owner, nothing else.
  EXPECT_EQ(seen.st_mode & 07777, 0600u);

  ombrelin::client::Client player(shared_client_key());
  player.connect("127.0.0.1", dir.port());
  ASSERT_TRUE(player.handshake(0, true, answer_timeout));
  const std::string id = std::to_string(player.user_id());

  // The tool is given the room's directory here and the socket's own path for "status" below, so
  // both ways of naming a room are covered.
  CliRun run = run_cli(dir, {"admin", dir.path(), "players"}, "players");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.rfind("ID  NAME  ADDRESS    UDP  STATE       ENCRYPTED  CONNECTED", 0), 0u) << run.output;
  // The spacing follows the column widths: "ID" is 2 wide with 2 spaces after it, so a one-digit
  // id is followed by 3. A two-digit id would leave 2 and this text wouldn't be found.
  EXPECT_NE(run.output.find(id + "   ???   127.0.0.1  0    registered  yes"), std::string::npos) << run.output;

  run = run_cli(dir, {"admin", "--json", socket, "status"}, "status");
  EXPECT_EQ(run.status, 0) << run.output;
  std::istringstream json(run.output);
  boost::property_tree::ptree status;
  boost::property_tree::read_json(json, status);
  // The tree holds JSON numbers as text, hence the comparison with strings. The value 1 also shows
  // that the tool's own connection to the console isn't counted.
  EXPECT_EQ(status.get<std::string>("connections"), "1");
  EXPECT_EQ(status.get<std::string>("accounts"), "1");
  EXPECT_EQ(status.get<std::string>("version"), "0.2.0");

  // The count makes `top` end by itself, which run_cli() waits for. Two frames are needed because
  // a rate is the difference between two readings.
  run = run_cli(dir, {"top", "--count", "2", dir.path()}, "top");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("KAV Server  0.2.0  players 1 of 20"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("\nin "), std::string::npos) << "the second frame has the rates: " << run.output;

  run = run_cli(dir, {"admin", dir.path(), "kick", id}, "kick");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "kicked user " + id + " (127.0.0.1)\n");
  EXPECT_FALSE(player.receive(answer_timeout).has_value());
  // Tells a closed connection from one that merely stayed silent until the timeout.
  EXPECT_TRUE(player.peer_closed());
  // One line names who asked: the command-line tool's process and its user.
  const std::string kicked = "INFO: Kicked user " + id + " from 127.0.0.1 at the request of uid " +
                             std::to_string(::getuid()) + " pid " + std::to_string(run.pid);
  // `run` still holds the kick at this point; the next run_cli() replaces its pid.
  EXPECT_TRUE(dir.wait_for_log(kicked, 5s)) << testing::PrintToString(dir.log_messages());
  // Waiting for the logout also makes sure the id is gone before the second kick asks for it.
  EXPECT_TRUE(dir.wait_for_log("INFO: Logout User: " + id, 5s));

  run = run_cli(dir, {"admin", dir.path(), "kick", id}, "kick-again");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "ombrelin-cli: no player with id " + id + "\n");

  // A ban keeps the address out for the rest of the run, and is lifted.
  run = run_cli(dir, {"admin", dir.path(), "ban", "127.0.0.*"}, "ban");
  EXPECT_EQ(run.output, "banned 127.0.0.*; no session matched\n");
  ombrelin::client::Client banned(shared_client_key());
  banned.connect("127.0.0.1", dir.port());
  // connect() succeeds even for a banned address: the room accepts the connection and then closes
  // it without sending anything.
  EXPECT_FALSE(banned.receive(2000ms).has_value());
  EXPECT_TRUE(banned.peer_closed());
  EXPECT_EQ(run_cli(dir, {"admin", dir.path(), "bans"}, "bans").output, "127.0.0.*\n");
  // A reload re-reads config.json, which holds no ban: the ban stays.
  server_->send_signal(SIGHUP);
  // The list of bans is read after this line has appeared, so it shows the state after the reload
  // and not before it.
  ASSERT_TRUE(dir.wait_for_log("INFO: Reload: no setting changed", 10s));
  EXPECT_EQ(run_cli(dir, {"admin", dir.path(), "bans"}, "bans-reloaded").output, "127.0.0.*\n");
  EXPECT_EQ(run_cli(dir, {"admin", dir.path(), "unban", "127.0.0.*"}, "unban").output, "unbanned 127.0.0.*\n");
  ombrelin::client::Client welcome(shared_client_key());
  welcome.connect("127.0.0.1", dir.port());
  ASSERT_TRUE(welcome.handshake(0, true, answer_timeout));

  server_->send_signal(SIGTERM);
  // An exit status of 0 means the server handled SIGTERM and ended by itself.
  EXPECT_EQ(server_->wait_exit(exit_timeout), std::optional<int>(0));
  EXPECT_NE(::lstat(socket.c_str(), &seen), 0) << "the socket is removed on a clean stop";
  run = run_cli(dir, {"admin", dir.path(), "status"}, "stopped");
  EXPECT_EQ(run.status, 1);
  // The tool was given the directory, yet the message names the socket in it, as the path it
  // tried.
  EXPECT_EQ(run.output, "ombrelin-cli: can't connect to " + socket + ": No such file or directory\n");
}

TEST_F(AdminConsoleProcess, AnEmptySettingTurnsTheConsoleOff) {
  ServerDir dir("\"admin_socket\": \"\"");
  start(dir);
  struct stat seen {};
  // The test above finds the socket right after start(), so a missing one at the same point isn't
  // just a matter of looking too early.
  EXPECT_NE(::lstat((dir.path() + "/admin.sock").c_str(), &seen), 0);
  server_->send_signal(SIGTERM);
  EXPECT_EQ(server_->wait_exit(exit_timeout), std::optional<int>(0));
}

TEST_F(AdminConsoleProcess, MetricsAreServedAndMoveWithTheRoom) {
  const std::uint16_t metrics_port = test_support::free_port();
  ServerDir dir("\"metrics_address\": \"127.0.0.1:" + std::to_string(metrics_port) + "\"");
  start(dir);
  EXPECT_TRUE(dir.wait_for_log("INFO: Metrics on http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics", 5s));
  const auto before = http_get(metrics_port, "/metrics");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(sample_value(*before, "ombrelin_connections"), 0.0);
  EXPECT_EQ(sample_value(*before, "ombrelin_build_info{version=\"0.2.0\"}"), 1.0);

  ombrelin::client::Client player(shared_client_key());
  player.connect("127.0.0.1", dir.port());
  ASSERT_TRUE(player.handshake(0, true, answer_timeout));
  // A scrape within the page interval of the one before gets the same page.
  std::optional<std::string> after;
  test_support::wait_until(
      [&] {
        after = http_get(metrics_port, "/metrics");
        return after && sample_value(*after, "ombrelin_connections") == 1.0;
      },
      5s, 50ms);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(sample_value(*after, "ombrelin_connections"), 1.0);
  EXPECT_EQ(sample_value(*after, "ombrelin_sessions{state=\"registered\"}"), 1.0);
  EXPECT_EQ(sample_value(*after, "ombrelin_handshakes_total{outcome=\"completed\"}"), 1.0);
  EXPECT_EQ(sample_value(*after, "ombrelin_signing_seconds_count"), 1.0);
  EXPECT_GT(sample_value(*after, "ombrelin_received_bytes_total{transport=\"tcp\"}").value_or(0), 256.0);
  EXPECT_GT(sample_value(*after, "process_resident_memory_bytes").value_or(0), 0.0);
  EXPECT_GT(sample_value(*after, "process_open_fds").value_or(0), 3.0);
  server_->send_signal(SIGTERM);
  EXPECT_EQ(server_->wait_exit(exit_timeout), std::optional<int>(0));
}

TEST_F(AdminConsoleProcess, PrometheusScrapesTheRoomAndAnswersQueries) {
  const std::string prometheus = "/usr/bin/prometheus";
  if (!is_executable(prometheus)) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  const std::uint16_t metrics_port = test_support::free_port();
  ServerDir dir("\"metrics_address\": \"127.0.0.1:" + std::to_string(metrics_port) + "\"");
  start(dir);

  // Picked after start(), when the room already listens on metrics_port.
  const std::uint16_t prometheus_port = test_support::free_port();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Prometheus is started to read it.
  std::ofstream(dir.path() + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                                    "scrape_configs:\n  - job_name: ombrelin\n    static_configs:\n"
                                                    "      - targets: ['127.0.0.1:"
                                                 << metrics_port << "']\n";
  ChildProcess scraper({prometheus, "--config.file=" + dir.path() + "/prometheus.yml",
                        "--storage.tsdb.path=" + dir.path() + "/prometheus-data",
                        "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port), "--log.level=warn"},
                       dir.path(), dir.path() + "/prometheus.txt");
  // Up once the room has been scraped, then the room's own figures.
  const auto query = [&](const std::string& expression) {
    // The expression goes into the URL as it is: a bare metric name may be passed directly,
    // anything with braces, quotes or spaces has to be encoded first.
    return http_get(prometheus_port, "/api/v1/query?query=" + expression);
  };
  std::optional<std::string> answer;
  const bool scraped = test_support::wait_until(
      [&] {
        // Decoded, this is up{job="ombrelin"}. Prometheus sets `up` to 1 after a successful scrape
        // and to 0 after a failed one, and has no sample before the first. So a "value" must be
        // present and its pair must end in "1", as in "value":[time,"1"].
        answer = query("up%7Bjob%3D%22ombrelin%22%7D");
        return answer && answer->find("\"value\":[") != std::string::npos &&
               answer->find("\"1\"]") != std::string::npos;
      },
      60s, 250ms);
  EXPECT_TRUE(scraped) << answer.value_or("no answer") << "\n"
                       << test_support::read_text_file(dir.path() + "/prometheus.txt");
  answer = query("ombrelin_capacity");
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("\"__name__\":\"ombrelin_capacity\""), std::string::npos) << *answer;
  EXPECT_NE(answer->find("\"20\"]"), std::string::npos) << *answer;
  answer = query("ombrelin_build_info");
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("\"version\":\"0.2.0\""), std::string::npos) << *answer;
  // Every query of the Grafana dashboard is one Prometheus runs.
  const auto queries = dashboard_queries();
  // Without this, a dashboard that yielded no queries would pass the loop below unnoticed.
  EXPECT_FALSE(queries.empty());
  for (const auto& expression : queries) {
    SCOPED_TRACE(expression);
    // An expression Prometheus can't parse is answered with an error status, which http_get()
    // turns into an empty result. Success with no matching series passes: the test is that the
    // query runs, not that it finds data.
    answer = query(url_encoded(expression));
    ASSERT_TRUE(answer.has_value()) << "Prometheus refused the query";
    EXPECT_NE(answer->find("\"status\":\"success\""), std::string::npos) << *answer;
  }
  // Prometheus labels each series with its target's host and port as `instance`. This checks that
  // the ".+" put in place of the dashboard's variable does select the room's series.
  answer = query(url_encoded("ombrelin_connections{instance=~\".+\"}"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("\"instance\":\"127.0.0.1:" + std::to_string(metrics_port) + "\""), std::string::npos)
      << *answer;
  // The scraper is stopped first, so the room isn't being scraped while it shuts down.
  EXPECT_TRUE(scraper.stop(10s).has_value());
  server_->send_signal(SIGTERM);
  EXPECT_EQ(server_->wait_exit(exit_timeout), std::optional<int>(0));
}

}  // namespace
