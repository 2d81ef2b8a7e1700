// Every setting of the table reaches everything that handles settings one by
// one: the file's reading, the settings lines, the state an upgrade carries
// and the reload's line of changes. Each setting is given a value other than
// its default through the table, so that a consumer that misses or mixes up
// one setting shows it by name.
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "app/config_reload.hpp"
#include "base/config.hpp"
#include "base/settings_table.hpp"
#include "upgrade/upgrade_state.hpp"

namespace {

using base::Setting;
using base::settings_table;

// A value other than the default, as the JSON text of config.json: a number
// one off the default within the range, a text and a list that need escaping.
std::string other_value_json(const Setting& setting) {
  const base::Config defaults("{}", "", base::Config::Report::keep);
  std::string json;
  defaults.visit(setting, [&](const auto& value) {
    using Value = std::decay_t<decltype(value)>;
    if constexpr (std::is_integral_v<Value>) {
      const long long other = value < setting.max ? value + 1LL : value - 1LL;
      json = std::to_string(other);
    } else if constexpr (std::is_same_v<Value, std::string>) {
      json = std::string("\"set ") + setting.name + " \\\"q\\\" \\\\ \\t \\u00e9\"";
    } else {
      json = std::string("[\"1.2.3.*\", \"") + setting.name + " \\\"q\\\"\"]";
    }
  });
  return json;
}

std::string every_setting_json() {
  std::string json = "{";
  for (const Setting& setting : settings_table) {
    json += (json.size() > 1 ? ", \"" : "\"") + std::string(setting.name) + "\": " + other_value_json(setting);
  }
  return json + "}";
}

TEST(SettingsTable, EverySettingReachesEveryConsumer) {
  const base::Config defaults("{}", "", base::Config::Report::keep);
  const base::Config filled(every_setting_json(), "", base::Config::Report::keep);
  // No file is read: the one problem is its absence.
  EXPECT_EQ(filled.problems(), defaults.problems());
  EXPECT_TRUE(filled.notes().empty()) << filled.notes().front();

  const auto default_texts = defaults.settings_text();
  const auto filled_texts = filled.settings_text();
  ASSERT_EQ(filled_texts.size(), settings_table.size());
  const base::Config carried = upgrade::read_config(upgrade::encode_config(filled));
  EXPECT_EQ(carried.problems(), defaults.problems());
  EXPECT_EQ(upgrade::encode_config(carried), upgrade::encode_config(filled));
  const auto changes = app::setting_changes(defaults, filled);
  EXPECT_EQ(changes.size(), settings_table.size());
  const auto change_of = [&](const Setting& setting) {
    const std::string head = std::string(setting.name) + " ";
    for (const auto& change : changes) {
      if (change.compare(0, head.size(), head) == 0) return change;
    }
    return std::string("no change named");
  };
  for (std::size_t i = 0; i < settings_table.size(); ++i) {
    const Setting& setting = settings_table[i];
    SCOPED_TRACE(setting.name);
    // Read from the file, not left at its default.
    EXPECT_FALSE(filled.same_value(setting, defaults));
    // Shown under its own name, with its own value.
    EXPECT_EQ(filled_texts[i].name, setting.name);
    EXPECT_NE(filled_texts[i].value, default_texts[i].value);
    // Carried across an upgrade whole.
    EXPECT_TRUE(carried.same_value(setting, filled));
    // Named in the reload's line.
    EXPECT_EQ(change_of(setting), std::string(setting.name) + " " + default_texts[i].value + " -> " + filled_texts[i].value);
  }
}

// The settings an upgrade carries are read by the image it hands the room
// to, which may be older: the text stays as it always was.
TEST(SettingsTable, TheUpgradesSettingsTextKeepsItsForm) {
  const base::Config config(
      R"({"port": 4100, "server_name": "quote \" back \\ slash", "stage": "st", "capacity": 7,
          "login_start_seconds": 3, "full_room_connections_per_second": -2, "receive_limit_1": 11,
          "receive_limit_2": 22, "blocking_address_patterns": ["10.0.*", "192.168.1.1"],
          "admin_socket": "", "metrics_address": "127.0.0.1:9390", "dead_peer_timeout_seconds": 45,
          "keepalive_seconds": 0})",
      "", base::Config::Report::keep);
  EXPECT_EQ(upgrade::encode_config(config),
            R"({"port":4100,"server_name":"quote \" back \\ slash","stage":"st","capacity":7,)"
            R"("login_start_seconds":3,"full_room_connections_per_second":-2,"receive_limit_1":11,)"
            R"("receive_limit_2":22,"blocking_address_patterns":["10.0.*","192.168.1.1"],"admin_socket":"",)"
            R"("metrics_address":"127.0.0.1:9390","dead_peer_timeout_seconds":45,"keepalive_seconds":0})");
  const base::Config none("{}", "", base::Config::Report::keep);
  EXPECT_NE(upgrade::encode_config(none).find(R"("blocking_address_patterns":[],)"), std::string::npos);
}

}  // namespace
