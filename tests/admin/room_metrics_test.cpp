// The room's metrics as a scrape reads them: every family with its type,
// samples that belong to them, values that follow the room, and a text that
// Prometheus's own checker accepts.

#include "admin/room_metrics.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "game/account_store.hpp"
#include "game/signing_times.hpp"
#include "tests/network/server_fixture.hpp"
#include "tests/support/wait.hpp"

namespace {

using network_test::Client;
using network_test::ServerFixture;
using network_test::bytes;

// One scrape read back: the type of each family and the value of each
// sample, by its name and labels as written ("name{a=\"b\"}").
struct Scrape {
  std::map<std::string, std::string> types;
  std::map<std::string, double> samples;
  std::vector<std::string> problems;

  double at(const std::string& sample) const {
    const auto found = samples.find(sample);
    return found == samples.end() ? -1 : found->second;
  }
};

// The family a sample's name belongs to: itself, or a histogram's without its suffix.
std::string family_of(const std::string& name, const std::map<std::string, std::string>& types) {
  if (types.count(name)) return name;
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s = suffix;
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      const std::string base = name.substr(0, name.size() - s.size());
      const auto found = types.find(base);
      if (found != types.end() && found->second == "histogram") return base;
    }
  }
  return "";
}

Scrape parse(const std::string& text) {
  Scrape scrape;
  std::set<std::string> helped;
  std::istringstream lines(text);
  if (text.empty() || text.back() != '\n') scrape.problems.push_back("the text does not end with a line feed");
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# HELP ", 0) == 0) {
      helped.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream fields(line.substr(7));
      std::string name;
      std::string type;
      fields >> name >> type;
      if (scrape.types.count(name)) scrape.problems.push_back("family twice: " + name);
      if (!helped.count(name)) scrape.problems.push_back("TYPE without HELP first: " + name);
      scrape.types[name] = type;
      continue;
    }
    const auto blank = line.rfind(' ');
    const std::string key = line.substr(0, blank);
    const std::string name = key.substr(0, key.find('{'));
    if (family_of(name, scrape.types).empty()) scrape.problems.push_back("sample of no family before it: " + line);
    if (scrape.samples.count(key)) scrape.problems.push_back("sample twice: " + key);
    scrape.samples[key] = std::stod(line.substr(blank + 1));
  }
  return scrape;
}

std::string promtool_path() {
  for (const char* path : {"/usr/bin/promtool", "/usr/local/bin/promtool"}) {
    struct stat seen {};
    if (::stat(path, &seen) == 0) return path;
  }
  return "";
}

// Two sessions: user 1 from 127.0.0.1, and one without a user from 127.0.0.2.
class RoomMetricsTest : public ::testing::Test {
protected:
  void SetUp() override {
    fixture_.on_each([](const network::Command& command) {
      if (command.header() == 0x20) command.sender().lock()->set_id(1);
    });
    clients_.push_back(std::make_unique<Client>(fixture_.port(), "127.0.0.1", true));
    clients_.push_back(std::make_unique<Client>(fixture_.port(), "127.0.0.2", true));
    clients_[0]->write(bytes({0x20, 0x7E}));
    ASSERT_EQ(fixture_.wait_seen(1).size(), 1u);
    accounts_.create_account("key");
    fixture_.on_loop([this] {
      metrics_ = std::make_unique<admin::RoomMetrics>(fixture_.server(), accounts_, &times_,
                                                      [this] { return loop_cpu_seconds_; });
    });
  }

  Scrape scrape() {
    std::string text;
    fixture_.on_loop([&] { text = metrics_->exposition(); });
    last_text_ = text;
    Scrape read = parse(text);
    EXPECT_EQ(read.problems, std::vector<std::string>{}) << text;
    return read;
  }

  ServerFixture fixture_{"\"capacity\": 12"};
  game::AccountStore accounts_{"account.db"};
  game::SigningTimes times_;
  double loop_cpu_seconds_ = 5.0;
  std::vector<std::unique_ptr<Client>> clients_;
  std::unique_ptr<admin::RoomMetrics> metrics_;
  std::string last_text_;
};

