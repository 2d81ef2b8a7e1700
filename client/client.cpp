#include "client/client.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/rate_pacer.hpp"
#include "crypto/cfb_stream.hpp"
#include "crypto/session_crypto.hpp"
#include "network/frame.hpp"

namespace ombrelin::client {

namespace {

using SteadyClock = std::chrono::steady_clock;

/// Bytes read per call of the socket.
constexpr std::size_t read_chunk_bytes = 64 * 1024;
/// Bytes the server may send without a terminator before the client gives up
/// on the connection.
constexpr std::size_t max_unterminated_bytes = 4 * 1024 * 1024;

// As a char, so that it compares equal to a byte of a std::string: where char is signed, the byte
// 0xF1 reads as -15 and would never equal the integer 241.
constexpr char encrypted_marker = static_cast<char>(protocol::encrypted_marker);
constexpr char compressed_marker = static_cast<char>(protocol::compressed_marker);

// Clamped at zero because poll takes a negative timeout as "wait forever". A deadline already
// passed thus still allows one check that does not block.
int remaining_ms(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

struct Client::Impl {
  explicit Impl(std::shared_ptr<const ClientKey> key) : key_(std::move(key)), socket_(io_context_) {}

  bool wait_readable(SteadyClock::time_point deadline);
  Frame decode(const std::string& raw);

  std::shared_ptr<const ClientKey> key_;
  boost::asio::io_context io_context_;
  boost::asio::ip::tcp::socket socket_;
  // Where connects bind first; empty: the system chooses.
  std::string source_address_;
  // Bytes before read_offset_ have been handed out already and are erased at the next read.
  std::string read_buffer_;
  // Where the next frame in read_buffer_ begins.
  std::size_t read_offset_ = 0;
  // Set when a read fails or the unterminated limit is passed, and cleared only by a connect that
  // succeeds.
  bool peer_closed_ = false;
  // Null until accept_session_key succeeds. TCP frames and datagrams share it.
  std::unique_ptr<crypto::CfbStream> encryptor_;
  std::unique_ptr<crypto::CfbStream> decryptor_;
  bool encrypt_outgoing_ = false;
  std::uint32_t user_id_ = 0;
  RatePacer pacer_{default_pacing_bytes_per_second};
  // A Refused came on this connection (whoever was waiting for something else).
  bool refused_seen_ = false;
  // The highest rate the server saw of this connection, as far as this side
  // can tell, taken after every send: the count restarts after Register,
  // which is just when a flooding client is banished.
  double highest_rate_ = 0;
  HandshakeError handshake_error_ = HandshakeError::none;

  // Why a wait for an answer ended without one.
  HandshakeError failure_of_wait() const;
  // Why a send failed.
  HandshakeError failure_of_send() const;
  // Time spent so far waiting before sends to keep within the pacing budget.
  SteadyClock::duration paced_{};
};

namespace {

/// A deadline for answers that does not count the time this client spends
/// pacing its own sends: at 60 bytes/s a Register waits about five seconds,
/// which would otherwise eat the whole timeout of the handshake.
class AnswerDeadline {
public:
  // Remembers the paced total at the start, so that only waits made later extend the deadline.
  AnswerDeadline(Timeout timeout, const SteadyClock::duration& paced)
      : paced_(paced), paced_at_start_(paced), deadline_(SteadyClock::now() + timeout) {}
  Timeout left() const {
    // With a 5000 ms timeout, 2000 ms gone and 1500 ms of them spent pacing, 5000 + 1500 - 2000 =
    // 4500 ms are left. The result can be negative, which receive_frame treats as time run out.
    return std::chrono::duration_cast<Timeout>(deadline_ + (paced_ - paced_at_start_) - SteadyClock::now());
  }

private:
  // A reference to the running total, not a copy, so that pacing done after construction is seen;
  // the total must outlive this object.
  const SteadyClock::duration& paced_;
  SteadyClock::duration paced_at_start_;
  SteadyClock::time_point deadline_;
};

}  // namespace

HandshakeError Client::Impl::failure_of_wait() const {
  // Tested first, because a close may follow a Refused and would otherwise hide the reason.
  if (refused_seen_) return HandshakeError::refused;
  if (peer_closed_ || !socket_.is_open()) {
    // A guess from this side's own sending: a peak of 101 bytes/s gives banished, exactly 100
    // gives closed.
    return highest_rate_ > default_banish_rate_bytes_per_second
               ? HandshakeError::banished
               : HandshakeError::closed;
  }
  return HandshakeError::timed_out;
}

HandshakeError Client::Impl::failure_of_send() const {
  // Only a Refused that receive has already decoded can be told apart here; any other failed send
  // counts as closed.
  return refused_seen_ ? HandshakeError::refused : HandshakeError::closed;
}

const char* describe(HandshakeError error) {
  switch (error) {
    case HandshakeError::none:
      return "no error";
    case HandshakeError::refused:
      return "refused (the room is full)";
    case HandshakeError::banished:
      return "banished (sent faster than the server's receive limit)";
    case HandshakeError::closed:
      return "closed by the server";
    case HandshakeError::timed_out:
      return "timed out";
    case HandshakeError::bad_answer:
      return "an answer that could not be read";
  }
  // Reached only by a value outside the enum. With no default case, the compiler can warn about an
  // enumerator left out of the switch.
  return "unknown error";
}

Client::Client(std::shared_ptr<const ClientKey> key)
    : impl_(std::make_unique<Impl>(key ? std::move(key) : ClientKey::generate())) {}

Client::~Client() { close(); }

bool Client::peer_closed() const { return impl_->peer_closed_; }
bool Client::has_session_key() const { return impl_->encryptor_ != nullptr; }
// Does not ask for a key: with the switch on and no session key, send returns false.
void Client::set_encrypt_outgoing(bool on) { impl_->encrypt_outgoing_ = on; }
bool Client::encrypts_outgoing() const { return impl_->encrypt_outgoing_; }
void Client::set_pacing(double budget_bytes_per_second) { impl_->pacer_.set_budget(budget_bytes_per_second); }
std::uint32_t Client::user_id() const { return impl_->user_id_; }
HandshakeError Client::handshake_error() const { return impl_->handshake_error_; }
const ClientKey& Client::key() const { return *impl_->key_; }

void Client::connect(const std::string& host, std::uint16_t port) {
  close();
  impl_->read_buffer_.clear();
  impl_->read_offset_ = 0;
  impl_->encryptor_.reset();
  impl_->decryptor_.reset();
  impl_->encrypt_outgoing_ = false;
  impl_->user_id_ = 0;
  impl_->refused_seen_ = false;
  impl_->highest_rate_ = 0;
  impl_->handshake_error_ = HandshakeError::none;
  boost::asio::ip::tcp::resolver resolver(impl_->io_context_);
  if (impl_->source_address_.empty()) {
    boost::asio::connect(impl_->socket_, resolver.resolve(host, std::to_string(port)));
  } else {
    const boost::asio::ip::tcp::endpoint local(boost::asio::ip::make_address_v4(impl_->source_address_), 0);
    boost::asio::ip::tcp::endpoint remote;
    for (const auto& entry : resolver.resolve(host, std::to_string(port), boost::asio::ip::tcp::resolver::numeric_service)) {
      if (entry.endpoint().address().is_v4()) {
        remote = entry.endpoint();
        break;
      }
    }
    impl_->socket_.open(boost::asio::ip::tcp::v4());
    impl_->socket_.bind(local);
    impl_->socket_.connect(remote);
  }
  impl_->socket_.set_option(boost::asio::ip::tcp::no_delay(true));
  impl_->peer_closed_ = false;
  impl_->pacer_.start(RatePacer::Clock::now());
}

void Client::set_source_address(const std::string& address) { impl_->source_address_ = address; }

void Client::close() {
  boost::system::error_code ignored;
  // The check makes repeated calls harmless, as connect and the destructor both call this. Errors
  // are ignored because the peer may already be gone.
  if (impl_->socket_.is_open()) {
    impl_->socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    impl_->socket_.close(ignored);
  }
}

// A close by the server shows here only after a receive has run into it.
bool Client::connected() const { return impl_->socket_.is_open() && !impl_->peer_closed_; }

bool Client::send(std::int32_t header, const std::string& body) { return send(header, body, impl_->encrypt_outgoing_); }

bool Client::send(std::int32_t header, const std::string& body, bool encrypted) {
  // Refused before anything is encoded, so the cipher stream and the pacer stay as they were.
  if (encrypted && !impl_->encryptor_) return false;
  std::string frame;
  // Encrypting moves the outgoing stream on, so frames must reach the server in the order they are
  // built here.
  network::append_frame(frame, network::encode_payload(header, body), encrypted ? impl_->encryptor_.get() : nullptr);
  // The server meters a frame without its terminator.
  const std::size_t metered_bytes = frame.size() - 1;
  if (impl_->pacer_.enabled()) {
    const auto delay = impl_->pacer_.delay_for(metered_bytes, RatePacer::Clock::now());
    std::this_thread::sleep_for(delay);
    // Added to the total so that AnswerDeadline can give this time back to the handshake's waits.
    impl_->paced_ += delay;
  }
  if (!send_raw(frame)) return false;
  // Counted only after a successful write, so a failed send does not raise the measured rate.
  impl_->pacer_.sent(metered_bytes);
  impl_->highest_rate_ = std::max(impl_->highest_rate_, impl_->pacer_.measured_rate(RatePacer::Clock::now()));
  // The server starts counting afresh once it has handled these two.
  if (header == protocol::header::Login || header == protocol::header::Register) impl_->pacer_.restart_count();
  return true;
}

bool Client::send_raw(const std::string& bytes) {
  if (!impl_->socket_.is_open()) return false;
  boost::system::error_code ec;
  // Loops until all bytes are written or an error occurs, so a failure may come after some of them
  // have gone out. Bytes a caller passes straight to send_raw enter neither the pacer's count nor
  // highest_rate_.
  boost::asio::write(impl_->socket_, boost::asio::buffer(bytes), ec);
  return !ec;
}

bool Client::send_login(const std::string& account_key, std::uint16_t udp_port, std::uint16_t version) {
  return send(protocol::header::Login, login_body(account_key, version, udp_port));
}

bool Client::send_register() { return send_register(impl_->key_->public_key_der()); }

bool Client::send_register(const std::string& public_key_der) { return send(protocol::header::Register, public_key_der); }

bool Client::send_hello() { return send(protocol::header::Hello, std::string()); }

bool Client::send_move(const MoveRecord& record) { return send(protocol::header::Move, move_body(record)); }

bool Client::send_join(const std::vector<JoinItem>& items) { return send(protocol::header::Join, join_body(items)); }

bool Client::send_set_field(std::uint32_t key, const std::string& value) {
  return send(protocol::header::SetField, set_field_body(key, value));
}

bool Client::send_message(const std::string& json) { return send(protocol::header::Message, json); }

bool Client::send_user_data_request(std::uint32_t id, std::uint32_t revision) {
  return send(protocol::header::UserDataRequest, user_data_request_body(id, revision));
}

bool Client::send_status_query() { return send(protocol::header::StatusQuery, std::string()); }

bool Client::Impl::wait_readable(SteadyClock::time_point deadline) {
  pollfd descriptor{socket_.native_handle(), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&descriptor, 1, remaining_ms(deadline));
    // Holds for a hang-up or an error too, not just for data; the read that follows reports which
    // it was.
    if (ready > 0) return true;
    if (ready == 0) return false;
    // A signal only interrupts the wait: the loop polls again with the time that remains, not with
    // the full timeout.
    if (errno != EINTR) return false;
  }
}

std::optional<Frame> Client::receive_frame(Timeout timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // With the offset at 0 and the terminator at index 4, the frame is bytes 0 to 3 and the next
    // one begins at 5.
    const std::size_t end = impl_->read_buffer_.find(network::frame_terminator, impl_->read_offset_);
    if (end != std::string::npos) {
      const std::string raw = impl_->read_buffer_.substr(impl_->read_offset_, end - impl_->read_offset_);
      impl_->read_offset_ = end + 1;
      // The server never sends empty frames; skip one rather than report it.
      if (raw.empty()) continue;
      return impl_->decode(raw);
    }
    // Looked at only when no whole frame is buffered, so frames that came before a close are still
    // delivered after it.
    if (!impl_->socket_.is_open() || impl_->peer_closed_) return std::nullopt;
    if (!impl_->wait_readable(deadline)) return std::nullopt;
    char chunk[read_chunk_bytes];
    boost::system::error_code ec;
    const std::size_t got = impl_->socket_.read_some(boost::asio::buffer(chunk, sizeof chunk), ec);
    // End of stream arrives as an error code as well, so an orderly close and a broken connection
    // end the same way.
    if (ec) {
      impl_->peer_closed_ = true;
      return std::nullopt;
    }
    // Frames already taken are cut off once per read, not once per frame.
    impl_->read_buffer_.erase(0, impl_->read_offset_);
    impl_->read_offset_ = 0;
    impl_->read_buffer_.append(chunk, got);
    // What was left before this read held no terminator, so the size is that of the unfinished
    // frame plus the chunk just read. peer_closed_ is set by hand because close() does not set it,
    // and failure_of_wait looks at it.
    if (impl_->read_buffer_.size() > max_unterminated_bytes) {
      impl_->peer_closed_ = true;
      close();
      return std::nullopt;
    }
  }
}

// Must see each encrypted frame once and in arrival order, as decryption moves the incoming stream
// on. A frame that cannot be decoded is still returned, without a command, so that the caller can
// inspect its bytes.
Frame Client::Impl::decode(const std::string& raw) {
  Frame frame;
  frame.unstuffed = network::unstuff(raw);
  std::string plain = frame.unstuffed;
  if (!plain.empty() && plain[0] == encrypted_marker) {
    frame.encrypted = true;
    if (!decryptor_) return frame;
    // The marker travels in the clear and is no part of the cipher stream; decrypting it too would
    // put the stream one byte ahead of the server's.
    plain.erase(0, 1);
    decryptor_->process(&plain[0], plain.size());
    // Only one level of encryption: a second 0xF1 is the header 241.
    if (!plain.empty() && plain[0] == encrypted_marker) {
      frame.command = Command(static_cast<std::uint8_t>(plain[0]), plain.substr(1));
      return frame;
    }
  }
  // Taken before plain is moved away below. It records only the marker, so it stays true when the
  // payload then fails to decode.
  frame.compressed = !plain.empty() && plain[0] == compressed_marker;
  // No cipher is passed, because any encryption has been undone above.
  auto decoded = network::decode_payload(std::move(plain), nullptr);
  if (decoded) frame.command = Command(decoded->header, std::move(decoded->body));
  return frame;
}

std::optional<Command> Client::receive(Timeout timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // Recomputed for each frame, so that skipped frames do not prolong the wait.
    auto frame = receive_frame(std::chrono::duration_cast<Timeout>(deadline - SteadyClock::now()));
    if (!frame) return std::nullopt;
    // Noted here because wait_for drops a Refused when it is waiting for another header;
    // failure_of_wait can then still name the reason.
    if (frame->command && frame->command->header() == protocol::header::Refused) impl_->refused_seen_ = true;
    if (frame->command) return frame->command;
  }
}

