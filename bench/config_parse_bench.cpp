// Reading config.json: one Config from a file of N members, most of them no
// setting, as --check and a reload read it. The time per member should not
// grow with N. And one Config from a file that sets every setting, the
// common case, where the time is the settings' own reading.
#include <cstdio>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "base/config.hpp"

namespace {

std::string file_of_members(std::int64_t members) {
  std::string text = "{";
  char name[24];
  for (std::int64_t i = 0; i < members; ++i) {
    std::snprintf(name, sizeof name, "\"%llx\":0,", static_cast<unsigned long long>(i));
    text += name;
  }
  return text + "\"capacity\": 7}";
}

// Reads `text` as a config.json file once per iteration; `read_whole` says
// whether a Config got the last setting the file sets.
void time_reading(benchmark::State& state, const std::string& text, bool (*read_whole)(const base::Config&)) {
  const auto path = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("config-%%%%%%%%.json");
  std::ofstream(path.string(), std::ios::binary) << text;
  for (auto _ : state) {
    const base::Config config("{}", path.string(), base::Config::Report::keep);
    if (!read_whole(config)) {
      state.SkipWithError("the last setting of the file was not read");
      break;
    }
  }
  boost::filesystem::remove(path);
}

void BM_ConfigOfManyMembers(benchmark::State& state) {
  time_reading(state, file_of_members(state.range(0)), [](const base::Config& config) { return config.capacity() == 7; });
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConfigOfManyMembers)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ConfigOfEverySetting(benchmark::State& state) {
  time_reading(state,
               R"({"port": 4100, "server_name": "Lobby", "stage": "stage:Ostrevin", "capacity": 7,
                   "login_start_seconds": 3, "full_room_connections_per_second": 2, "receive_limit_1": 11,
                   "receive_limit_2": 22, "blocking_address_patterns": ["10.0.*", "192.168.1.1"],
                   "admin_socket": "admin.sock", "metrics_address": "127.0.0.1:9390",
                   "dead_peer_timeout_seconds": 45, "keepalive_seconds": 20})",
               [](const base::Config& config) { return config.keepalive_seconds() == 20; });
}
BENCHMARK(BM_ConfigOfEverySetting)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