TEST_F(RoomMetricsTest, EveryFamilyIsThereWithItsType) {
  const std::map<std::string, std::string> expected = {
      {"ombrelin_build_info", "gauge"},
      {"ombrelin_connections", "gauge"},
      {"ombrelin_capacity", "gauge"},
      {"ombrelin_accounts", "gauge"},
      {"ombrelin_sessions", "gauge"},
      {"ombrelin_received_bytes_total", "counter"},
      {"ombrelin_sent_bytes_total", "counter"},
      {"ombrelin_queued_output_bytes", "gauge"},
      {"ombrelin_relays_total", "counter"},
      {"ombrelin_dropped_commands_total", "counter"},
      {"ombrelin_accepted_connections_total", "counter"},
      {"ombrelin_blocked_connections_total", "counter"},
      {"ombrelin_refused_connections_total", "counter"},
      {"ombrelin_gave_way_connections_total", "counter"},
      {"ombrelin_banishments_total", "counter"},
      {"ombrelin_kicked_sessions_total", "counter"},
      {"ombrelin_banned_sessions_total", "counter"},
      {"ombrelin_handshakes_total", "counter"},
      {"ombrelin_signing_seconds", "histogram"},
      {"ombrelin_loop_busy_seconds_total", "counter"},
      {"ombrelin_log_lines_lost_total", "counter"},
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  EXPECT_EQ(scrape().types, expected);
}

TEST_F(RoomMetricsTest, ValuesFollowTheRoom) {
  const Scrape first = scrape();
  struct Case {
    const char* sample;
    double value;
  };
  const Case cases[] = {
      {"ombrelin_build_info{version=\"0.2.0\"}", 1},
      {"ombrelin_connections", 2},
      {"ombrelin_capacity", 12},
      {"ombrelin_accounts", 1},
      {"ombrelin_sessions{state=\"registered\"}", 1},
      {"ombrelin_sessions{state=\"connected\"}", 1},
      {"ombrelin_sessions{state=\"login\"}", 0},
      {"ombrelin_received_bytes_total{transport=\"tcp\"}", 2},
      {"ombrelin_sent_bytes_total{transport=\"tcp\"}", 4},
      {"ombrelin_accepted_connections_total", 2},
      {"ombrelin_banishments_total", 0},
      {"ombrelin_loop_busy_seconds_total", 0},
      {"ombrelin_log_lines_lost_total", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    EXPECT_EQ(first.at(c.sample), c.value);
  }
  EXPECT_GT(first.at("process_resident_memory_bytes"), 0);

  // Traffic: a move relayed to the other, a flood that banishes, a datagram.
  fixture_.on_loop([&] { fixture_.server().broadcast_except(network::Command(0x06, "mv"), 1, -1, true); });
  EXPECT_EQ(clients_[1]->read_frame(), bytes({0x06, 'm', 'v', 0x7E}));
  clients_[1]->write(std::string(150, '\x7E'));
  EXPECT_TRUE(clients_[1]->closed_by_peer());
  loop_cpu_seconds_ = 7.5;
  Scrape after;
  for (int attempt = 0; attempt < 100; ++attempt) {
    after = scrape();
    if (after.at("ombrelin_connections") == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(after.at("ombrelin_connections"), 1);
  EXPECT_EQ(after.at("ombrelin_banishments_total"), 1);
  EXPECT_EQ(after.at("ombrelin_relays_total{kind=\"move\"}"), 1);
  EXPECT_EQ(after.at("ombrelin_relays_total{kind=\"message\"}"), 0);
  EXPECT_GE(after.at("ombrelin_received_bytes_total{transport=\"tcp\"}"), 2 + 101);
  EXPECT_EQ(after.at("ombrelin_sent_bytes_total{transport=\"tcp\"}"), 4 + 4);
  EXPECT_EQ(after.at("ombrelin_loop_busy_seconds_total"), 2.5);
}

TEST_F(RoomMetricsTest, SigningTimesAreACumulativeHistogram) {
  using std::chrono::microseconds;
  for (const auto elapsed : {microseconds(300), microseconds(1500), microseconds(1500), microseconds(4000),
                             microseconds(2'000'000)}) {
    times_.record(elapsed);
  }
  const Scrape read = scrape();
  struct Case {
    const char* le;
    double count;
  };
  const Case cases[] = {{"0.0005", 1}, {"0.001", 1}, {"0.002", 3}, {"0.005", 4}, {"1", 4}, {"+Inf", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.le);
    EXPECT_EQ(read.at(std::string("ombrelin_signing_seconds_bucket{le=\"") + c.le + "\"}"), c.count);
  }
  EXPECT_EQ(read.at("ombrelin_signing_seconds_count"), 5);
  EXPECT_NEAR(read.at("ombrelin_signing_seconds_sum"), 2.0073, 1e-9);
}

TEST_F(RoomMetricsTest, PromtoolAcceptsTheText) {
  const std::string promtool = promtool_path();
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  times_.record(std::chrono::milliseconds(3));
  scrape();
  test_support::TempDir dir;
  const std::string input = dir.path() + "/metrics.txt";
  const std::string output = dir.path() + "/promtool.txt";
  std::ofstream(input) << last_text_;
  const std::string command = promtool + " check metrics < " + input + " > " + output + " 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test_support::read_text_file(output);
  EXPECT_EQ(test_support::read_text_file(output), "") << "no lint findings";
}

}  // namespace