std::optional<Command> Client::wait_for(std::int32_t header, Timeout timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    auto command = receive(std::chrono::duration_cast<Timeout>(deadline - SteadyClock::now()));
    if (!command) return std::nullopt;
    if (command->header() == header) return command;
  }
}

std::optional<std::vector<Command>> Client::round_trip(std::uint32_t probe_user, Timeout timeout) {
  // Set before the send, so time spent pacing the probe does come out of this timeout, unlike in
  // the handshake.
  const auto deadline = SteadyClock::now() + timeout;
  if (!send_user_data_request(probe_user, 0)) return std::nullopt;
  std::vector<Command> before;
  for (;;) {
    auto command = receive(std::chrono::duration_cast<Timeout>(deadline - SteadyClock::now()));
    if (!command) return std::nullopt;
    if (command->header() == protocol::header::UserData) {
      const auto data = parse_user_data(command->body());
      // A UserData about someone else, or one that does not parse, is not the answer and is kept
      // with the other commands.
      if (data && data->id == probe_user) return before;
    }
    before.push_back(std::move(*command));
  }
}

std::optional<std::vector<Command>> Client::round_trip(Timeout timeout) {
  return round_trip(impl_->user_id_, timeout);
}

bool Client::accept_session_key(const std::string& sealed) {
  const auto opened = impl_->key_->open_sealed(sealed);
  // The exact length is required so that the split below yields a whole key and a whole IV. On
  // failure, streams installed earlier stay in place.
  if (!opened || opened->size() != crypto::session_key_bytes + crypto::session_iv_bytes) return false;
  const std::string key = opened->substr(0, crypto::session_key_bytes);
  const std::string iv = opened->substr(crypto::session_key_bytes);
  // Both streams start fresh at the IV, where the server's start.
  impl_->encryptor_ = std::make_unique<crypto::CfbStream>(crypto::CfbStream::Direction::encrypt, key, iv);
  // A separate stream, because CFB feeds ciphertext back into its state and the two directions
  // carry different ciphertext.
  impl_->decryptor_ = std::make_unique<crypto::CfbStream>(crypto::CfbStream::Direction::decrypt, key, iv);
  return true;
}

