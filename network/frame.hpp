#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/protocol.hpp"

namespace crypto {
class CfbStream;
}

namespace network {

/// Bodies of this many bytes or more are offered to the compressor.
constexpr std::size_t min_compressed_body_bytes = 100;
/// The compressed form carries the payload length in 16 bits; longer payloads go uncompressed.
constexpr std::size_t max_compressed_payload_bytes = 0xFFFF;
using ombrelin::protocol::frame_escape;
using ombrelin::protocol::frame_terminator;

/// The header byte and the body, LZ4-compressed behind 0xF0 and the 16-bit
/// length when the body has 100 bytes or more and that saves at least 2 bytes.
/// This is the part of a frame that is the same for every recipient.
std::string encode_payload(std::int32_t header, std::string_view body);

/// Appends the finished frame for `payload` to `out`: when `encryptor` is given,
/// 0xF1 and the payload run through it; then byte stuffing and 0x7E.
/// Returns the number of bytes appended.
std::size_t append_frame(std::string& out, std::string_view payload, crypto::CfbStream* encryptor);

/// Writes the finished frame for a payload that is ready to go out at `out`:
/// 0xF1 when `encrypted` (the bytes were run through the session's stream
/// already), then the bytes stuffed, then 0x7E. `out` has room for
/// ready_frame_room(payload.size()) bytes; returns the end of the frame.
/// append_frame is this with the encryption done on the way.
char* write_ready_frame(char* out, std::string_view payload, bool encrypted);
/// As write_ready_frame, for a payload followed in memory by more bytes
/// that may be read: `readable_bytes` from its start. `out` then has room
/// for ready_frame_slack_bytes more than ready_frame_room, which the frame
/// may scribble on past its end; a short payload is then scanned as one
/// block instead of byte by byte.
char* write_ready_frame(char* out, std::string_view payload, bool encrypted, std::size_t readable_bytes);
constexpr std::size_t ready_frame_slack_bytes = 16;
/// The most that write_ready_frame writes for a payload of `payload_bytes`.
constexpr std::size_t ready_frame_room(std::size_t payload_bytes) { return 2 * payload_bytes + 2; }

/// The bytes that byte stuffing adds to `bytes`: one per 0x7D or 0x7E.
std::size_t stuffing_added_bytes(std::string_view bytes);

/// Undoes byte stuffing of one raw frame (terminator excluded): 0x7D is
/// dropped and the byte after it taken XOR 0x20; a 0x7D at the very end is dropped.
std::string unstuff(std::string_view raw);

/// A decoded frame or datagram: header and body.
struct DecodedPayload {
  std::uint8_t header;
  std::string body;
};

/// Decodes one un-stuffed frame: 0xF1 decrypts with `decryptor` (when given;
/// without one an 0xF1 frame cannot be read and yields nothing), then 0xF0
/// decompresses. Returns nothing when no header is left or the compressed
/// data is malformed. A peer's bad bytes never throw.
std::optional<DecodedPayload> decode_payload(std::string bytes, crypto::CfbStream* decryptor);

}  // namespace network
