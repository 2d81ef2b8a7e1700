// A room's whole move over the hand-over channel on 127.0.0.1 with a
// pre-shared key: TLS 1.3 handshake, hello and answer, the state, the
// confirmation and the go, for states of 1, 16 and 64 MiB. The standby runs
// on a thread of its own; the sender on this one, beside a 1 ms ticker whose
// worst lateness before the pause is the longest the channel held the
// room's loop ("loop_stall_us").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "move/handover_sender.hpp"
#include "move/handover_standby.hpp"
#include "move/handover_tls.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

move::HandoverCredentials psk_file(const std::string& path) {
  std::ofstream(path) << "identity bench\nkey 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
  move::HandoverCredentials credentials;
  credentials.psk_file = path;
  return credentials;
}

void BM_HandOver(benchmark::State& bench) {
  const auto dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("handover-%%%%-%%%%");
  boost::filesystem::create_directories(dir);
  const auto credentials = psk_file((dir / "key.psk").string());
  auto sender_tls = std::make_shared<move::HandoverTls>(move::HandoverTls::Role::sender, credentials);
  auto standby_tls = std::make_shared<move::HandoverTls>(move::HandoverTls::Role::standby, credentials);
  const std::string state(static_cast<std::size_t>(bench.range(0)) * 1024 * 1024, 's');
  move::HandoverTimeouts timeouts;
  double worst_stall_us = 0;

  for (auto _ : bench) {
    boost::asio::io_context standby_io;
    move::HandoverStandby::Hooks hooks;
    hooks.readable_formats = {1};
    hooks.restore = [](const move::HandoverStandby::Incoming&, std::function<void(const std::string&)> done) {
      done(std::string());
    };
    hooks.serve = [] {};
    hooks.discard = [](const std::string&) {};
    auto standby = move::HandoverStandby::listen(
        standby_io, standby_tls, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), timeouts, hooks);
    auto work = boost::asio::make_work_guard(standby_io);
    std::thread standby_thread([&] { standby_io.run(); });

    boost::asio::io_context io;
    std::optional<move::HandoverSender::Result> result;
    bool paused = false;
    auto last = std::chrono::steady_clock::now();
    boost::asio::steady_timer ticker(io);
    std::function<void()> tick = [&] {
      ticker.expires_after(1ms);
      ticker.async_wait([&](const boost::system::error_code& error) {
        if (error || paused) return;
        const auto now = std::chrono::steady_clock::now();
        worst_stall_us = std::max(worst_stall_us, std::chrono::duration<double, std::micro>(now - last).count() - 1000);
        last = now;
        tick();
      });
    };
    tick();
    move::HandoverSender::Hooks sender_hooks;
    sender_hooks.pause_and_write_state = [&](std::uint32_t) -> std::optional<std::string> {
      paused = true;
      return state;
    };
    sender_hooks.done = [&](const move::HandoverSender::Result& r) { result = r; };
    move::HandoverSender::Offer offer;
    offer.formats = {1};
    offer.room_name = "bench";
    move::HandoverSender::start(io, sender_tls, standby->local_endpoint(), offer, timeouts, sender_hooks);
    while (!result) io.run_one_for(100ms);
    ticker.cancel();
    io.run();
    boost::asio::post(standby_io, [&] {
      standby->stop();
      work.reset();
    });
    standby_thread.join();
    if (result->outcome != move::HandoverSender::Outcome::handed_over) {
      bench.SkipWithError(result->reason.c_str());
      break;
    }
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) * static_cast<std::int64_t>(state.size()));
  bench.counters["loop_stall_us"] = worst_stall_us;
  boost::filesystem::remove_all(dir);
}
// The same ticker on a loop with nothing else to do, for 100 ms: the
// machine's own lateness, to read loop_stall_us against.
void BM_LoopAlone(benchmark::State& bench) {
  double worst_stall_us = 0;
  for (auto _ : bench) {
    boost::asio::io_context io;
    boost::asio::steady_timer ticker(io);
    auto last = std::chrono::steady_clock::now();
    const auto end = last + 100ms;
    std::function<void()> tick = [&] {
      ticker.expires_after(1ms);
      ticker.async_wait([&](const boost::system::error_code& error) {
        const auto now = std::chrono::steady_clock::now();
        if (error || now >= end) return;
        worst_stall_us = std::max(worst_stall_us, std::chrono::duration<double, std::micro>(now - last).count() - 1000);
        last = now;
        tick();
      });
    };
    tick();
    io.run();
  }
  bench.counters["loop_stall_us"] = worst_stall_us;
}
BENCHMARK(BM_LoopAlone)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_HandOver)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