std::optional<LoginAcceptedMessage> Client::log_in(std::uint16_t udp_port, Timeout timeout) {
  // One deadline covers both answers: the wait for LoginAccepted gets what the wait for
  // LoginUnknown left over.
  const AnswerDeadline deadline(timeout, impl_->paced_);
  const auto left = [&] { return deadline.left(); };
  const auto fail = [this](HandshakeError error) -> std::optional<LoginAcceptedMessage> {
    impl_->handshake_error_ = error;
    return std::nullopt;
  };
  if (!send_login(std::string(), udp_port)) return fail(impl_->failure_of_send());
  if (!wait_for(protocol::header::LoginUnknown, left())) return fail(impl_->failure_of_wait());
  if (!send_register()) return fail(impl_->failure_of_send());
  const auto accepted_command = wait_for(protocol::header::LoginAccepted, left());
  if (!accepted_command) return fail(impl_->failure_of_wait());
  auto accepted = parse_login_accepted(accepted_command->body());
  if (!accepted || !accept_session_key(accepted->sealed)) return fail(HandshakeError::bad_answer);
  // Stored only once the sealed key has opened, so a failed login does not change user_id(). The
  // round_trip without a user probes with this id.
  impl_->user_id_ = accepted->id;
  impl_->handshake_error_ = HandshakeError::none;
  return accepted;
}

