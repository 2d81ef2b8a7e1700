// Reading config.json: one Config from a file of N members, most of them no
// setting, as --check and a reload read it. The time per member should not
// grow with N.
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

void BM_ConfigOfManyMembers(benchmark::State& state) {
  const auto path = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("config-%%%%%%%%.json");
  std::ofstream(path.string(), std::ios::binary) << file_of_members(state.range(0));
  for (auto _ : state) {
    const base::Config config("{}", path.string(), base::Config::Report::keep);
    if (config.capacity() != 7) {
      state.SkipWithError("the setting after the members was not read");
      break;
    }
  }
  boost::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConfigOfManyMembers)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
