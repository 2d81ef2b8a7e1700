#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrelin::client {

// The client's half of the message catalogue: body builders for what a client
// sends and readers for what the server sends. Readers take a whole body and
// return nothing when it is shorter than its fields or has bytes left over.

/// The five values of a movement record, relayed by the server unchanged.
struct MoveRecord {
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  std::uint16_t third = 0;
  std::uint8_t fourth = 0;
  std::uint8_t fifth = 0;
};

/// One property assignment of a Join body: u16 key, string value.
using JoinItem = std::pair<std::uint16_t, std::string>;

/// Login: string account key, u16 client version, u16 UDP port.
std::string login_body(const std::string& account_key, std::uint16_t version, std::uint16_t udp_port);
/// Move: the five values.
std::string move_body(const MoveRecord& record);
/// Join: each item as u16 key and string value, in the order given.
std::string join_body(const std::vector<JoinItem>& items);
/// SetField: u32 key and string value.
std::string set_field_body(std::uint32_t key, const std::string& value);
/// UserDataRequest: the user asked about and the newest revision held of it.
std::string user_data_request_body(std::uint32_t id, std::uint32_t revision);

/// LoginAccepted: the sealed session key, the server's signature over it, the user id.
struct LoginAcceptedMessage {
  std::string sealed;
  std::string signature;
  std::uint32_t id = 0;
};
std::optional<LoginAcceptedMessage> parse_login_accepted(const std::string& body);

/// MoveRelay: the mover's id and its record.
struct MoveRelayMessage {
  std::uint32_t id = 0;
  MoveRecord record;
};
std::optional<MoveRelayMessage> parse_move_relay(const std::string& body);

/// Revision: a user's current revision.
struct RevisionMessage {
  std::uint32_t id = 0;
  std::uint32_t revision = 0;
};
std::optional<RevisionMessage> parse_revision(const std::string& body);

/// One property entry of UserData, decoded by its key's encoding: key 2 and
/// 241 are numbers (u8, u16), keys 163, 164, 165 and 240 strings.
struct UserProperty {
  std::uint16_t key = 0;
  bool is_text = false;
  std::uint32_t number = 0;
  std::string text;
};

/// UserData: id, current revision and the properties changed since the
/// revision asked with, in ascending key order.
struct UserDataMessage {
  std::uint32_t id = 0;
  std::uint32_t revision = 0;
  std::vector<UserProperty> properties;

  /// The entry for `key`, if present.
  const UserProperty* find(std::uint16_t key) const;
  /// The text of a string property, if present.
  std::optional<std::string> text(std::uint16_t key) const;
  /// The value of a number property, if present.
  std::optional<std::uint32_t> number(std::uint16_t key) const;
};
/// Nothing also when an entry has a key whose encoding is unknown: the rest
/// of the body could not be read.
std::optional<UserDataMessage> parse_user_data(const std::string& body);

/// MessageRelay: the envelope JSON ({"id":"N","time":"..."}) and the message JSON.
struct MessageRelayMessage {
  std::string envelope;
  std::string message;
};
std::optional<MessageRelayMessage> parse_message_relay(const std::string& body);

/// Stage: the stage text.
std::optional<std::string> parse_stage(const std::string& body);

/// Error: the error code (1: unsupported client version).
std::optional<std::uint32_t> parse_error(const std::string& body);

}  // namespace ombrelin::client
