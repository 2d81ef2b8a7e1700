/*
 * Drives one client connection as a chain of asynchronous completions. Connecting starts the read
 * loop, on_bytes cuts the stream into frames, on_frame decodes them, and on_handshake_command
 * answers each expected command with the next request until the goal is reached; later commands go
 * to the owner's callback. Outgoing frames gather in one buffer while another is being written.
 * The completion handlers check state_ for closed before they act, which is how close() silences
 * operations still pending.
 */
#include "bench/suite/game_connection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "client/messages.hpp"
#include "crypto/cfb_stream.hpp"
#include "crypto/session_crypto.hpp"
#include "game/messages.hpp"
#include "network/frame.hpp"

namespace bench {

namespace {

namespace header = game::header;

/// The server's largest frames are a few kilobytes; this much without a
/// terminator means the stream is broken.
constexpr std::size_t max_unterminated_frame_bytes = 4 * 1024 * 1024;
/// Profile key of the player's name in Join.
constexpr std::uint16_t name_property = 163;
constexpr std::uint16_t protocol_version = 2;

}  // namespace

GameConnection::GameConnection(boost::asio::io_context& io_context, std::shared_ptr<const ombrelin::client::ClientKey> key,
                               Goal goal, std::string name, std::uint16_t udp_port, Callbacks callbacks)
    : socket_(io_context),
      key_(std::move(key)),
      goal_(goal),
      name_(std::move(name)),
      udp_port_(udp_port),
      callbacks_(std::move(callbacks)) {}

// Defined here because CfbStream is only declared in the header, and destroying a unique_ptr needs
// the complete type.
GameConnection::~GameConnection() = default;

void GameConnection::start(const boost::asio::ip::tcp::endpoint& server) {
  connect_started_ = SteadyClock::now();
  state_ = State::connecting;
  // The handler's copy of this pointer keeps the connection alive until the operation completes,
  // so the object must already be owned by a shared_ptr.
  auto self(shared_from_this());
  socket_.async_connect(server, [this, self](const boost::system::error_code& error) {
    if (state_ == State::closed) return;
    if (error) {
      fail("connect: " + error.message());
      return;
    }
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    state_ = State::admission;
    do_read();
  });
}

void GameConnection::close() {
  state_ = State::closed;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void GameConnection::fail(const std::string& what) {
  // Closing before the callback makes any further fail() return here, so ended runs at most once,
  // and not at all after close().
  if (state_ == State::closed) return;
  close();
  if (callbacks_.ended) callbacks_.ended(*this, what);
}

void GameConnection::do_read() {
  auto self(shared_from_this());
  socket_.async_read_some(boost::asio::buffer(read_chunk_),
                          [this, self](const boost::system::error_code& error, std::size_t size) {
                            if (state_ == State::closed) return;
                            if (error) {
                              fail(error == boost::asio::error::eof ? "closed by the server"
                                                                    : "read: " + error.message());
                              return;
                            }
                            on_bytes(size);
                            // A callback run from on_bytes may have closed the connection, in
                            // which case no new read is started.
                            if (state_ != State::closed) do_read();
                          });
}

void GameConnection::on_bytes(std::size_t size) {
  const std::string_view chunk(read_chunk_.data(), size);
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = chunk.find(network::frame_terminator, begin);
    if (end == std::string_view::npos) break;
    // A frame that lies whole within one chunk is decoded in place; only one split across reads is
    // copied. If "ab" arrives first and then "c", a terminator and "d", the frame "abc" is handed
    // on and "d" is kept for the next read.
    if (partial_frame_.empty()) {
      on_frame(chunk.substr(begin, end - begin));
    } else {
      partial_frame_.append(chunk.substr(begin, end - begin));
      const std::string raw = std::move(partial_frame_);
      partial_frame_.clear();
      on_frame(raw);
    }
    // The frame just handled may have closed the connection; the rest of the chunk is then
    // dropped.
    if (state_ == State::closed) return;
    begin = end + 1;
  }
  partial_frame_.append(chunk.substr(begin));
  if (partial_frame_.size() > max_unterminated_frame_bytes) fail("unterminated frame from the server");
}

void GameConnection::on_frame(std::string_view raw) {
  if (raw.empty()) return;
  // The decryptor is null until LoginAccepted has been opened. A frame that does not decode is
  // skipped without ending the connection.
  auto decoded = network::decode_payload(network::unstuff(raw), decryptor_.get());
  if (!decoded) return;
  if (state_ == State::ready) {
    if (callbacks_.command) callbacks_.command(*this, decoded->header, decoded->body);
    return;
  }
  on_handshake_command(decoded->header, decoded->body);
}

void GameConnection::on_handshake_command(std::uint8_t got, const std::string& body) {
  // Checked ahead of the state, so either answer ends the handshake at whatever step it has
  // reached.
  if (got == header::Refused) {
    fail("refused");
    return;
  }
  if (got == header::Error) {
    fail("error answer from the server");
    return;
  }
  switch (state_) {
    case State::admission:
      // As in the later steps, a command other than the awaited one is ignored and the state stays
      // as it is.
      if (got != header::Admitted) return;
      admitted_at_ = SteadyClock::now();
      if (goal_ == Goal::admitted) {
        become_ready();
        return;
      }
      state_ = State::login;
      send(header::Login, ombrelin::client::login_body(std::string(), protocol_version, udp_port_));
      return;
    case State::login:
      if (got != header::LoginUnknown) return;
      state_ = State::registering;
      send(header::Register, key_->public_key_der());
      return;
    case State::registering: {
      if (got != header::LoginAccepted) return;
      const auto accepted = ombrelin::client::parse_login_accepted(body);
      const auto opened = accepted ? key_->open_sealed(accepted->sealed) : std::nullopt;
      // The opened text must be exactly the key followed by the IV: the second substr below takes
      // everything after the key, so a longer text would give an IV of the wrong length.
      if (!opened || opened->size() != crypto::session_key_bytes + crypto::session_iv_bytes) {
        fail("LoginAccepted did not open");
        return;
      }
      const std::string key = opened->substr(0, crypto::session_key_bytes);
      const std::string iv = opened->substr(crypto::session_key_bytes);
      // Each direction gets a stream of its own, because a CFB stream's state advances with the
      // data passed through it.
      encryptor_ = std::make_unique<crypto::CfbStream>(crypto::CfbStream::Direction::encrypt, key, iv);
      decryptor_ = std::make_unique<crypto::CfbStream>(crypto::CfbStream::Direction::decrypt, key, iv);
      user_id_ = accepted->id;
      state_ = State::hello;
      // Hello still leaves unencrypted: the encryptor exists by now, but encrypt_outgoing_ is set
      // only at CipherStart.
      send(header::Hello, std::string_view());
      return;
    }
    case State::hello:
      // CipherStart counts only after Stage; one that comes earlier is ignored and not remembered.
      if (got == header::Stage) stage_seen_ = true;
      if (got != header::CipherStart || !stage_seen_) return;
      // Set before anything more is sent, so that Join, or the owner's first command with
      // Goal::hello, is already encrypted.
      encrypt_outgoing_ = true;
      if (goal_ == Goal::hello) {
        become_ready();
        return;
      }
      state_ = State::joining;
      send(header::Join, ombrelin::client::join_body({{name_property, name_}}));
      send(header::UserDataRequest, ombrelin::client::user_data_request_body(user_id_, 0));
      return;
    case State::joining: {
      if (got != header::UserData) return;
      const auto data = ombrelin::client::parse_user_data(body);
      // User data about anyone else does not complete the join.
      if (data && data->id == user_id_) become_ready();
      return;
    }
    default:
      return;
  }
}

void GameConnection::become_ready() {
  state_ = State::ready;
  if (callbacks_.ready) callbacks_.ready(*this);
}

void GameConnection::send(std::uint8_t command_header, std::string_view body, bool flush_now) {
  if (state_ == State::closed) return;
  // The frame is encoded as it is queued, with the cipher setting of that moment, so a frame
  // queued before CipherStart stays plain even if it is written later.
  network::append_frame(pending_writes_, network::encode_payload(command_header, body),
                        encrypt_outgoing_ ? encryptor_.get() : nullptr);
  if (flush_now) flush();
}

void GameConnection::flush() {
  // While connecting, frames only wait in pending_writes_, since the socket cannot take them yet.
  if (!write_in_flight_ && state_ != State::connecting && state_ != State::closed) do_write();
}

void GameConnection::do_write() {
  if (pending_writes_.empty()) return;
  // async_write reads from writing_ until it completes, so that buffer must not change meanwhile;
  // sends made during the write go to pending_writes_.
  writing_.swap(pending_writes_);
  pending_writes_.clear();
  write_in_flight_ = true;
  auto self(shared_from_this());
  boost::asio::async_write(socket_, boost::asio::buffer(writing_),
                           [this, self](const boost::system::error_code& error, std::size_t) {
                             write_in_flight_ = false;
                             if (state_ == State::closed) return;
                             if (error) {
                               fail("write: " + error.message());
                               return;
                             }
                             // Picks up whatever was queued during the write; the chain ends when
                             // nothing waits.
                             do_write();
                           });
}

}  // namespace bench
