// How long generating the server's 3072-bit signing key takes, and, for
// comparison, building a session's cryptography (which generates no key).

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/server_key.hpp"
#include "crypto/session_crypto.hpp"

namespace {

void BM_ServerKeyGeneration(benchmark::State& state) {
  for (auto _ : state) {
    crypto::ServerKey key;
    benchmark::DoNotOptimize(&key);
  }
}
// Key generation time varies widely with how soon primes are found, so report
// the spread over single runs rather than one mean.
BENCHMARK(BM_ServerKeyGeneration)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(10)
    ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

void BM_SessionCryptoConstruction(benchmark::State& state) {
  for (auto _ : state) {
    crypto::SessionCrypto session;
    benchmark::DoNotOptimize(&session);
  }
}
BENCHMARK(BM_SessionCryptoConstruction)->Unit(benchmark::kMicrosecond);

void BM_SealSessionKeyUnderPlaceholder(benchmark::State& state) {
  crypto::SessionCrypto session;
  session.seal_session_key();  // the one-off placeholder generation stays out of the timing
  for (auto _ : state) benchmark::DoNotOptimize(session.seal_session_key());
}
BENCHMARK(BM_SealSessionKeyUnderPlaceholder)->Unit(benchmark::kMicrosecond);

void BM_Sign(benchmark::State& state) {
  const crypto::ServerKey key;
  const std::string message(384, '\x42');
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(message));
}
BENCHMARK(BM_Sign)->Unit(benchmark::kMillisecond);

void BM_CfbStream(benchmark::State& state) {
  crypto::CfbStream stream(crypto::CfbStream::Direction::encrypt, std::string(16, 'k'), std::string(16, 'i'));
  std::string frame(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    stream.process(&frame[0], frame.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CfbStream)->Arg(64)->Arg(1500);

}  // namespace

BENCHMARK_MAIN();
