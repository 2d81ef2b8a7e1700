/*
 * Checks a reader that cuts a byte stream into frames at each 0x7E, however the stream is split
 * into reads. The tests feed it pieces of a stream and a handler whose bool answer lets it go on
 * or stops it, then compare the frames handed out, the outcome and the bytes left over. Frames
 * come out without their terminator and still stuffed. After a stop the reader keeps the input it
 * has not handed out, and resume goes on from there, so the later tests call resume after a feed
 * that stopped.
 */
#include "network/frame_reader.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using network::FrameReader;

// A frame passes with at most 65535 bytes before its terminator; one of 65536 bytes is overlong.
constexpr std::size_t bound = 64 * 1024;

struct Result {
  std::vector<std::string> frames;
  FrameReader::Outcome outcome = FrameReader::Outcome::done;
  // Bytes of an unfinished frame still in the reader when feeding ended.
  std::size_t held = 0;
};

// Feeds `stream` in pieces of `chunk` bytes (the last one shorter) until an
// outcome other than done, as a session does with its reads.
Result feed_in_chunks(const std::string& stream, std::size_t chunk, std::size_t stop_after = SIZE_MAX) {
  FrameReader reader(bound);
  Result result;
  for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
    const std::string_view piece(stream.data() + offset, std::min(chunk, stream.size() - offset));
    result.outcome = reader.feed(piece, [&](std::string_view frame) {
      result.frames.emplace_back(frame);
      // The frame is recorded before the answer, so the frame that causes the stop is in the
      // result: with stop_after 2 the answers are true, then false.
      return result.frames.size() < stop_after;
    });
    // Leaves the rest of the stream unfed, so the result shows the reader right after its first
    // stop or overlong frame.
    if (result.outcome != FrameReader::Outcome::done) break;
  }
  result.held = reader.held_bytes();
  return result;
}

TEST(FrameReader, ReadsOfEverySizeYieldTheSameFrames) {
  // Empty frames, stuffed bytes, a frame longer than many reads, a tail left unterminated.
  const std::string long_frame(3000, 'L');
  // The literals are split because a hex escape takes in every hex digit after it: \x05A would be
  // one escape, not the two bytes 05 and 41.
  const std::string stream = "\x7E\x05" "A\x7E\x7E\x06\x7D\x5E\x7D\x5D\x7E"s + long_frame + "\x7E\x07" "tail"s;
  const std::vector<std::string> expected = {"", "\x05" "A", "", "\x06\x7D\x5E\x7D\x5D", long_frame};
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const auto result = feed_in_chunks(stream, chunk);
    EXPECT_EQ(result.outcome, FrameReader::Outcome::done);
    EXPECT_EQ(result.frames, expected);
    // The byte 07 and the four letters of the tail, which no terminator follows.
    EXPECT_EQ(result.held, 5u);
  }
}

TEST(FrameReader, TheBoundFiresAtExactlyItsSizeHoweverTheBytesArrive) {
  struct Case {
    const char* name;
    std::string stream;
    FrameReader::Outcome outcome;
    std::size_t frames;  // handed out before the outcome
  };
  const std::string under(bound - 1, 'a');
  const std::string at(bound, 'a');
  // The bound fires without waiting for a terminator, and the count starts again with each frame:
  // the last stream passes with 131072 bytes because neither of its frames exceeds 65535.
  const Case cases[] = {
      {"one byte under, terminated", under + "\x7E", FrameReader::Outcome::done, 1},
      {"one byte under, unterminated", under, FrameReader::Outcome::done, 0},
      {"at the bound, terminated", at + "\x7E", FrameReader::Outcome::overlong, 0},
      {"at the bound, unterminated", at, FrameReader::Outcome::overlong, 0},
      {"frames before an overlong one are handed out", "\x05\x7E\x06\x7E" + at + "\x7E\x07\x7E",
       FrameReader::Outcome::overlong, 2},
      {"under the bound twice in a row", under + "\x7E" + under + "\x7E", FrameReader::Outcome::done, 2},
  };
  for (const auto& c : cases) {
    // Read edges fall just before, at and just after the bound; 3 * bound is longer than every
    // stream here, so the whole stream then arrives in one read.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, bound - 1, bound, bound + 1,
                                    std::size_t{3} * bound}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
      const auto result = feed_in_chunks(c.stream, chunk);
      EXPECT_EQ(result.outcome, c.outcome);
      EXPECT_EQ(result.frames.size(), c.frames);
      for (const auto& frame : result.frames) EXPECT_LT(frame.size(), bound);
    }
  }
}

