// Per-recipient cost of relaying one command: the payload is encoded once,
// then encrypted and stuffed for each recipient; and the whole send path of a
// session on the loop thread, up to its framed output (no socket write).
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "crypto/cfb_stream.hpp"
#include "network/frame.hpp"
#include "network/session.hpp"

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

// A session whose queued output the benchmark frames (encrypts and stuffs, as
// a write does) and then discards, so that the write queue bound is never
// reached and no socket is needed.
class BenchSession : public network::Session {
public:
  using network::Session::Session;
  void start() override {}
  void discard_output() {
    frame_queued();
    writing_.clear();
    writing_queued_bytes_ = 0;
  }
};

void BM_SendPayloadIntoPendingOutput(benchmark::State& state) {
  const std::string body = relay_body(static_cast<std::size_t>(state.range(0)));
  boost::asio::io_context io_context;
  std::vector<std::shared_ptr<BenchSession>> sessions;
  for (int i = 0; i < recipients; ++i) {
    sessions.push_back(std::make_shared<BenchSession>(io_context));
    sessions.back()->enable_outgoing_encryption();
  }
  // send_payload queues at once only on the loop thread, so the measured loop runs inside it.
  boost::asio::post(io_context, [&] {
    int round = 0;
    for (auto _ : state) {
      // As a broadcast does: encode and read the clock once per command.
      const std::string payload = network::encode_payload(21, body);
      const std::int64_t now = network::steady_seconds();
      for (auto& session : sessions) session->send_payload(payload, now);
      if (++round == 64) {
        round = 0;
        for (auto& session : sessions) session->discard_output();
      }
    }
    io_context.stop();
  });
  io_context.run();
  state.SetItemsProcessed(state.iterations() * recipients);
}
BENCHMARK(BM_SendPayloadIntoPendingOutput)->Arg(20)->Arg(150);

}  // namespace

BENCHMARK_MAIN();
