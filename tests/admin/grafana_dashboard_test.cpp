// The Grafana dashboard shipped beside the metrics: a dashboard Grafana can
// import, whose every query names only metrics a room serves.

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "admin/room_metrics.hpp"
#include "game/account_store.hpp"
#include "game/signing_times.hpp"
#include "tests/network/server_fixture.hpp"
#include "tests/support/wait.hpp"

namespace {

namespace pt = boost::property_tree;

const std::string dashboard_path = std::string(OMBRELIN_SOURCE_DIR) + "/admin/grafana_dashboard.json";

// The names a room's exposition has samples of (histograms with their suffixes).
std::set<std::string> served_names() {
  network_test::ServerFixture fixture;
  game::AccountStore accounts("account.db");
  game::SigningTimes times;
  std::string text;
  fixture.on_loop([&] { text = admin::RoomMetrics(fixture.server(), accounts, &times).exposition(); });
  std::set<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    names.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

TEST(GrafanaDashboard, EveryQueryNamesMetricsARoomServes) {
  const std::string text = test_support::read_text_file(dashboard_path);
  ASSERT_FALSE(text.empty()) << dashboard_path;
  pt::ptree dashboard;
  std::istringstream in(text);
  ASSERT_NO_THROW(pt::read_json(in, dashboard));
  EXPECT_EQ(dashboard.get<std::string>("uid"), "ombrelin-rooms");
  EXPECT_FALSE(dashboard.get<std::string>("title").empty());

  const std::set<std::string> served = served_names();
  const std::regex metric_name(R"(\b(ombrelin|process)_[a-z_]+)");
  std::set<std::string> used;
  std::set<std::string> titles;
  int queries = 0;
  for (const auto& panel : dashboard.get_child("panels")) {
    const std::string title = panel.second.get<std::string>("title");
    SCOPED_TRACE(title);
    EXPECT_TRUE(titles.insert(title).second) << "two panels of one title";
    const auto targets = panel.second.get_child_optional("targets");
    ASSERT_TRUE(targets && !targets->empty());
    for (const auto& target : *targets) {
      const std::string expression = target.second.get<std::string>("expr");
      ++queries;
      EXPECT_NE(expression.find("instance=~\"$instance\""), std::string::npos) << expression;
      for (std::sregex_iterator it(expression.begin(), expression.end(), metric_name), end; it != end; ++it) {
        used.insert(it->str());
        EXPECT_EQ(served.count(it->str()), 1u) << it->str() << " in " << expression;
      }
    }
  }
  EXPECT_GT(queries, 0);
  // The figures an operator looks at first are all on it.
  for (const char* name : {"ombrelin_connections", "ombrelin_sessions", "ombrelin_received_bytes_total",
                           "ombrelin_relays_total", "ombrelin_dropped_commands_total", "ombrelin_banishments_total",
                           "ombrelin_signing_seconds_bucket", "ombrelin_loop_busy_seconds_total",
                           "process_resident_memory_bytes"}) {
    EXPECT_EQ(used.count(name), 1u) << name;
  }
}

}  // namespace