TEST(FrameReader, StopsWhereTheHandlerSaysSo) {
  const std::string stream = "\x01\x7E\x02\x7E\x03\x7E";
  // At a chunk of 6 all three frames arrive in one read, and the third must still not be handed
  // out.
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const auto result = feed_in_chunks(stream, chunk, 2);
    EXPECT_EQ(result.outcome, FrameReader::Outcome::stopped);
    EXPECT_EQ(result.frames, (std::vector<std::string>{"\x01", "\x02"}));
  }
}

TEST(FrameReader, ResumeHandsOutWhatAStopKeptAsIfNothingHadStopped) {
  // A stop after any frame, with reads of every size, and reads that come
  // while stopped: resuming yields the frames and the held tail that a reader
  // never stopped would have.
  const std::string long_frame(300, 'L');
  const std::string stream = "\x01\x7E\x7E\x02" "ab\x7E"s + long_frame + "\x7E\x03\x7D\x5E\x7E\x04" "tail"s;
  const std::vector<std::string> expected = {"\x01", "", "\x02" "ab", long_frame, "\x03\x7D\x5E"};
  for (std::size_t stop_at = 1; stop_at <= expected.size(); ++stop_at) {
    // 299 splits the long frame, which starts at offset 7: the first read ends 292 bytes into it.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{299}, stream.size()}) {
      SCOPED_TRACE("stop after frame " + std::to_string(stop_at) + ", reads of " + std::to_string(chunk));
      FrameReader reader(bound);
      std::vector<std::string> frames;
      auto on_frame = [&](std::string_view frame) {
        frames.emplace_back(frame);
        // False for one frame only, so the resume below runs through to the end instead of
        // stopping again.
        return frames.size() != stop_at;
      };
      std::size_t stops = 0;
      for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
        const std::string_view piece(stream.data() + offset, std::min(chunk, stream.size() - offset));
        const auto outcome = reader.feed(piece, on_frame);
        ASSERT_NE(outcome, FrameReader::Outcome::overlong);
        if (outcome == FrameReader::Outcome::stopped) {
          ++stops;
          EXPECT_TRUE(reader.stopped());
          // Nothing more is handed out until resumed.
          EXPECT_EQ(frames.size(), stop_at);
        }
      }
      EXPECT_GE(stops, 1u);
      EXPECT_EQ(reader.resume(on_frame), FrameReader::Outcome::done);
      EXPECT_FALSE(reader.stopped());
      EXPECT_EQ(reader.kept_bytes(), 0u);
      EXPECT_EQ(frames, expected);
      EXPECT_EQ(reader.held_bytes(), 5u);
    }
  }
}

TEST(FrameReader, AResumeThatStopsAgainKeepsTheRestAgain) {
  FrameReader reader(bound);
  std::vector<std::string> frames;
  // The handler holds this by reference, so raising it between calls moves the next stop.
  std::size_t allowed = 1;
  auto on_frame = [&](std::string_view frame) {
    frames.emplace_back(frame);
    return frames.size() < allowed;
  };
  EXPECT_EQ(reader.feed("\x01\x7E\x02\x7E\x03\x7E\x04", on_frame), FrameReader::Outcome::stopped);
  // What follows the first frame: 02 7E 03 7E 04, terminators counted.
  EXPECT_EQ(reader.kept_bytes(), 5u);
  allowed = 2;
  EXPECT_EQ(reader.resume(on_frame), FrameReader::Outcome::stopped);
  EXPECT_EQ(frames, (std::vector<std::string>{"\x01", "\x02"}));
  EXPECT_EQ(reader.kept_bytes(), 3u);
  allowed = 10;
  EXPECT_EQ(reader.resume(on_frame), FrameReader::Outcome::done);
  // The resume left 04 held as an unfinished frame; this terminator completes it.
  EXPECT_EQ(reader.feed("\x7E", on_frame), FrameReader::Outcome::done);
  EXPECT_EQ(frames, (std::vector<std::string>{"\x01", "\x02", "\x03", "\x04"}));
  // Nothing kept: resume hands out nothing.
  EXPECT_EQ(reader.resume(on_frame), FrameReader::Outcome::done);
  EXPECT_EQ(frames.size(), 4u);
}

TEST(FrameReader, TheBoundAppliesToWhatAStopKept) {
  FrameReader reader(bound);
  std::size_t frames = 0;
  auto stop_first = [&](std::string_view) { return ++frames > 1; };
  EXPECT_EQ(reader.feed("\x01\x7E" + std::string(bound, 'a'), stop_first), FrameReader::Outcome::stopped);
  // The feed reported only the stop; the 65536 kept bytes meet the bound when resume goes through
  // them.
  EXPECT_EQ(reader.resume(stop_first), FrameReader::Outcome::overlong);
}

}  // namespace
