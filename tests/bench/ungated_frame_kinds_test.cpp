#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bench/suite/ungated_frame_kinds.hpp"
#include "network/frame.hpp"
#include "protocol/protocol.hpp"

namespace {

/// The raw frames of `stream`, each without its terminator; nothing may follow the last one.
std::vector<std::string> split_frames(const std::string& stream) {
  std::vector<std::string> frames;
  std::size_t start = 0;
  for (std::size_t at = stream.find(network::frame_terminator); at != std::string::npos;
       at = stream.find(network::frame_terminator, start)) {
    frames.push_back(stream.substr(start, at - start));
    start = at + 1;
  }
  EXPECT_EQ(start, stream.size()) << "bytes after the last terminator";
  return frames;
}

// The stream scenario is only about the receive gate if each kind is what
// its name says: the server's own decoder turns none of the ungated kinds
// into a command (so none reaches the command handler's gate), and the Move
// into a Move.
TEST(UngatedFrameKinds, OnlyTheCommandDecodes) {
  const auto kinds = bench::ungated_frame_kinds();
  ASSERT_FALSE(kinds.empty());
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string chunk = bench::ungated_chunk(kind, 64 * 1024);
    EXPECT_LE(chunk.size(), 64u * 1024);
    const auto frames = split_frames(chunk);
    ASSERT_FALSE(frames.empty());
    for (const auto& raw : frames) {
      EXPECT_LE(raw.size() + 1, bench::long_ungated_frame_bytes);
      const auto decoded = network::decode_payload(network::unstuff(raw), nullptr);
      EXPECT_EQ(decoded.has_value(), kind.decodes);
      if (decoded) {
        EXPECT_EQ(decoded->header, ombrelin::protocol::header::Move);
      }
    }
  }
}

TEST(UngatedFrameKinds, AChunkSmallerThanAFrameStillHoldsOne) {
  for (const auto& kind : bench::ungated_frame_kinds()) {
    SCOPED_TRACE(kind.name);
    EXPECT_EQ(bench::ungated_chunk(kind, 1), kind.frames);
  }
}

}  // namespace
