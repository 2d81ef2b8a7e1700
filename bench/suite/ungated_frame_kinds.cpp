#include "bench/suite/ungated_frame_kinds.hpp"

#include "client/messages.hpp"
#include "protocol/protocol.hpp"

namespace bench {

std::vector<UngatedFrameKind> ungated_frame_kinds() {
  const char terminator = ombrelin::protocol::frame_terminator;
  // 0xF0, a 16-bit length, then bytes that are no LZ4 block: each 0xFF asks
  // for more literals than the frame holds.
  std::string bad_lz4(1, static_cast<char>(ombrelin::protocol::compressed_marker));
  bad_lz4 += std::string("\x10\x00", 2);
  bad_lz4.resize(long_ungated_frame_bytes - 1, static_cast<char>(0xFF));
  bad_lz4 += terminator;
  // 0xF1 and bytes that only a session key would open: the streaming peer has none.
  std::string encrypted(1, static_cast<char>(ombrelin::protocol::encrypted_marker));
  encrypted.resize(long_ungated_frame_bytes - 1, static_cast<char>(0x5A));
  encrypted += terminator;
  // A Move: the handler's gate has always measured commands.
  std::string command(1, static_cast<char>(ombrelin::protocol::header::Move));
  command += ombrelin::client::move_body(ombrelin::client::MoveRecord{});
  command += terminator;
  return {
      {"empty frames (bare 7E)", std::string(1, terminator), false},
      {"a bad LZ4 block (1 KiB frames)", bad_lz4, false},
      {"F1 frames without a session key (1 KiB)", encrypted, false},
      {"a plain Move", command, true},
  };
}

std::string ungated_chunk(const UngatedFrameKind& kind, std::size_t bytes) {
  std::string chunk = kind.frames;
  while (chunk.size() + kind.frames.size() <= bytes) chunk += kind.frames;
  return chunk;
}

}  // namespace bench
