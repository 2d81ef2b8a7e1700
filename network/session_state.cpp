#include "network/session_state.hpp"

#include <algorithm>

#include "network/state_encoding.hpp"

namespace network {

namespace {

constexpr std::size_t block_bytes = 16;
// What a state takes besides its strings' bytes and its queued frames, at most.
constexpr std::size_t session_state_fixed_bytes = 256;

void encode_position(std::string& out, const crypto::CfbStream::Position& position) {
  out.append(reinterpret_cast<const char*>(position.last_block.data()), block_bytes);
  out.append(reinterpret_cast<const char*>(position.partial.data()), block_bytes);
  out += encode_u8(static_cast<std::uint8_t>(position.partial_size));
}

bool read_block(BodyReader& reader, std::array<unsigned char, block_bytes>& block) {
  if (reader.remaining() < block_bytes) return false;
  for (auto& byte : block) byte = reader.read_u8();
  return true;
}

bool read_position(BodyReader& reader, crypto::CfbStream::Position& position) {
  if (!read_block(reader, position.last_block) || !read_block(reader, position.partial)) return false;
  position.partial_size = reader.read_u8();
  return !reader.overran() && position.partial_size < block_bytes;
}

}  // namespace

std::size_t encoded_session_state_bytes(const SessionState& state) {
  std::size_t bytes = session_state_fixed_bytes + state.values.address.size() + state.key.size() + state.iv.size() + state.peer_key_der.size() +
                      state.unterminated.size() + state.unwritten.size();
  for (const auto& frame : state.queued) bytes += 5 + frame.payload.size();
  return bytes;
}

void encode_session_state(std::string& out, const SessionState& state) {
  out += encode_u32(static_cast<std::uint32_t>(state.descriptor));
  out += encode_u32(static_cast<std::uint32_t>(state.values.id));
  out += encode_string(state.values.address);
  out += encode_u16(state.values.udp_port);
  // Every session's group and send limit, which an image before this one read.
  out += encode_u8(session_broadcast_group);
  out += encode_u32(static_cast<std::uint32_t>(session_send_limit));
  out += encode_bool(state.values.encrypt_outgoing);
  out += encode_bool(state.values.inbound_encrypted);
  out += encode_string(state.key);
  out += encode_string(state.iv);
  encode_position(out, state.outgoing);
  encode_position(out, state.inbound);
  append_string(out, state.peer_key_der);
  for (const std::int64_t value : {state.received_bytes, state.receive_window_age_seconds, state.sent_bytes,
                                   state.send_window_age_seconds, state.handshake_level, state.handshake_age_seconds,
                                   state.datagram_level, state.datagram_age_ms}) {
    out += encode_i64(value);
  }
  out += encode_u32(static_cast<std::uint32_t>(state.values.accounts_created));
  append_string(out, state.unterminated);
  append_string(out, state.unwritten);
  out += encode_u32(static_cast<std::uint32_t>(state.queued.size()));
  for (const auto& frame : state.queued) {
    out += encode_bool(frame.encrypted);
    append_string(out, frame.payload);
  }
  out += encode_bool(state.login_sent);
  out += encode_i64(state.admitted_age_ms);
  out += encode_i64(state.login_grace_left_ms);
}

std::optional<SessionState> read_session_state(BodyReader& reader) {
  SessionState state;
  state.descriptor = static_cast<std::int32_t>(reader.read_u32());
  state.values.id = static_cast<std::int32_t>(reader.read_u32());
  state.values.address = reader.read_string();
  state.values.udp_port = reader.read_u16();
  // The group and the send limit are the same for every session.
  reader.read_u8();
  reader.read_u32();
  state.values.encrypt_outgoing = read_bool(reader);
  state.values.inbound_encrypted = read_bool(reader);
  state.key = reader.read_string();
  state.iv = reader.read_string();
  if (reader.overran() || !read_position(reader, state.outgoing) || !read_position(reader, state.inbound)) {
    return std::nullopt;
  }
  state.peer_key_der = reader.read_string();
  for (std::int64_t* value : {&state.received_bytes, &state.receive_window_age_seconds, &state.sent_bytes,
                              &state.send_window_age_seconds, &state.handshake_level, &state.handshake_age_seconds,
                              &state.datagram_level, &state.datagram_age_ms}) {
    *value = read_i64(reader);
  }
  state.values.accounts_created = static_cast<std::int32_t>(reader.read_u32());
  state.unterminated = reader.read_string();
  state.unwritten = reader.read_string();
  const std::uint32_t queued = reader.read_u32();
  // Each frame takes at least five bytes: no count can ask for more frames
  // than the rest could hold, however it was corrupted.
  if (reader.overran() || queued > reader.remaining() / 5) return std::nullopt;
  state.queued.reserve(queued);
  for (std::uint32_t i = 0; i < queued && !reader.overran(); ++i) {
    QueuedFrame frame;
    frame.encrypted = read_bool(reader);
    frame.payload = reader.read_string();
    state.queued.push_back(std::move(frame));
  }
  state.login_sent = read_bool(reader);
  state.admitted_age_ms = read_i64(reader);
  state.login_grace_left_ms = read_i64(reader);
  if (reader.overran() || state.descriptor < 0 || state.key.size() != block_bytes || state.iv.size() != block_bytes) {
    return std::nullopt;
  }
  return state;
}

}  // namespace network
