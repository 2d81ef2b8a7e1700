// Per-recipient cost of relaying one command: the payload is encoded once,
// then encrypted and stuffed for each recipient; and the output queue's part
// of a session's send path, up to the framed write (no socket, no loop).
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/cfb_stream.hpp"
#include "network/frame.hpp"
#include "network/output_queue.hpp"

namespace {

constexpr int recipients = 16;
const char bench_key[] = "0123456789abcdef";
const char bench_iv[] = "fedcba9876543210";

// A movement relay (20 bytes) or a chat relay (150 bytes) of plausible content.
std::string relay_body(std::size_t bytes) {
  std::string body;
  if (bytes < 100) {
    for (std::size_t i = 0; i < bytes; ++i) body.push_back(static_cast<char>(i * 37 + 11));
    return body;
  }
  body = "{\"from\":12,\"time\":\"2024-01-01T00:00:00\",\"text\":\"";
  while (body.size() + 2 < bytes) body += "hello ";
  body.resize(bytes - 2);
  return body + "\"}";
}

void BM_EncodeOnceThenEncryptAndStuffPerRecipient(benchmark::State& state) {
  const std::string body = relay_body(static_cast<std::size_t>(state.range(0)));
  std::vector<std::unique_ptr<crypto::CfbStream>> encryptors;
  std::vector<std::string> outputs(recipients);
  for (int i = 0; i < recipients; ++i) {
    encryptors.push_back(std::make_unique<crypto::CfbStream>(crypto::CfbStream::Direction::encrypt, bench_key, bench_iv));
  }
  for (auto _ : state) {
    const std::string payload = network::encode_payload(21, body);
    for (int i = 0; i < recipients; ++i) {
      outputs[i].clear();
      network::append_frame(outputs[i], payload, encryptors[i].get());
    }
    benchmark::DoNotOptimize(outputs.data());
  }
  state.SetItemsProcessed(state.iterations() * recipients);
}
BENCHMARK(BM_EncodeOnceThenEncryptAndStuffPerRecipient)->Arg(20)->Arg(150);

// Queues each payload for every recipient as a session's send does, and
// every 64 commands frames (encrypts and stuffs) each recipient's queue as a
// write does and discards the result, so that the bound is never reached.
void BM_SendPayloadIntoPendingOutput(benchmark::State& state) {
  const std::string body = relay_body(static_cast<std::size_t>(state.range(0)));
  std::vector<network::OutputQueue> queues(recipients);
  std::vector<std::unique_ptr<crypto::CfbStream>> encryptors;
  for (int i = 0; i < recipients; ++i) {
    encryptors.push_back(std::make_unique<crypto::CfbStream>(crypto::CfbStream::Direction::encrypt, bench_key, bench_iv));
  }
  int round = 0;
  for (auto _ : state) {
    // As a broadcast does: encode once per command.
    const std::string payload = network::encode_payload(21, body);
    for (auto& queue : queues) benchmark::DoNotOptimize(queue.push(payload, true));
    if (++round == 64) {
      round = 0;
      for (int i = 0; i < recipients; ++i) {
        benchmark::DoNotOptimize(queues[i].frame_into_write(*encryptors[i]));
        queues[i].end_write();
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * recipients);
}
BENCHMARK(BM_SendPayloadIntoPendingOutput)->Arg(20)->Arg(150);

}  // namespace

BENCHMARK_MAIN();
