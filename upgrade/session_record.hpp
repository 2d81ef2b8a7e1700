#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crypto/cfb_stream.hpp"
#include "network/session_state.hpp"
#include "upgrade/record_codec.hpp"

namespace upgrade {

// A session's record, each field once: what the state carries of every
// session handed over (network::SessionState), in this order.

/// Bytes of a stream's block.
constexpr std::size_t cipher_block_bytes = 16;

template <>
struct Fields<crypto::CfbStream::Position> {
  static constexpr const char* name = "stream position";
  template <class R, class V>
  static void visit(R& r, V& v) {
    v.field("last_block", r.last_block);
    v.field("partial", r.partial);
    v.field("partial_size", as_u8(r.partial_size));
  }
  static bool acceptable(const crypto::CfbStream::Position& position) {
    return position.partial_size < cipher_block_bytes;
  }
};

template <>
struct Fields<network::QueuedFrame> {
  static constexpr const char* name = "queued frame";
  template <class R, class V>
  static void visit(R& r, V& v) {
    v.field("encrypted", r.encrypted);
    v.field("payload", r.payload);
  }
  static bool acceptable(const network::QueuedFrame&) { return true; }
};

template <>
struct Fields<network::SessionState> {
  static constexpr const char* name = "session";
  template <class R, class V>
  static void visit(R& r, V& v) {
    v.field("descriptor", r.descriptor);
    v.field("id", r.values.id);
    v.field("address", r.values.address);
    v.field("udp_port", r.values.udp_port);
    // Constants of every session, carried by format 1 only.
    v.template gone<std::uint8_t>("group", until(1));
    v.template gone<std::int32_t>("send_limit", until(1));
    v.field("encrypt_outgoing", r.values.encrypt_outgoing);
    v.field("inbound_encrypted", r.values.inbound_encrypted);
    v.field("key", r.key);
    v.field("iv", r.iv);
    v.field("outgoing", r.outgoing);
    v.field("inbound", r.inbound);
    v.field("peer_key_der", r.peer_key_der);
    v.field("received_bytes", r.received_bytes);
    v.field("receive_window_age_seconds", r.receive_window_age_seconds);
    v.field("sent_bytes", r.sent_bytes);
    v.field("send_window_age_seconds", r.send_window_age_seconds);
    v.field("handshake_level", r.handshake_level);
    v.field("handshake_age_seconds", r.handshake_age_seconds);
    v.field("datagram_level", r.datagram_level);
    v.field("datagram_age_ms", r.datagram_age_ms);
    v.field("accounts_created", r.values.accounts_created);
    v.field("total_received_bytes", r.values.total_received_bytes, since(2));
    v.field("total_sent_bytes", r.values.total_sent_bytes, since(2));
    v.field("unterminated", r.unterminated);
    v.field("unwritten", r.unwritten);
    v.field("queued", r.queued);
    v.field("login_sent", r.login_sent);
    v.field("admitted_age_ms", r.admitted_age_ms);
    v.field("login_grace_left_ms", r.login_grace_left_ms);
  }
  /// A socket, and a key and IV of a block each.
  static bool acceptable(const network::SessionState& state) {
    return state.descriptor >= 0 && state.key.size() == cipher_block_bytes && state.iv.size() == cipher_block_bytes;
  }
};

/// Appends one session's record, in the current state format, to `out`.
void encode_session_record(std::string& out, const network::SessionState& state);
/// One session's record in `format` from the front of what `reader` has
/// left; nothing (and the reader failed) when the bytes are short or hold a
/// value no session can have.
std::optional<network::SessionState> read_session_record(RecordReader& reader, std::uint32_t format);

}  // namespace upgrade
