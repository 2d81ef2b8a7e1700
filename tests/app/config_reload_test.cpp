#include "app/config_reload.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/net.hpp"

namespace {

// Googletest builds a new fixture for each test, but the cases looped over inside one test share
// its directory and its log.
class ConfigReload : public ::testing::Test {
protected:
  // A configuration read from `text` as a file, its lines not kept in the capture.
  base::Config config_of(const std::string& text) {
    // One path serves every call, so a second call overwrites the file behind the first Config.
    // That works because a Config has read its file by the time its constructor returns.
    const std::string path = temp_.path() + "/config.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    base::Config config("{}", path, base::Config::Report::keep);
    return config;
  }

  test_support::TempDir temp_;
  test_support::LogCapture log_;
};

TEST_F(ConfigReload, AppliesEverySettingButThePortWithOneLine) {
  struct Case {
    const char* name;
    std::string reread;
    std::vector<std::string> lines;
  };
  const std::string running_text = R"({"port": 4000, "capacity": 20, "blocking_address_patterns": ["10.*"]})";
  const Case cases[] = {
      {"the same file", running_text, {"INFO: Reload: no setting changed"}},
      {"capacity, limits and names",
       R"({"port": 4000, "capacity": 32, "receive_limit_1": 20000, "receive_limit_2": 50000,
           "server_name": "Room Two", "stage": "stage:Other", "blocking_address_patterns": ["10.*"]})",
       {R"(INFO: Reload: server_name "KAV Server" -> "Room Two"; stage "stage:Ostrevin" -> "stage:Other"; )"
        "capacity 20 -> 32; receive_limit_1 60 -> 20000; receive_limit_2 100 -> 50000"}},
      {"full-room bounds",
       R"({"port": 4000, "login_start_seconds": 4, "full_room_connections_per_second": 2,
           "blocking_address_patterns": ["10.*"]})",
       {"INFO: Reload: login_start_seconds 10 -> 4; full_room_connections_per_second 10 -> 2"}},
      {"dead-peer timeout and keep-alive",
       R"({"port": 4000, "dead_peer_timeout_seconds": 90, "keepalive_seconds": 0,
           "blocking_address_patterns": ["10.*"]})",
       {"INFO: Reload: dead_peer_timeout_seconds 30 -> 90; keepalive_seconds 30 -> 0"}},
      {"patterns emptied", R"({"port": 4000})", {R"(INFO: Reload: blocking_address_patterns ["10.*"] -> [])"}},
      {"a new port needs a restart", R"({"port": 4001, "capacity": 20, "blocking_address_patterns": ["10.*"]})",
       {"INFO: Reload: port 4001 needs a restart; still listening on 4000", "INFO: Reload: no setting changed"}},
      {"the console's socket and the metrics' address need a restart",
       R"({"port": 4000, "admin_socket": "", "metrics_address": "127.0.0.1:9390",
           "blocking_address_patterns": ["10.*"]})",
       {R"(INFO: Reload: admin_socket "" needs a restart; still at "admin.sock")",
        R"(INFO: Reload: metrics_address "127.0.0.1:9390" needs a restart; still at "")",
        "INFO: Reload: no setting changed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Config running = config_of(running_text);
    const base::Config reread = config_of(c.reread);
    log_.clear();
    const std::optional<base::Config> next = app::reloaded_config(running, reread);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(c.lines, log_.messages());
    EXPECT_EQ(4000, next->port());
    EXPECT_EQ(reread.capacity(), next->capacity());
    EXPECT_EQ(reread.stage(), next->stage());
    EXPECT_EQ(reread.blocking_address_patterns(), next->blocking_address_patterns());
    EXPECT_EQ(running.admin_socket(), next->admin_socket());
    EXPECT_EQ(running.metrics_address(), next->metrics_address());
    EXPECT_EQ(reread.dead_peer_timeout_seconds(), next->dead_peer_timeout_seconds());
    EXPECT_EQ(reread.keepalive_seconds(), next->keepalive_seconds());
  }
}

TEST_F(ConfigReload, AFileWithAnyProblemChangesNothing) {
  // A typo must not quietly put a running server back on a default.
  const char* const rereads[] = {
      "",                                          // empty: not JSON
      R"({"capacity": 32, "receive_limit_1": 1,)",  // broken
      R"({"capacity": "32x"})",                    // a value that does not convert
      R"({"capacity": 32, "port": 0})",            // out of range
      R"([{"capacity": 32}])",                     // not an object
  };
  const base::Config running = config_of(R"({"port": 4000})");
  for (const char* text : rereads) {
    SCOPED_TRACE(text);
    // The details of what is wrong stay inside this object, so the log below holds the one line of
    // the reload alone.
    const base::Config reread = config_of(text);
    log_.clear();
    EXPECT_FALSE(app::reloaded_config(running, reread).has_value());
    EXPECT_EQ(std::vector<std::string>{"ERROR: Reload: config.json not applied; every setting stays as it was"},
              log_.messages());
  }
}

// The comparison has to go by the values, not by their shortened text, or these changes would be
// reported as none.
TEST_F(ConfigReload, ValuesThatDifferPastWhatIsShownStillCountAsChanged) {
  // Forty patterns, of which a setting line shows sixteen; only the last differs.
  const auto patterns_ending_in = [](const std::string& last) {
    std::string text = R"({"blocking_address_patterns": [)";
    // Gives p0 to p38, which are 39 patterns; the one passed in becomes the fortieth.
    for (int i = 0; i < 39; ++i) text += "\"p" + std::to_string(i) + "\", ";
    return text + "\"" + last + "\"]}";
  };
  const base::Config before = config_of(patterns_ending_in("p39"));
  const base::Config after = config_of(patterns_ending_in("q39"));
  EXPECT_EQ(std::vector<std::string>{"blocking_address_patterns changed beyond what is shown"},
            app::setting_changes(before, after));

  // The same for a name that differs only after the bytes a line shows.
  const std::string long_name(200, 'n');
  // Both names are 201 bytes long and differ in the last byte only. Printed as "old -> new" the
  // two sides would look alike, so the line says that instead.
  EXPECT_EQ(std::vector<std::string>{"server_name changed beyond what is shown"},
            app::setting_changes(config_of(R"({"server_name": ")" + long_name + "a\"}"),
                                 config_of(R"({"server_name": ")" + long_name + "b\"}")));
}

}  // namespace
