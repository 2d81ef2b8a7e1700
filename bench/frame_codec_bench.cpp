// Frame codec throughput on the network thread's hot path: one encoding per
// command, one finished frame per recipient, one decode per received frame.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/cfb_stream.hpp"
#include "network/frame.hpp"

namespace {

// Times building a frame, plain or encrypted, and taking one apart again. The decoding benchmarks
// make their input with the same network functions that the first one measures, and stop with an
// error if a frame doesn't decode. Throughput counts the bytes of the JSON body, not those of the
// finished frame.
const char bench_key[] = "0123456789abcdef";
const char bench_iv[] = "fedcba9876543210";

// Returns exactly the requested number of bytes, which must be at least 2. For 99, the text grows
// to 99 bytes, is cut to 97 and gets the two closing characters.
std::string chat_body(std::size_t bytes) {
  std::string body = "{\"private\":[1,2,3],\"text\":\"";
  while (body.size() + 2 < bytes) {
    body += "hello ";
  }
  body.resize(bytes - 2);
  return body + "\"}";
}

void BM_EncodeAndFinishFrame(benchmark::State& state) {
  const std::string body = chat_body(static_cast<std::size_t>(state.range(0)));
  crypto::CfbStream encryptor(crypto::CfbStream::Direction::encrypt, bench_key, bench_iv);
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so later iterations don't time its growth.
    out.clear();
    const std::string payload = network::encode_payload(20, body);
    network::append_frame(out, payload, state.range(1) != 0 ? &encryptor : nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Runs each size twice, with 0 for a plain frame and 1 for an encrypted one.
BENCHMARK(BM_EncodeAndFinishFrame)->ArgsProduct({{20, 99, 300, 4000}, {0, 1}});

void BM_UnstuffAndDecode(benchmark::State& state) {
  const std::string body = chat_body(static_cast<std::size_t>(state.range(0)));
  std::string frame;
  network::append_frame(frame, network::encode_payload(20, body), nullptr);
  frame.pop_back();
  for (auto _ : state) {
    auto decoded = network::decode_payload(network::unstuff(frame), nullptr);
    if (!decoded) {
      state.SkipWithError("frame did not decode");
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_UnstuffAndDecode)->Arg(20)->Arg(99)->Arg(300)->Arg(4000);

// A cipher stream cannot be rewound, so the encrypted case decodes a fresh
// frame each time, re-encrypted outside the timed part in batches.
void BM_DecryptAndDecode(benchmark::State& state) {
  const std::string body = chat_body(static_cast<std::size_t>(state.range(0)));
  const std::string payload = network::encode_payload(20, body);
  crypto::CfbStream encryptor(crypto::CfbStream::Direction::encrypt, bench_key, bench_iv);
  // Starts from the same key and IV as the encryptor, so it must see every frame once and in the
  // order of encryption.
  crypto::CfbStream decryptor(crypto::CfbStream::Direction::decrypt, bench_key, bench_iv);
  constexpr int batch_frames = 1000;
  std::vector<std::string> frames(batch_frames);
  // Starting at the end of the batch makes the first iteration fill it. Iteration 1001 is the next
  // to refill.
  int next = batch_frames;
  for (auto _ : state) {
    if (next == batch_frames) {
      state.PauseTiming();
      for (std::string& frame : frames) {
        frame.clear();
        network::append_frame(frame, payload, &encryptor);
        frame.pop_back();
      }
      next = 0;
      state.ResumeTiming();
    }
    auto decoded = network::decode_payload(network::unstuff(frames[next++]), &decryptor);
    if (!decoded) {
      state.SkipWithError("frame did not decode");
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DecryptAndDecode)->Arg(20)->Arg(99)->Arg(300)->Arg(4000);

}  // namespace

BENCHMARK_MAIN();
