#include "network/session.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "base/logger.hpp"
#include "network/encoding.hpp"
#include "network/frame.hpp"
#include "protocol/protocol.hpp"

// The session's datagrams and its hold: the two ways in besides the read
// loop, which both must keep the order in which the peer sent things.

namespace network {

namespace {

// A datagram decrypts to a frame when a header is left that is no marker of
// the transport; anything else was not encrypted at this point of the
// client's stream (anyone can send from a client's address and port).
bool is_frame(const std::string& plain) {
  if (plain.empty()) return false;
  const auto first = static_cast<std::uint8_t>(plain[0]);
  return first != ombrelin::protocol::encrypted_marker && first != ombrelin::protocol::compressed_marker;
}

}  // namespace

void Session::receive_datagram(std::string_view datagram, const boost::asio::ip::udp::endpoint& source,
                               std::int64_t now_ms) {
  if (datagram.empty()) return;
  auto header = static_cast<std::uint8_t>(datagram[0]);
  if (values_.inbound_encrypted && header != ombrelin::protocol::encrypted_marker) {
    // Anyone can send from the peer's address and port; once the peer
    // encrypts, only what decrypts on its stream is its own. Checked before
    // a hold defers it, so that forgeries take none of the places kept for
    // the peer's datagrams.
    count_drop(DropReason::plain_datagram);
    log_peer_error(base::format_message("Dropped datagram 0x%08x of user %d from %s: not encrypted",
                                        static_cast<int>(header), values_.id, values_.address));
    return;
  }
  if (hold_.held()) {
    // The frames it read before its answer is made come first: they and the
    // datagrams share one stream to decrypt, in the order they were sent.
    hold_.defer(DeferredDatagram{std::string(datagram), source, now_ms});
    return;
  }
  std::string body(datagram.substr(1));
  if (header == ombrelin::protocol::encrypted_marker) {
    auto& decryptor = crypto_.decryptor();
    const auto before = decryptor.position();
    std::string plain = decryptor.process(body);
    if (!is_frame(plain)) {
      // The stream goes back to where it was, so that the client's own frames are still understood.
      decryptor.rewind(before);
      return;
    }
    header = static_cast<std::uint8_t>(plain[0]);
    values_.inbound_encrypted = true;
    if (!ombrelin::protocol::is_client_header(header)) {
      // The client's own bytes, at this point of its stream: they stay taken,
      // so that what it encrypts next is understood.
      count_drop(DropReason::not_a_command);
      log_peer_error(base::format_message("Dropped datagram 0x%08x of user %d from %s: no client command",
                                          static_cast<int>(header), values_.id, values_.address));
      return;
    }
    body = plain.substr(1);
  }
  // Datagram bytes are not metered with the session's TCP bytes; their
  // number is bounded here instead, silently, as the sender decides it.
  if (!datagram_bucket_.take(now_ms)) {
    count_drop(DropReason::datagram_rate);
    return;
  }
  handle_own(Command::from_datagram(header, std::move(body), shared_from_this(), source));
}

void Session::hold_for_answer() {
  // What was broadcast before the hold goes ahead of the answer.
  OutputQueue& queue = output_.queue();
  hold_.begin();
  // Nothing more is read until what the peer sent during the hold is handled.
  read_stops_.stop(ReadStop::hold);
  // Frames queued from here on wait behind the answer.
  queue.set_mark();
}

void Session::release_with_answer(const Command& answer) { release_hold(&answer); }

void Session::release_without_answer() { release_hold(nullptr); }

void Session::release_hold(const Command* answer) {
  // Broadcasts during the hold wait behind the mark, as they would have
  // been queued while the session was held.
  OutputQueue& queue = output_.queue();
  hold_.end();
  // The answer goes before what was queued during the hold, as it would have
  // had it been made at once; then all of it leaves as an answer does.
  if (answer) {
    enqueue(encode_payload(answer->header(), answer->body()), now(), false, true);
  } else {
    queue.unmark();
  }
  if (!output_.queue().empty()) schedule_write(true);
  auto self(shared_from_this());
  boost::asio::post(io_context_, [this, self]() { continue_after_hold(); });
}

void Session::continue_after_hold() {
  if (hold_.held() || !online_) return;
  if (!socket_.is_open()) {
    // Closed during the hold, with no read armed that would see it.
    disconnect();
    return;
  }
  // False when the session ended or is held again; that hold's end goes on from here.
  if (!after_frames(frame_reader_.resume([this](std::string_view raw_frame) { return handle_frame(raw_frame); })))
    return;
  // A datagram that holds the session again makes the ones after it wait again, in order.
  for (auto& datagram : hold_.take_deferred()) receive_datagram(datagram.bytes, datagram.source, datagram.arrived_ms);
  if (hold_.held()) return;
  resume_reading(ReadStop::hold);
}

}  // namespace network
