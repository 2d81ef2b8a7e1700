// When a session's queued output is written: at the end of the pass for a
// session that has been quiet, once its interval is over for one that wrote
// lately; and how long that interval is.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "crypto/cfb_batch.hpp"
#include "crypto/cfb_stream.hpp"
#include "network/write_scheduler.hpp"

namespace network_test {
namespace {

// Records its calls in a log shared by every writer of a test.
class RecordingWriter : public network::ScheduledWriter {
public:
  RecordingWriter(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  void write_scheduled() override {
    log_.push_back("write " + name_);
    if (on_write) on_write();
  }
  void release_if_idle() override { log_.push_back("release " + name_); }
  void gather_output() override {
    if (phases) phases->push_back("gather " + name_);
  }
  void prepare_write(crypto::CfbBatch& batch) override {
    if (phases) phases->push_back("prepare " + name_);
    if (on_prepare) on_prepare(batch);
  }
  // Where the phases before the writes are recorded, when set.
  std::vector<std::string>* phases = nullptr;
  std::function<void()> on_write;
  std::function<void(crypto::CfbBatch&)> on_prepare;

private:
  std::string name_;
  std::vector<std::string>& log_;
};

class WriteSchedulerTest : public ::testing::Test {
protected:
  static constexpr std::chrono::milliseconds tick{2};
  // The waits are real timers of about `tick`; this bounds every wait for one.
  void run_until(std::size_t entries) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (log_.size() < entries && std::chrono::steady_clock::now() < give_up) {
      io_context_.run_for(std::chrono::milliseconds(1));
      io_context_.restart();
    }
  }
  std::shared_ptr<RecordingWriter> writer(const std::string& name) {
    return std::make_shared<RecordingWriter>(name, log_);
  }

