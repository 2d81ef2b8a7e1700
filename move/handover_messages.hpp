#pragma once

// The messages of a room's hand-over between two hosts, as they travel inside
// the TLS channel. Each is one frame: a type byte, the body's length (u32,
// big-endian) and the body. Numbers are big-endian; a text is a u16 length and
// its bytes; a nonce is its 16 bytes as they are.
//
//   hello     (sender)  u16 channel version, text build version,
//                       u16 count + u32 formats it writes, text room name
//   accept    (standby) u32 format chosen, nonce of this move
//   refuse    (standby) text reason
//   state     (sender)  nonce, u32 format, the state's bytes (the rest)
//   serving   (standby) nonce
//   failed    (standby) nonce, text reason
//   go        (sender)  nonce
//   take back (sender)  nonce, text reason

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace move {

/// The version of this exchange that this build speaks (the hello's first field).
constexpr std::uint16_t handover_channel_version = 1;
/// The most bytes of a state message's body: the room's state (every
/// session's keys, positions and queued frames, accounts, connection images)
/// runs to tens of MiB for a full room.
constexpr std::uint32_t max_handover_state_bytes = 256u * 1024 * 1024;
/// The most bytes of any other message's body.
constexpr std::uint32_t max_handover_control_bytes = 64u * 1024;
/// The most bytes of a text field (a version, a room's name, a reason).
constexpr std::size_t max_handover_text_bytes = 1024;
/// The most state formats a hello may name.
constexpr std::size_t max_handover_formats = 64;
/// The bytes of a frame's type and length.
constexpr std::size_t handover_frame_header_bytes = 5;
/// The bytes of a move's nonce.
constexpr std::size_t handover_nonce_bytes = 16;

/// The nonce that the standby draws for one move and every later message of
/// that move carries.
using HandoverNonce = std::array<unsigned char, handover_nonce_bytes>;

/// The frame's type byte.
enum class HandoverMessageType : std::uint8_t {
  hello = 1,
  accept = 2,
  refuse = 3,
  state = 4,
  serving = 5,
  failed = 6,
  go = 7,
  take_back = 8,
};

/// The sender's first message: who it is and what it can write.
struct Hello {
  std::uint16_t channel_version = handover_channel_version;
  std::string build_version;
  std::vector<std::uint32_t> formats;
  std::string room_name;
  bool operator==(const Hello& other) const;
};

/// The standby takes the room in `format`; the move's later messages carry `nonce`.
struct Accept {
  std::uint32_t format = 0;
  HandoverNonce nonce{};
  bool operator==(const Accept& other) const;
};

/// The standby will not take the room.
struct Refuse {
  std::string reason;
  bool operator==(const Refuse& other) const;
};

/// The room's state, opaque to the channel.
struct State {
  HandoverNonce nonce{};
  std::uint32_t format = 0;
  std::string bytes;
  bool operator==(const State& other) const;
};

/// The standby restored the room and can serve it; it waits for go.
struct Serving {
  HandoverNonce nonce{};
  bool operator==(const Serving& other) const;
};

/// The standby could not restore the room; the sender keeps it.
struct Failed {
  HandoverNonce nonce{};
  std::string reason;
  bool operator==(const Failed& other) const;
};

/// The sender gives the room up: from this message on the standby owns it.
struct Go {
  HandoverNonce nonce{};
  bool operator==(const Go& other) const;
};

/// The sender keeps the room (or takes it back); the standby drops what it restored.
struct TakeBack {
  HandoverNonce nonce{};
  std::string reason;
  bool operator==(const TakeBack& other) const;
};

/// One message of the exchange.
using HandoverMessage = std::variant<Hello, Accept, Refuse, State, Serving, Failed, Go, TakeBack>;

/// The message's type byte.
HandoverMessageType type_of(const HandoverMessage& message);
/// The message's name as the log and the refusals write it ("hello", "take back").
std::string message_name(HandoverMessageType type);
/// Whether `byte` is the type byte of a message.
bool is_message_type(std::uint8_t byte);
/// The most body bytes a message of `type` may declare.
std::uint32_t max_body_bytes(HandoverMessageType type);

/// The whole frame of `message`. Throws std::invalid_argument for a message
/// that breaks a bound (a text, the formats or the state too long): our own fault.
std::string encode_message(const HandoverMessage& message);

/// A body read as a message of `type`, or why not.
struct DecodedMessage {
  std::optional<HandoverMessage> message;
  std::string error;
};

/// Reads `body` as a message of `type`; never reads past its end, and refuses
/// a body with bytes left over.
DecodedMessage decode_message(HandoverMessageType type, std::string_view body);

/// The nonce as hex, for the log.
std::string nonce_text(const HandoverNonce& nonce);

}  // namespace move
