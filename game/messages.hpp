#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "network/command.hpp"

namespace game {

/// Header values of every message of the game protocol.
namespace header {
constexpr std::int32_t Logout = 1;
constexpr std::int32_t Hello = 2;
constexpr std::int32_t CipherStart = 3;
constexpr std::int32_t Register = 4;
constexpr std::int32_t LoginAccepted = 5;
constexpr std::int32_t MoveRelay = 6;
constexpr std::int32_t Move = 7;
constexpr std::int32_t Login = 8;
constexpr std::int32_t LoginUnknown = 9;
constexpr std::int32_t Admitted = 10;
constexpr std::int32_t UserData = 11;
constexpr std::int32_t UserDataRequest = 12;
constexpr std::int32_t Revision = 13;
constexpr std::int32_t Refused = 15;
constexpr std::int32_t Error = 16;
constexpr std::int32_t Join = 17;
constexpr std::int32_t Stage = 18;
constexpr std::int32_t SetField = 19;
constexpr std::int32_t Message = 20;
constexpr std::int32_t MessageRelay = 21;
constexpr std::int32_t StatusQuery = 224;
}  // namespace header

/// The only error code: the client's version is not supported.
constexpr std::uint32_t error_unsupported_version = 1;
/// The client version this server speaks.
constexpr std::uint16_t supported_client_version = 2;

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
