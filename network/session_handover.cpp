#include "network/session.hpp"

#include <stdexcept>
#include <utility>

#include <boost/system/system_error.hpp>

#include "crypto/cfb_stream.hpp"
#include "network/frame.hpp"
#include "network/session_state.hpp"

// The session as one process hands it to the next at an upgrade: what it
// exports of itself, and how the next image takes it up where it was.

namespace network {

bool Session::export_state(SessionState& state, std::int64_t now_ms) {
  if (!export_state_unframed(state, now_ms)) return false;
  frame_exported_output(state);
  return true;
}

bool Session::export_state_unframed(SessionState& state, std::int64_t now_ms) {
  // What was broadcast and not taken yet goes over with the rest of the
  // queue; a take that goes past the queue's bound closes the session, and
  // a closed one is not handed over.
  take_broadcasts();
  if (!online_ || !socket_.is_open() || write_state_ == WriteState::closed) return false;
  const std::int64_t now_seconds = now();
  state.descriptor = socket_.native_handle();
  state.id = id_;
  state.address = address_;
  state.udp_port = udp_port_;
  state.encrypt_outgoing = encrypt_outgoing_;
  state.inbound_encrypted = inbound_encrypted_;
  state.key = crypto_.key();
  state.iv = crypto_.iv();
  state.outgoing = crypto_.encryptor().position();
  state.inbound = crypto_.decryptor().position();
  state.peer_key_der = crypto_.peer_key_der();
  state.received_bytes = receive_window_.bytes();
  state.receive_window_age_seconds = now_seconds - receive_window_.start_seconds();
  state.sent_bytes = send_window_.bytes();
  state.send_window_age_seconds = now_seconds - send_window_.start_seconds();
  state.handshake_level = handshake_bucket_.level();
  state.handshake_age_seconds = now_seconds - handshake_bucket_.last();
  state.datagram_level = datagram_bucket_.level();
  state.datagram_age_ms = now_ms - datagram_bucket_.last();
  state.accounts_created = accounts_created_;
  state.total_received_bytes = total_received_bytes_;
  state.total_sent_bytes = total_sent_bytes_;
  state.unterminated = std::string(frame_reader_.held());
  state.unwritten.clear();
  state.queued.clear();
  if (write_state_ == WriteState::writing) {
    const WriteBuffer& writing = output_.write_buffer();
    state.unwritten.assign(writing.data() + write_offset_, writing.size() - write_offset_);
  }
  return true;
}

std::size_t Session::queued_output_bytes() const { return output_.counted_bytes(); }

void Session::frame_exported_output(SessionState& state) {
  if (!output_.empty()) {
    // Framed here, once, in a copy of the outgoing stream: the next image
    // takes the bytes as the rest of a write and copies them once, instead
    // of queueing and framing frame by frame while the room does not serve.
    crypto::CfbStream encryptor(crypto::CfbStream::Direction::encrypt, state.key, state.outgoing,
                                crypto_.encryptor());
    const std::size_t stuffing = output_.frame_copy_into(state.unwritten, encryptor);
    state.outgoing = encryptor.position();
    state.sent_bytes += static_cast<std::int64_t>(stuffing);
  }
}

void Session::restore_state(const SessionState& state, std::int64_t now_ms) {
  if (state.unterminated.find(static_cast<char>(frame_terminator)) != std::string::npos ||
      state.unterminated.size() >= max_unterminated_frame_bytes) {
    throw std::invalid_argument("the unterminated frame is no unterminated frame");
  }
  crypto_.restore(state.key, state.iv, state.outgoing, state.inbound, state.peer_key_der);
  boost::system::error_code error;
  socket_.assign(boost::asio::ip::tcp::v4(), state.descriptor, error);
  if (error) throw boost::system::system_error(error, "assign");
  begin_serving(state.address);
  udp_port_ = state.udp_port;
  id_ = state.id;
  encrypt_outgoing_ = state.encrypt_outgoing;
  inbound_encrypted_ = state.inbound_encrypted;
  const std::int64_t now_seconds = now();
  receive_window_.restore(state.received_bytes, now_seconds - std::max<std::int64_t>(state.receive_window_age_seconds, 0));
  send_window_.restore(state.sent_bytes, now_seconds - std::max<std::int64_t>(state.send_window_age_seconds, 0));
  handshake_bucket_.restore(state.handshake_level, now_seconds - std::max<std::int64_t>(state.handshake_age_seconds, 0));
  datagram_bucket_.restore(state.datagram_level, now_ms - std::max<std::int64_t>(state.datagram_age_ms, 0));
  accounts_created_ = state.accounts_created;
  total_received_bytes_ = state.total_received_bytes;
  total_sent_bytes_ = state.total_sent_bytes;
  if (!state.unterminated.empty()) {
    frame_reader_.feed(state.unterminated, [](std::string_view) { return true; });
  }
  if (!state.unwritten.empty()) output_.restore_write(state.unwritten);
  for (const auto& frame : state.queued) {
    if (!output_.push(frame.payload, frame.encrypted, false, now_seconds).accepted) {
      throw std::invalid_argument("the queued frames go past the write queue's bound");
    }
  }
}

void Session::resume_restored() {
  boost::system::error_code ignored;
  if (!output_.write_buffer().empty() && make_non_blocking(ignored)) {
    write_state_ = WriteState::writing;
    write_offset_ = 0;
    wait_writable();
  } else if (!output_.empty()) {
    schedule_write(false);
  }
  read_next();
}

}  // namespace network
