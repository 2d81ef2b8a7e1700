#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "network/command.hpp"
#include "protocol/protocol.hpp"

namespace game {

/// Header values of every message of the game protocol.
namespace header = ombrelin::protocol::header;
using ombrelin::protocol::error_unsupported_version;
using ombrelin::protocol::supported_client_version;

// Builders of the messages the server sends.
network::Command Logout(std::int32_t id);
network::Command Logout();
network::Command CipherStart();
network::Command LoginAccepted(const std::string& sealed, const std::string& signature, std::int32_t id);
network::Command MoveRelay(std::int32_t id, std::uint16_t first, std::uint16_t second, std::uint16_t third,
                           std::uint8_t fourth, std::uint8_t fifth);
network::Command LoginUnknown();
network::Command Admitted();
network::Command UserData(const std::string& bytes);
network::Command Revision(std::uint32_t id, std::uint32_t revision);
network::Command Refused();
network::Command Error(std::uint32_t code);
network::Command Stage(const std::string& text);
network::Command MessageRelay(const std::string& envelope, const std::string& message);

// Parsers of the messages the server reads. Each reads a copy of the body,
// stores the fields and returns the number of bytes consumed; a short body
// yields zero / empty fields and never reads past its end.
std::size_t parse_u32(const std::string& body, std::uint32_t& value);
std::size_t parse_string(const std::string& bytes, std::string& value);
std::size_t parse_move(const std::string& body, std::uint16_t& first, std::uint16_t& second, std::uint16_t& third,
                       std::uint8_t& fourth, std::uint8_t& fifth);
std::size_t parse_login(const std::string& body, std::string& account_key, std::uint16_t& version,
                        std::uint16_t& udp_port);
std::size_t parse_user_data_request(const std::string& body, std::uint32_t& id, std::uint32_t& revision);

}  // namespace game
