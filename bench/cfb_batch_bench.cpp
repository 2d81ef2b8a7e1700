// What encrypting one relay costs per recipient: each recipient's stream
// alone (OpenSSL's CFB, one block waiting on the one before), the same
// streams side by side in a CfbBatch (the multi-buffer library), and the
// library's CBC jobs alone, without the CFB bookkeeping around them.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/cfb_batch.hpp"
#include "crypto/cfb_stream.hpp"
#include "crypto/multi_buffer_aes.hpp"

namespace {

using crypto::CfbStream;

std::string key_for(int i) {
  std::string key(16, '\0');
  for (int b = 0; b < 16; ++b) key[static_cast<std::size_t>(b)] = static_cast<char>(i * 17 + b);
  return key;
}
const std::string bench_iv = "fedcba9876543210";

std::vector<std::unique_ptr<CfbStream>> make_streams(int count, CfbStream::Engine engine) {
  std::vector<std::unique_ptr<CfbStream>> streams;
  for (int i = 0; i < count; ++i) {
    streams.push_back(std::make_unique<CfbStream>(CfbStream::Direction::encrypt, key_for(i), bench_iv, engine));
  }
  return streams;
}

// Arguments: recipients, relay bytes, and 1 for the multi-buffer engine's
// streams (a block at a time) instead of OpenSSL's.
void BM_EachStreamAlone(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  const bool multi_buffer = state.range(2) != 0;
  if (multi_buffer && !crypto::MultiBufferAes::available()) {
    state.SkipWithError(crypto::MultiBufferAes::description().c_str());
    return;
  }
  auto streams = make_streams(count, multi_buffer ? CfbStream::Engine::multi_buffer : CfbStream::Engine::openssl);
  std::vector<std::string> buffers(static_cast<std::size_t>(count), std::string(size, 'x'));
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) streams[i]->process(&buffers[i][0], size);
    benchmark::DoNotOptimize(buffers.data());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_EachStreamAlone)
    ->ArgsProduct({{1}, {144}, {0, 1}})
    ->Args({16, 144, 0})
    ->Args({100, 144, 0})
    ->ArgsProduct({{100}, {24}, {0, 1}})
    ->Args({16, 4096, 0});

void BM_StreamsSideBySide(benchmark::State& state) {
  if (!crypto::MultiBufferAes::available()) {
    state.SkipWithError(crypto::MultiBufferAes::description().c_str());
    return;
  }
  const int count = static_cast<int>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  auto streams = make_streams(count, CfbStream::Engine::multi_buffer);
  std::vector<std::string> buffers(static_cast<std::size_t>(count), std::string(size, 'x'));
  crypto::CfbBatch batch;
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) batch.add(*streams[i], &buffers[i][0], size);
    batch.run();
    benchmark::DoNotOptimize(buffers.data());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_StreamsSideBySide)->Args({1, 144})->Args({16, 144})->Args({100, 144})->Args({100, 24})->Args({16, 4096});

// The library's part alone: one CBC job per stream, as CfbBatch submits them.
void BM_LibraryJobsOnly(benchmark::State& state) {
  if (!crypto::MultiBufferAes::available()) {
    state.SkipWithError(crypto::MultiBufferAes::description().c_str());
    return;
  }
  const int count = static_cast<int>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  std::vector<crypto::MultiBufferAes::KeySchedule> keys(static_cast<std::size_t>(count));
  std::vector<std::string> buffers(static_cast<std::size_t>(count), std::string(size, 'x'));
  std::vector<crypto::MultiBufferAes::Job> jobs;
  for (int i = 0; i < count; ++i) {
    const std::string key = key_for(i);
    crypto::MultiBufferAes::expand_key(reinterpret_cast<const unsigned char*>(key.data()), keys[i]);
    jobs.push_back({&keys[i], reinterpret_cast<unsigned char*>(&buffers[i][0]), size});
  }
  for (auto _ : state) {
    crypto::MultiBufferAes::cbc_encrypt(jobs.data(), jobs.size());
    benchmark::DoNotOptimize(buffers.data());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_LibraryJobsOnly)->Args({1, 144})->Args({16, 144})->Args({100, 144})->Args({100, 32})->Args({16, 4096});

}  // namespace

BENCHMARK_MAIN();
