#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Public header of the client library: it includes only the library's own
// headers (by relative path, so it works in the source tree and installed
// under <ombrelin/client/>) and the standard library. A program links the
// static libombrelin-client.a and what it uses: OpenSSL's libcrypto (the
// client's RSA key and the AES-CFB streams), LZ4 and threads; the CMake package
// (Ombrelin::Client) and `pkg-config --static ombrelin-client` name them.
// Only names in namespace ombrelin are global in the library, so a program
// may define any other.
#include "client_key.hpp"
#include "command.hpp"
#include "messages.hpp"
#include "../protocol/protocol.hpp"

namespace ombrelin::client {

using Timeout = std::chrono::milliseconds;
/// How long the blocking calls wait unless told otherwise.
constexpr Timeout default_timeout{5000};
/// The client version the server accepts in Login.
constexpr std::uint16_t client_version = 2;

/// The rate a new client keeps what it sends within, in bytes per second: the
/// server's default receive_limit_1, above which it drops a connection's
/// commands (and above its receive_limit_2, 100, it closes the connection).
constexpr double default_pacing_bytes_per_second = 60;
/// The server's default receive_limit_2: a close while this client sent
/// faster than this is taken for a banishment.
constexpr double default_banish_rate_bytes_per_second = 100;

/// Why log_in, say_hello or handshake failed.
enum class HandshakeError {
  none,        ///< the last one succeeded (or none was tried since connect)
  refused,     ///< the server sent Refused: the room is full
  banished,    ///< the server closed the connection while this client sent faster
               ///< than the default receive_limit_2 (the server says nothing first)
  closed,      ///< the server closed the connection (a blocked address, a stop, ...)
  timed_out,   ///< an answer did not come within the timeout
  bad_answer,  ///< an answer came that could not be read, or its sealed key did not open
};

/// A few words for `error`: "refused (the room is full)", "timed out", ...
const char* describe(HandshakeError error);

/// One frame as it came from the server, before and after decoding.
struct Frame {
  /// The frame's bytes with the stuffing undone, still encrypted if it was.
  std::string unstuffed;
  /// It began with 0xF1.
  bool encrypted = false;
  /// Its plaintext began with 0xF0.
  bool compressed = false;
  /// The decoded command; nothing when the frame could not be decoded
  /// (encrypted before the session key is known, or malformed).
  std::optional<Command> command;
};

/// A game client's TCP connection to the server, with blocking calls bounded
/// by timeouts: framing both ways, the login handshake with its own RSA key,
/// the two AES-CFB streams, and one typed sender per client message.
/// Not thread-safe: one thread drives one client.
class Client {
public:
  /// `key` is the RSA key pair to register with; nothing generates a new
  /// 2048-bit one (share one key between many clients to save the time).
  explicit Client(std::shared_ptr<const ClientKey> key = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Connects to host:port, forgetting any earlier connection's session key,
  /// user id and unread bytes. Throws boost::system::system_error on failure.
  void connect(const std::string& host, std::uint16_t port);
  /// The local IPv4 address that later connects bind to (any port), so that
  /// the server sees them come from it, e.g. 127.0.x.y over loopback; empty
  /// (the default) lets the system choose.
  void set_source_address(const std::string& address);
  /// Closes the connection; the server sees the disconnect.
  void close();
  bool connected() const;
  /// True once the server has closed its end (a receive saw end of stream or an error).
  bool peer_closed() const;

  // --- Sending. Each returns false when the bytes could not be written. ---

  /// Sends one command; encrypted (0xF1) when outgoing encryption is on.
  bool send(std::int32_t header, const std::string& body);
  /// Sends one command plain or encrypted regardless of the switch; false
  /// when asked to encrypt before the session key is known.
  bool send(std::int32_t header, const std::string& body, bool encrypted);
  /// Writes the bytes as they are, for hostile and malformed input.
  bool send_raw(const std::string& bytes);

  bool send_login(const std::string& account_key, std::uint16_t udp_port, std::uint16_t version = client_version);
  /// Register with this client's own public key.
  bool send_register();
  /// Register with any bytes as the key.
  bool send_register(const std::string& public_key_der);
  bool send_hello();
  bool send_move(const MoveRecord& record);
  bool send_join(const std::vector<JoinItem>& items);
  bool send_set_field(std::uint32_t key, const std::string& value);
  /// Message: the JSON text as it is.
  bool send_message(const std::string& json);
  bool send_user_data_request(std::uint32_t id, std::uint32_t revision);
  /// StatusQuery over TCP (the server answers it with a datagram to nowhere).
  bool send_status_query();

  // --- Receiving. ---

  /// The next frame, decoded as far as possible; nothing on timeout or when
  /// the connection ended.
  std::optional<Frame> receive_frame(Timeout timeout = default_timeout);
  /// The next decodable command; undecodable frames are skipped.
  std::optional<Command> receive(Timeout timeout = default_timeout);
  /// The next command with `header`; others that arrive first are dropped.
  std::optional<Command> wait_for(std::int32_t header, Timeout timeout = default_timeout);
  /// Every command up to the answer to a UserDataRequest about `probe_user`,
  /// which is sent now (the user must exist). The server handles one
  /// session's commands in order and sends a session's frames in order, so
  /// everything the server had queued for this client before it handled the
  /// probe arrives before the answer. Nothing on timeout.
  std::optional<std::vector<Command>> round_trip(std::uint32_t probe_user,
                                                           Timeout timeout = default_timeout);
  /// round_trip about this client's own user.
  std::optional<std::vector<Command>> round_trip(Timeout timeout = default_timeout);

  // --- Handshake and channel. ---

  /// Login (answered by LoginUnknown), then Register with this client's key,
  /// then opens the sealed key of LoginAccepted. Nothing when an answer does
  /// not come or the sealed key does not open.
  std::optional<LoginAcceptedMessage> log_in(std::uint16_t udp_port = 0, Timeout timeout = default_timeout);
  /// Hello; returns the stage text once Stage and CipherStart have come.
  std::optional<std::string> say_hello(Timeout timeout = default_timeout);
  /// log_in, say_hello, then outgoing encryption on when `encrypt_outgoing`.
  /// False on failure; handshake_error() says why.
  bool handshake(std::uint16_t udp_port = 0, bool encrypt_outgoing = true, Timeout timeout = default_timeout);
  /// Why the last log_in, say_hello or handshake failed; none after a success
  /// and after connect.
  HandshakeError handshake_error() const;
  /// Opens `sealed` and keys both streams with its key and IV; false when it does not open.
  bool accept_session_key(const std::string& sealed);
  bool has_session_key() const;
  /// Encrypt what this client sends (needs the session key).
  void set_encrypt_outgoing(bool on);
  bool encrypts_outgoing() const;
  /// Paces every command sent with send() so that the server's measure of
  /// this connection stays within `budget_bytes_per_second` (its
  /// receive_limit_1); sends then wait as long as needed. A new client paces
  /// at default_pacing_bytes_per_second, so that one talking to a server of
  /// default settings is never cut off; 0 turns pacing off (for a server
  /// whose limits were lifted). send_raw() is never paced. The time a
  /// send waits does not count against the timeouts of log_in, say_hello and
  /// handshake, which bound the waits for the server's answers.
  void set_pacing(double budget_bytes_per_second);
  /// The user id of the last LoginAccepted (0 before).
  std::uint32_t user_id() const;
  const ClientKey& key() const;

  /// A datagram carrying one command for the server's UDP port: header and
  /// body, or, when `encrypted` and the session key is known, 0xF1 and those
  /// bytes run through this client's outgoing stream. That stream is the one
  /// its TCP frames use, and the server decrypts both with one stream too, so
  /// send the datagram only after the server has handled the frames before it.
  std::string datagram(std::int32_t header, const std::string& body, bool encrypted);

private:
  // The socket, the read buffer, the two streams and the pacer live behind
  // this, so the header needs nothing of the transport or the ciphers.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrelin::client