  boost::asio::io_context io_context_;
  std::int64_t now_ms_ = 1'000'000;
  network::WriteScheduler scheduler_{io_context_, [this] { return std::chrono::milliseconds(now_ms_); }, tick};
  std::vector<std::string> log_;
};

TEST_F(WriteSchedulerTest, AQuietWriterGoesOutAtTheEndOfThePassABusyOneWhenItsIntervalIsOver) {
  struct Case {
    const char* name;
    std::int64_t last_write_ago_ms;
    bool in_this_pass;
  };
  const Case cases[] = {
      {"never wrote", now_ms_ - network::WriteScheduler::never, true},
      {"wrote a whole interval ago", tick.count(), true},
      {"wrote long ago", 60'000, true},
      {"wrote just now", 0, false},
      {"wrote just under an interval ago", tick.count() - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    scheduler_.schedule(writer("w"), now_ms_ - c.last_write_ago_ms);
    EXPECT_TRUE(log_.empty()) << "nothing is written inside the pass that queued it";
    io_context_.poll();
    io_context_.restart();
    EXPECT_EQ(log_.size(), c.in_this_pass ? 1u : 0u);
    run_until(1);
    EXPECT_EQ(log_, std::vector<std::string>{"write w"});
  }
}

TEST_F(WriteSchedulerTest, WritersOfOnePassOrOneTickGoOutOnceEachInOrder) {
  scheduler_.schedule(writer("quiet-1"), network::WriteScheduler::never);
  scheduler_.schedule(writer("busy-1"), now_ms_);
  scheduler_.schedule(writer("quiet-2"), network::WriteScheduler::never);
  scheduler_.schedule(writer("busy-2"), now_ms_);
  run_until(4);
  EXPECT_EQ(log_, (std::vector<std::string>{"write quiet-1", "write quiet-2", "write busy-1", "write busy-2"}));
  io_context_.run_for(tick * 3);
  EXPECT_EQ(log_.size(), 4u) << "each schedule() is one write";
}

// Every writer of a pass, and of a tick, has what it handed over encrypted
// before the first of them writes.
TEST_F(WriteSchedulerTest, WhatTheWritersOfAPassHandOverIsEncryptedBeforeAnyWrites) {
  const std::string key = "0123456789abcdef";
  const std::string iv = "fedcba9876543210";
  const std::string plaintext = "a relay of a few blocks, for several writers at once";
  const std::string expected =
      crypto::CfbStream(crypto::CfbStream::Direction::encrypt, key, iv, crypto::CfbStream::Engine::openssl)
          .process(plaintext);
  constexpr int writers = 6;
  std::vector<std::unique_ptr<crypto::CfbStream>> streams;
  std::vector<std::string> buffers(writers, plaintext);
  std::vector<std::string> seen;
  for (int i = 0; i < writers; ++i) {
    streams.push_back(std::make_unique<crypto::CfbStream>(crypto::CfbStream::Direction::encrypt, key, iv));
    auto w = writer("w" + std::to_string(i));
    w->on_prepare = [&, i](crypto::CfbBatch& batch) { batch.add(*streams[i], &buffers[i][0], buffers[i].size()); };
    // The writers that go out together with this one.
    w->on_write = [&, i] {
      for (int j = i % 2; j < writers; j += 2) seen.push_back(buffers[j]);
    };
    // Half of them quiet (this pass), half busy (a tick).
    scheduler_.schedule(w, i % 2 == 0 ? network::WriteScheduler::never : now_ms_);
  }
  run_until(writers);
  ASSERT_EQ(log_.size(), static_cast<std::size_t>(writers));
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(writers * writers / 2));
  for (const auto& buffer : seen) EXPECT_EQ(buffer, expected);
}

// What one writer gathers may queue output for another of the pass (or cut
// a session off and broadcast its notice): every writer gathers before any
// hands its bytes to the batch, so none of those bytes moves under it.
TEST_F(WriteSchedulerTest, EveryWriterOfAPassGathersBeforeAnyPreparesItsWrite) {
  std::vector<std::string> phases;
  for (const char* name : {"a", "b", "c"}) {
    auto w = writer(name);
    w->phases = &phases;
    w->on_write = [&phases, name] { phases.push_back(std::string("write ") + name); };
    scheduler_.schedule(w, network::WriteScheduler::never);
  }
  run_until(3);
  EXPECT_EQ(phases, (std::vector<std::string>{"gather a", "gather b", "gather c", "prepare a", "prepare b",
                                              "prepare c", "write a", "write b", "write c"}));
}

TEST_F(WriteSchedulerTest, AWriterScheduledFromAWriteIsWrittenLaterNotLost) {
  auto first = writer("first");
  auto second = writer("second");
  first->on_write = [&] {
    // As when a failed write ends a session and the game tells everybody.
    scheduler_.schedule(second, network::WriteScheduler::never);
    scheduler_.schedule(first, now_ms_);
    first->on_write = nullptr;
  };
  scheduler_.schedule(first, network::WriteScheduler::never);
  run_until(3);
  EXPECT_EQ(log_, (std::vector<std::string>{"write first", "write second", "write first"}));
}

TEST_F(WriteSchedulerTest, ReleaseIsAskedLaterAndTheTimerStopsWhenNothingWaits) {
  auto w = writer("w");
  scheduler_.release_later(w);
  io_context_.poll();
  io_context_.restart();
  EXPECT_TRUE(log_.empty());
  run_until(1);
  EXPECT_EQ(log_, std::vector<std::string>{"release w"});
  // Nothing waits: the loop runs out of work instead of ticking for ever.
  io_context_.restart();
  const auto ran = io_context_.run_for(std::chrono::seconds(1));
  EXPECT_EQ(ran, 0u);
}

TEST(WriteSchedulerInterval, GrowsWithTheWritersWaitingWithinItsBounds) {
  // About busy_writes_per_second writes a second among all waiting writers:
  // each of N writes once per N / busy_writes_per_second seconds.
  struct Case {
    int waiting;
    std::int64_t interval_ms;
  };
  const Case cases[] = {
      {0, network::shortest_busy_write_interval.count()},
      {15, network::shortest_busy_write_interval.count()},
      {79, 5},     // 80 writers at 16000 writes a second
      {159, 10},   // 160
      {161, 11},   // a part of a millisecond is a whole one
      {5000, network::longest_busy_write_interval.count()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waiting);
    boost::asio::io_context io_context;
    const std::int64_t now_ms = 1'000'000;
    network::WriteScheduler scheduler(io_context, [now_ms] { return std::chrono::milliseconds(now_ms); });
    std::vector<std::string> log;
    for (int i = 0; i < c.waiting; ++i) {
      scheduler.schedule(std::make_shared<RecordingWriter>("w", log), now_ms);  // wrote just now: waits
    }
    EXPECT_EQ(scheduler.interval_ms(), c.interval_ms);
    EXPECT_TRUE(log.empty());
  }
}

}  // namespace
}  // namespace network_test
