/*
 * Builds message bodies by joining encoded fields and parses received bodies by reading fields
 * back through a BodyReader. Fields carry no names or tags, so the order of the calls is itself
 * the wire format. Fixed-shape parsers read everything first and then accept the result only if
 * exact() holds, while parse_user_data loops over a variable list of entries and checks each one.
 * No state is kept between calls.
 */
#include "client/messages.hpp"

#include "protocol/protocol.hpp"
#include "network/encoding.hpp"

namespace ombrelin::client {

namespace {

using network::BodyReader;

// A reader that consumed every byte and never ran past the end read a body
// of exactly the expected shape.
bool exact(const BodyReader& reader) { return !reader.overran() && reader.empty(); }

}  // namespace

std::string login_body(const std::string& account_key, std::uint16_t version, std::uint16_t udp_port) {
  return network::encode_string(account_key) + network::encode_u16(version) + network::encode_u16(udp_port);
}

std::string move_body(const MoveRecord& record) {
  return network::encode_u16(record.first) + network::encode_u16(record.second) +
         network::encode_u16(record.third) + network::encode_u8(record.fourth) + network::encode_u8(record.fifth);
}

// No item count is written, so an empty list gives an empty body, and a repeated key is written as
// often as it occurs.
std::string join_body(const std::vector<JoinItem>& items) {
  std::string body;
  for (const auto& [key, value] : items) {
    body += network::encode_u16(key);
    body += network::encode_string(value);
  }
  return body;
}

std::string set_field_body(std::uint32_t key, const std::string& value) {
  return network::encode_u32(key) + network::encode_string(value);
}

std::string user_data_request_body(std::uint32_t id, std::uint32_t revision) {
  return network::encode_u32(id) + network::encode_u32(revision);
}

// The reads are not checked one by one: this relies on the reader remembering an overrun until
// exact() asks at the end.
std::optional<LoginAcceptedMessage> parse_login_accepted(const std::string& body) {
  BodyReader reader(body);
  LoginAcceptedMessage message;
  message.sealed = reader.read_string();
  message.signature = reader.read_string();
  message.id = reader.read_u32();
  if (!exact(reader)) return std::nullopt;
  return message;
}

// Each field has its own statement so that the reads happen in wire order. The body is 4 + 3 * 2 +
// 2 * 1 = 12 bytes; one of 11 or 13 bytes gives nothing.
std::optional<MoveRelayMessage> parse_move_relay(const std::string& body) {
  BodyReader reader(body);
  MoveRelayMessage message;
  message.id = reader.read_u32();
  message.record.first = reader.read_u16();
  message.record.second = reader.read_u16();
  message.record.third = reader.read_u16();
  message.record.fourth = reader.read_u8();
  message.record.fifth = reader.read_u8();
  if (!exact(reader)) return std::nullopt;
  return message;
}

std::optional<RevisionMessage> parse_revision(const std::string& body) {
  BodyReader reader(body);
  RevisionMessage message;
  message.id = reader.read_u32();
  message.revision = reader.read_u32();
  if (!exact(reader)) return std::nullopt;
  return message;
}

// Scans from the front, so the first entry wins if a key occurs twice, which the parser does not
// reject. The pointer refers into properties and is invalid once that vector is changed or
// destroyed.
const UserProperty* UserDataMessage::find(std::uint16_t key) const {
  for (const auto& property : properties) {
    if (property.key == key) return &property;
  }
  return nullptr;
}

std::optional<std::string> UserDataMessage::text(std::uint16_t key) const {
  const UserProperty* property = find(key);
  if (property == nullptr || !property->is_text) return std::nullopt;
  return property->text;
}

// A key that holds text counts as absent here, so its unused number, 0, is never mistaken for a
// value; text() mirrors this for number entries.
std::optional<std::uint32_t> UserDataMessage::number(std::uint16_t key) const {
  const UserProperty* property = find(key);
  if (property == nullptr || property->is_text) return std::nullopt;
  return property->number;
}

std::optional<UserDataMessage> parse_user_data(const std::string& body) {
  BodyReader reader(body);
  UserDataMessage message;
  message.id = reader.read_u32();
  message.revision = reader.read_u32();
  // Checked before the loop, because a body too short for these two fields could otherwise skip
  // the loop and be returned as a message.
  if (reader.overran()) return std::nullopt;
  while (!reader.empty()) {
    UserProperty property;
    property.key = reader.read_u16();
    // An entry does not state its type, so the key alone decides how many bytes follow: an online
    // entry takes 2 + 1 = 3 bytes, a udp_port entry 2 + 2 = 4.
    switch (property.key) {
      case protocol::property::online:
        property.number = reader.read_u8();
        break;
      case protocol::property::udp_port:
        property.number = reader.read_u16();
        break;
      case protocol::property::name:
      case protocol::property::trip_code:
      case protocol::property::free_text:
      case protocol::property::address:
        property.is_text = true;
        property.text = reader.read_string();
        break;
      default:
        return std::nullopt;
    }
    // Checking per entry keeps a half-read property out of the list and stops at the first
    // truncated one.
    if (reader.overran()) return std::nullopt;
    message.properties.push_back(std::move(property));
  }
  // The loop ends only when the reader is empty, with each entry already checked, so no exact() is
  // needed. A body holding just id and revision is valid and has no properties.
  return message;
}

std::optional<MessageRelayMessage> parse_message_relay(const std::string& body) {
  BodyReader reader(body);
  MessageRelayMessage message;
  message.envelope = reader.read_string();
  message.message = reader.read_string();
  if (!exact(reader)) return std::nullopt;
  return message;
}

std::optional<std::string> parse_stage(const std::string& body) {
  BodyReader reader(body);
  std::string text = reader.read_string();
  if (!exact(reader)) return std::nullopt;
  return text;
}

// A code of 0 is still a present value, so callers must test the optional itself, not the number.
std::optional<std::uint32_t> parse_error(const std::string& body) {
  BodyReader reader(body);
  const std::uint32_t code = reader.read_u32();
  if (!exact(reader)) return std::nullopt;
  return code;
}

}  // namespace ombrelin::client
