// The output queue without a socket: what a write carries for a table of
// payloads, the bound and its exemption, the mark of a pending answer, and
// the room it keeps.

#include "network/output_queue.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/cfb_batch.hpp"
#include "crypto/cfb_stream.hpp"
#include "network/frame.hpp"

namespace {

using namespace std::string_literals;
using network::OutputQueue;

const char key[] = "0123456789abcdef";
const char iv[] = "fedcba9876543210";

crypto::CfbStream encryptor() { return crypto::CfbStream(crypto::CfbStream::Direction::encrypt, key, iv); }

struct Payload {
  std::string bytes;
  bool encrypted;
};

std::string written(const OutputQueue& queue) {
  return std::string(queue.write_buffer().data(), queue.write_buffer().size());
}

// The frames as append_frame makes them one by one on one stream.
std::string reference_frames(const std::vector<Payload>& payloads) {
  crypto::CfbStream stream(crypto::CfbStream::Direction::encrypt, key, iv);
  std::string out;
  for (const auto& p : payloads) network::append_frame(out, p.bytes, p.encrypted ? &stream : nullptr);
  return out;
}

TEST(OutputQueue, AWriteCarriesTheFramesOfEveryPayloadInOrder) {
  struct Case {
    const char* name;
    std::vector<Payload> payloads;
    std::string expected;  // empty: as reference_frames makes them
  };
  const Case cases[] = {
      {"an empty payload is its terminator", {{"", false}}, "\x7E"s},
      {"a plain payload", {{"\x02" "AB"s, false}}, "\x02" "AB\x7E"s},
      {"0x7D and 0x7E are stuffed", {{"\x04\x7D\x7E"s, false}}, "\x04\x7D\x5D\x7D\x5E\x7E"s},
      {"header 126 is stuffed", {{"\x7E"s, false}}, "\x7D\x5E\x7E"s},
      {"an encrypted payload behind its marker", {{"\x1E" "hello"s, true}}, ""},
      {"clear, then a run of encrypted ones",
       {{"\x12" "stage"s, false}, {"\x03"s, false}, {"\x0D" "rev"s, true}, {"\x15" + std::string(300, 'z'), true}},
       ""},
      {"runs broken by clear frames continue one stream",
       {{"\x01" "a"s, true}, {"\x02\x7E\x7D"s, false}, {"\x03" "b"s, true}, {std::string(1000, '\x7E'), true}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputQueue queue;
    auto stream = encryptor();
    std::size_t metered = 0;
    for (const auto& p : c.payloads) {
      const auto pushed = queue.push(p.bytes, p.encrypted);
      ASSERT_TRUE(pushed.accepted);
      metered += pushed.frame_bytes;
    }
    EXPECT_EQ(queue.frame_count(), c.payloads.size());
    metered += queue.frame_into_write(stream);
    const std::string expected = c.expected.empty() ? reference_frames(c.payloads) : c.expected;
    EXPECT_EQ(written(queue), expected);
    // What the session meters is exactly what goes out.
    EXPECT_EQ(metered, expected.size());
    EXPECT_TRUE(queue.empty());
    queue.end_write();
    EXPECT_TRUE(queue.write_buffer().empty());
  }
}

TEST(OutputQueue, WritesOverManyRoundsContinueOneStream) {
  OutputQueue queue;
  auto stream = encryptor();
  std::vector<Payload> all;
  std::string out;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i <= round % 4; ++i) {
      Payload p{"\x33" + std::to_string(round * 10 + i) + std::string(static_cast<std::size_t>(round), '\x7D'),
                (round + i) % 3 != 0};
      ASSERT_TRUE(queue.push(p.bytes, p.encrypted).accepted);
      all.push_back(p);
    }
    queue.frame_into_write(stream);
    out += written(queue);
    queue.end_write();
  }
  EXPECT_EQ(out, reference_frames(all));
  EXPECT_EQ(queue.writes(), 20u);
}

// Queues sealed into one batch, as the write scheduler does for the writers
// of a pass, then given more before their write: each write is what the
// queue alone would have written, and the stream goes on from it.
TEST(OutputQueue, SealedPayloadsGoOutAsTheyWouldHaveUnsealed) {
  struct Case {
    const char* name;
    std::vector<Payload> sealed;  // queued before the seal
    std::vector<Payload> later;   // queued after it, before the write
    bool marked;                  // a mark set before the seal, answered after it
  };
  const std::string long_run(300, '\x7E');
  const Case cases[] = {
      {"nothing but sealed ones", {{"\x01" "a"s, true}, {"\x02" + long_run, true}}, {}, false},
      {"more after the seal join the last sealed run",
       {{"\x03" "seventeen bytes!"s, true}},
       {{"\x04" "b"s, true}, {"\x05" + long_run, true}},
       false},
      {"clear frames among the sealed ones",
       {{"\x06" "c"s, true}, {"\x07\x7D"s, false}, {"\x08" "d"s, true}},
       {{"\x09"s, false}, {"\x0A" "e"s, true}},
       false},
      {"only clear ones", {{"\x0B"s, false}}, {{"\x0C" "f"s, true}}, false},
      {"a marked queue hands nothing over", {{"\x0D" "g"s, true}}, {{"\x0E" "answer"s, true}}, true},
  };
  std::vector<std::unique_ptr<OutputQueue>> queues;
  std::vector<std::unique_ptr<crypto::CfbStream>> streams;
  std::vector<std::size_t> metered;
  crypto::CfbBatch batch;
  for (const auto& c : cases) {
    queues.push_back(std::make_unique<OutputQueue>());
    streams.push_back(std::make_unique<crypto::CfbStream>(crypto::CfbStream::Direction::encrypt, key, iv));
    metered.push_back(0);
    for (const auto& p : c.sealed) {
      const auto pushed = queues.back()->push(p.bytes, p.encrypted);
      ASSERT_TRUE(pushed.accepted);
      metered.back() += pushed.frame_bytes;
    }
    if (c.marked) queues.back()->set_mark();
    queues.back()->seal(batch, *streams.back());
  }
  batch.run();
  for (std::size_t i = 0; i < queues.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    OutputQueue& queue = *queues[i];
    for (const auto& p : c.later) {
      const auto pushed = c.marked ? queue.push_at_mark(p.bytes, p.encrypted) : queue.push(p.bytes, p.encrypted);
      ASSERT_TRUE(pushed.accepted);
      metered[i] += pushed.frame_bytes;
    }
    metered[i] += queue.frame_into_write(*streams[i]);
    std::vector<Payload> all = c.sealed;
    all.insert(all.end(), c.later.begin(), c.later.end());
    std::string out = written(queue);
    EXPECT_EQ(metered[i], out.size());
    queue.end_write();
    // The next write, sealed again, goes on with the same stream.
    const Payload next{"\x0F" "next"s, true};
    ASSERT_TRUE(queue.push(next.bytes, next.encrypted).accepted);
    crypto::CfbBatch again;
    queue.seal(again, *streams[i]);
    again.run();
    queue.frame_into_write(*streams[i]);
    out += written(queue);
    all.push_back(next);
    EXPECT_EQ(out, reference_frames(all));
  }
}

// A queue emptied after its seal (a peer cut off) starts afresh.
TEST(OutputQueue, AClearedQueueForgetsItsSeal) {
  OutputQueue queue;
  crypto::CfbStream stream(crypto::CfbStream::Direction::encrypt, key, iv);
  ASSERT_TRUE(queue.push("\x01" "dropped"s, true).accepted);
  crypto::CfbBatch batch;
  queue.seal(batch, stream);
  batch.run();
  queue.clear();
  ASSERT_TRUE(queue.push("\x02" "sent"s, true).accepted);
  queue.frame_into_write(stream);
  crypto::CfbStream reference(crypto::CfbStream::Direction::encrypt, key, iv);
  reference.process("\x01" "dropped"s);
  std::string expected;
  network::append_frame(expected, "\x02" "sent"s, &reference);
  EXPECT_EQ(written(queue), expected);
}

TEST(OutputQueue, TheBoundCountsQueuedAndWritingFramesAndEmptiesTheQueueOnceExceeded) {
  // A clear payload of n bytes without 0x7D or 0x7E takes n + 1 bytes; an encrypted one n + 2.
  constexpr std::size_t bound = 1000;
  struct Case {
    const char* name;
    std::vector<Payload> before;  // queued and accepted
    bool write_before;            // the first ones are in the write buffer when the last is queued
    Payload last;
    bool accepted;
  };
  const Case cases[] = {
      {"exactly the bound", {{std::string(499, 'a'), false}}, false, {std::string(499, 'b'), false}, true},
      {"one byte over", {{std::string(499, 'a'), false}}, false, {std::string(500, 'b'), false}, false},
      {"an encrypted frame's marker counts", {{std::string(499, 'a'), false}}, false, {std::string(499, 'b'), true},
       false},
      {"stuffing of a clear frame counts", {{std::string(499, 'a'), false}}, false,
       {std::string(498, 'b') + "\x7E", false}, false},
      {"the write in flight still counts", {{std::string(499, 'a'), false}}, true, {std::string(500, 'b'), false},
       false},
      {"alone over the bound", {}, false, {std::string(bound, 'c'), false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputQueue queue(bound);
    auto stream = encryptor();
    for (const auto& p : c.before) ASSERT_TRUE(queue.push(p.bytes, p.encrypted).accepted);
    if (c.write_before) queue.frame_into_write(stream);
    const auto pushed = queue.push(c.last.bytes, c.last.encrypted);
    EXPECT_EQ(pushed.accepted, c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(queue.empty());
      // The write in flight is not taken back.
      EXPECT_EQ(queue.write_buffer().empty(), !c.write_before);
    }
  }
}

TEST(OutputQueue, PastTheSoftBoundForTooLongOrPastTheHardBoundAtOnce) {
  // Bounds of 100 bytes soft for 10 s and 1000 hard. Each step, at second
  // `at`, queues a clear payload that makes a frame of `bytes`, or writes
  // everything queued: whole (a reader that caught up), or into a write
  // still in flight (which still counts).
  enum class Kind { queue, write, write_in_flight };
  struct Step {
    std::int64_t at;
    std::size_t bytes;
    Kind kind = Kind::queue;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t cut_at_step;  // steps.size(): never cut
    std::size_t bound;        // the bound named when cut
  };
  const Case cases[] = {
      {"past the soft bound for less than its seconds", {{0, 60}, {0, 60}, {5, 60}, {9, 60}}, 4, 0},
      {"past the soft bound for its seconds", {{0, 60}, {0, 60}, {5, 60}, {10, 60}}, 3, 100},
      {"at the soft bound is not past it", {{0, 50}, {0, 50}, {20, 1}, {29, 1}}, 4, 0},
      {"a reader that caught up starts afresh",
       {{0, 60}, {0, 60}, {8, 0, Kind::write}, {8, 60}, {9, 60}, {17, 60}}, 6, 0},
      {"a write still in flight keeps it past the bound",
       {{0, 60}, {0, 60}, {8, 0, Kind::write_in_flight}, {10, 1}}, 3, 100},
      {"past the hard bound at once", {{0, 60}, {0, 941}}, 1, 1000},
      {"the hard bound counts the write in flight", {{0, 500}, {0, 0, Kind::write_in_flight}, {0, 501}}, 2, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputQueue queue(1000, 100, 10);
    auto stream = encryptor();
    std::size_t cut = c.steps.size();
    OutputQueue::Pushed pushed;
    for (std::size_t i = 0; i < c.steps.size() && cut == c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.kind != Kind::queue) {
        queue.frame_into_write(stream);
        if (step.kind == Kind::write) queue.end_write();
        continue;
      }
      pushed = queue.push(std::string(step.bytes - 1, 'p'), false, false, step.at);
      if (!pushed.accepted) cut = i;
    }
    EXPECT_EQ(cut, c.cut_at_step);
    if (cut < c.steps.size()) {
      EXPECT_EQ(pushed.bound_bytes, c.bound);
      EXPECT_TRUE(queue.empty());
    }
  }
}

TEST(OutputQueue, PastTheTotalOfAllQueuesOnlyThoseAlsoPastTheirSoftBoundAreCut) {
  auto total = std::make_shared<network::QueueTotal>(300);
  OutputQueue behind(1000, 100, 10);
  OutputQueue reading(1000, 100, 10);
  behind.share_total(total);
  reading.share_total(total);
  ASSERT_TRUE(behind.push(std::string(209, 'b'), false, false, 0).accepted);
  ASSERT_TRUE(reading.push(std::string(89, 'r'), false, false, 0).accepted);
  EXPECT_EQ(total->bytes(), 300u);
  EXPECT_FALSE(total->exceeded());
  // Over the total: the queue under its soft bound goes on; the one past it is cut.
  ASSERT_TRUE(reading.push("", false, false, 0).accepted);
  EXPECT_TRUE(total->exceeded());
  EXPECT_TRUE(reading.push("", false, false, 0).accepted);
  const auto pushed = behind.push("", false, false, 0);
  EXPECT_FALSE(pushed.accepted);
  EXPECT_EQ(pushed.bound_bytes, 100u);
  // What a queue no longer holds leaves the total; so does a queue that goes.
  EXPECT_EQ(total->bytes(), 92u);
  {
    OutputQueue gone(1000, 100, 10);
    gone.share_total(total);
    gone.push(std::string(49, 'g'), false, false, 0);
    EXPECT_EQ(total->bytes(), 142u);
  }
  EXPECT_EQ(total->bytes(), 92u);
  auto stream = encryptor();
  reading.frame_into_write(stream);
  EXPECT_EQ(total->bytes(), 92u);
  reading.end_write();
  EXPECT_EQ(total->bytes(), 0u);
}

TEST(OutputQueue, OneStateAnswerAtATimeIsExemptFromTheBound) {
  constexpr std::size_t bound = 1000;
  OutputQueue queue(bound);
  auto stream = encryptor();
  EXPECT_TRUE(queue.exemption_free());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.push(std::string(299, 'r'), false, true).accepted);
  EXPECT_FALSE(queue.exemption_free());
  // Ordinary frames are bounded as before, beside the answer.
  ASSERT_TRUE(queue.push(std::string(899, 'o'), false).accepted);
  EXPECT_EQ(queue.counted_bytes(), 900u);
  queue.frame_into_write(stream);
  // While the answer is being written, a second one is not exempt.
  EXPECT_FALSE(queue.exemption_free());
  EXPECT_FALSE(queue.push(std::string(299, 's'), false, queue.exemption_free()).accepted);

  OutputQueue drained(bound);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(drained.push(std::string(299, 'r'), false, true).accepted);
  drained.frame_into_write(stream);
  drained.end_write();
  EXPECT_TRUE(drained.exemption_free());
  EXPECT_EQ(drained.counted_bytes(), 0u);
}

TEST(OutputQueue, AnAnswerPushedAtTheMarkGoesBeforeWhatWasQueuedAfterIt) {
  struct Case {
    const char* name;
    std::vector<std::string> before_mark;
    std::vector<std::string> after_mark;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"an empty queue", {}, {"\x0D" "1"s, "\x15" "m"s}, {"\x05" "answer"s, "\x0D" "1"s, "\x15" "m"s}},
      {"frames before the mark stay first", {"\x0D" "0"s}, {"\x0D" "1"s}, {"\x0D" "0"s, "\x05" "answer"s, "\x0D" "1"s}},
      {"nothing after the mark", {"\x0D" "0"s}, {}, {"\x0D" "0"s, "\x05" "answer"s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputQueue queue;
    auto stream = encryptor();
    for (const auto& p : c.before_mark) queue.push(p, false);
    queue.set_mark();
    EXPECT_TRUE(queue.marked());
    for (const auto& p : c.after_mark) queue.push(p, true);
    ASSERT_TRUE(queue.push_at_mark("\x05" "answer"s, false).accepted);
    EXPECT_FALSE(queue.marked());
    queue.frame_into_write(stream);
    // Frames queued behind the mark are encrypted in their order on the stream, after the answer.
    std::vector<Payload> expected;
    for (const auto& p : c.expected) {
      const bool after = std::find(c.after_mark.begin(), c.after_mark.end(), p) != c.after_mark.end();
      expected.push_back({p, after});
    }
    EXPECT_EQ(written(queue), reference_frames(expected));
  }
}

TEST(OutputQueue, AClearedQueueForgetsTheMark) {
  OutputQueue queue;
  queue.push("\x0D" "0"s, false);
  queue.set_mark();
  queue.push("\x0D" "1"s, false);
  queue.clear();
  EXPECT_FALSE(queue.marked());
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.counted_bytes(), 0u);
  ASSERT_TRUE(queue.push_at_mark("\x05"s, false).accepted);
  EXPECT_EQ(queue.frame_count(), 1u);
}

TEST(OutputQueue, ABurstLeavesNoRoomBeyondWhatAnIdleSessionKeeps) {
  OutputQueue queue;
  auto stream = encryptor();
  for (int i = 0; i < 200; ++i) queue.push(std::string(1000, static_cast<char>('a' + i % 26)), true);
  queue.frame_into_write(stream);
  EXPECT_TRUE(queue.holds_spare_room());
  queue.end_write();
  // Kept while the session goes on writing as much; an idle one is trimmed.
  EXPECT_GT(queue.write_buffer().capacity(), network::kept_output_capacity_bytes);
  queue.trim();
  EXPECT_FALSE(queue.holds_spare_room());

  // The next small write after a burst frees the burst's room at once.
  OutputQueue after_burst;
  for (int i = 0; i < 200; ++i) after_burst.push(std::string(1000, static_cast<char>('a' + i % 26)), true);
  after_burst.frame_into_write(stream);
  after_burst.end_write();
  after_burst.push("\x06" "move"s, true);
  after_burst.frame_into_write(stream);
  after_burst.end_write();
  EXPECT_FALSE(after_burst.holds_spare_room());

  // A steady stream keeps its room from write to write.
  OutputQueue steady;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) steady.push(std::string(300, 's'), false);
    steady.frame_into_write(stream);
    const std::size_t capacity = steady.write_buffer().capacity();
    steady.end_write();
    EXPECT_EQ(steady.write_buffer().capacity(), capacity);
  }
}

}  // namespace

