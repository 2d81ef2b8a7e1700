/*
 * Turns messages into command bodies and back, keeping no state between calls. A builder encodes
 * its arguments one after another and wraps them in a Command with the matching header; a parser
 * reads fields in the order the body holds them and returns how far it got. Nothing in a body
 * built here names its fields, so the order and width of the calls are the wire format, and
 * swapping two of them changes the protocol.
 */
#include "game/messages.hpp"

#include <utility>

#include "network/encoding.hpp"

namespace game {

using network::Command;

namespace {

// The cast keeps the bit pattern, so a negative id still has an encoding: -1 goes out as
// 4294967295.
std::string encode_id(std::int32_t id) { return network::encode_u32(static_cast<std::uint32_t>(id)); }

}  // namespace

Command Logout(std::int32_t id) { return Command(header::Logout, encode_id(id)); }

Command Logout() { return Command(header::Logout, std::string()); }

Command CipherStart() { return Command(header::CipherStart, std::string()); }

// The id comes after two strings of varying length, so a reader has to take both strings before it
// can find the id.
Command LoginAccepted(const std::string& sealed, const std::string& signature, std::int32_t id) {
  std::string body = network::encode_string(sealed);
  body += network::encode_string(signature);
  body += encode_id(id);
  return Command(header::LoginAccepted, std::move(body));
}

// The id goes ahead of the same five fields, in the same order and widths, that parse_move reads:
// 4 + 2 + 2 + 2 + 1 + 1 = 12 bytes.
Command MoveRelay(std::int32_t id, std::uint16_t first, std::uint16_t second, std::uint16_t third,
                  std::uint8_t fourth, std::uint8_t fifth) {
  std::string body = encode_id(id);
  body += network::encode_u16(first);
  body += network::encode_u16(second);
  body += network::encode_u16(third);
  body += network::encode_u8(fourth);
  body += network::encode_u8(fifth);
  return Command(header::MoveRelay, std::move(body));
}

Command LoginUnknown() { return Command(header::LoginUnknown, std::string()); }

Command Admitted() { return Command(header::Admitted, std::string()); }

// The bytes are the whole body as they stand, without the encode_string that Stage puts around its
// text.
Command UserData(const std::string& bytes) { return Command(header::UserData, bytes); }

Command Revision(std::uint32_t id, std::uint32_t revision) {
  return Command(header::Revision, network::encode_u32(id) + network::encode_u32(revision));
}

Command Refused() { return Command(header::Refused, std::string()); }

Command Error(std::uint32_t code) { return Command(header::Error, network::encode_u32(code)); }

Command Stage(const std::string& text) { return Command(header::Stage, network::encode_string(text)); }

Command MessageRelay(const std::string& envelope, const std::string& message) {
  std::string body = network::encode_string(envelope);
  body += network::encode_string(message);
  return Command(header::MessageRelay, std::move(body));
}

// The parsers read through a cursor rather than a mutable copy: the fields and
// the count consumed are the same, and the body is neither changed nor copied.

std::size_t parse_u32(const std::string& body, std::uint32_t& value) {
  network::BodyReader reader(body);
  // Overwritten even when the body is short, so the value alone cannot tell a missing field from a
  // zero that was sent.
  value = reader.read_u32();
  return reader.consumed();
}

std::size_t parse_string(const std::string& bytes, std::string& value) {
  network::BodyReader reader(bytes);
  value = reader.read_string();
  return reader.consumed();
}

std::size_t parse_move(const std::string& body, std::uint16_t& first, std::uint16_t& second, std::uint16_t& third,
                       std::uint8_t& fourth, std::uint8_t& fifth) {
  network::BodyReader reader(body);
  first = reader.read_u16();
  second = reader.read_u16();
  third = reader.read_u16();
  fourth = reader.read_u8();
  fifth = reader.read_u8();
  return reader.consumed();
}

std::size_t parse_login(const std::string& body, std::string& account_key, std::uint16_t& version,
                        std::uint16_t& udp_port) {
  // The key varies in length, so the two numbers can be located only once it has been read.
  network::BodyReader reader(body);
  account_key = reader.read_string();
  version = reader.read_u16();
  udp_port = reader.read_u16();
  return reader.consumed();
}

std::size_t parse_user_data_request(const std::string& body, std::uint32_t& id, std::uint32_t& revision) {
  network::BodyReader reader(body);
  id = reader.read_u32();
  revision = reader.read_u32();
  return reader.consumed();
}

}  // namespace game