std::optional<std::string> Client::say_hello(Timeout timeout) {
  const AnswerDeadline deadline(timeout, impl_->paced_);
  const auto left = [&] { return deadline.left(); };
  const auto fail = [this](HandshakeError error) -> std::optional<std::string> {
    impl_->handshake_error_ = error;
    return std::nullopt;
  };
  if (!send_hello()) return fail(impl_->failure_of_send());
  // Stage has to be awaited before CipherStart: wait_for drops other commands, so the reverse
  // order would lose a Stage that came first.
  const auto stage = wait_for(protocol::header::Stage, left());
  if (!stage) return fail(impl_->failure_of_wait());
  if (!wait_for(protocol::header::CipherStart, left())) return fail(impl_->failure_of_wait());
  // Parsed after both answers have come, so an unreadable Stage does not leave CipherStart unread.
  auto text = parse_stage(stage->body());
  if (!text) return fail(HandshakeError::bad_answer);
  impl_->handshake_error_ = HandshakeError::none;
  return text;
}

bool Client::handshake(std::uint16_t udp_port, bool encrypt_outgoing, Timeout timeout) {
  // Shared by both steps: if log_in uses 3000 of 5000 ms without pacing, say_hello gets about
  // 2000.
  const AnswerDeadline deadline(timeout, impl_->paced_);
  if (!log_in(udp_port, timeout)) return false;
  if (!say_hello(deadline.left())) return false;
  // Switched on only after Hello, so on a fresh connection the handshake itself goes out
  // unencrypted.
  impl_->encrypt_outgoing_ = encrypt_outgoing;
  return true;
}

std::string Client::datagram(std::int32_t header, const std::string& body, bool encrypted) {
  // Only the low byte of the header is kept. No stuffing or terminator is added, since a datagram
  // has its own boundaries.
  std::string bytes(1, static_cast<char>(header & 0xFF));
  bytes += body;
  // Without a session key the plain bytes are returned, whereas send reports false in that case.
  if (!encrypted || !impl_->encryptor_) return bytes;
  impl_->encryptor_->process(&bytes[0], bytes.size());
  return std::string(1, encrypted_marker) + bytes;
}

}  // namespace ombrelin::client