namespace {

// What a session that stopped writing gives back: all of its room, not only
// what is over the room it keeps between writes; and what is queued stays.
TEST(OutputQueue, AnIdleQueueGivesBackAllOfItsRoom) {
  OutputQueue queue;
  auto stream = encryptor();
  EXPECT_FALSE(queue.holds_room());
  queue.push("\x06" "a relay of some length, well over the inline capacity of a string"s, true);
  queue.frame_into_write(stream);
  queue.end_write();
  EXPECT_TRUE(queue.holds_room());
  EXPECT_FALSE(queue.holds_spare_room()) << "a small write's room is kept between writes";
  queue.release_room();
  EXPECT_FALSE(queue.holds_room());

  // Queued but not yet written: its bytes stay where they are.
  queue.push("\x07" "queued while the write buffer was given back, and still going out"s, true);
  queue.release_room();
  EXPECT_EQ(queue.frame_count(), 1u);
  queue.frame_into_write(stream);
  std::string expected;
  crypto::CfbStream reference(crypto::CfbStream::Direction::encrypt, key, iv);
  network::append_frame(expected, "\x06" "a relay of some length, well over the inline capacity of a string"s, &reference);
  const std::string first_write = expected;
  expected.clear();
  network::append_frame(expected, "\x07" "queued while the write buffer was given back, and still going out"s, &reference);
  EXPECT_EQ(written(queue), expected);
  EXPECT_FALSE(first_write.empty());
}

}  // namespace
