#pragma once

#include <cstddef>
#include <cstdint>

namespace client {

/// Header values of every message a client sends or receives.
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

/// Keys of a user's profile properties in UserData, Join and SetField.
namespace property {
/// u8: 1 while the user is logged in.
constexpr std::uint16_t online = 2;
/// string of 1 to 32 bytes.
constexpr std::uint16_t name = 163;
/// string: 20 characters derived from a secret of 1 to 64 bytes.
constexpr std::uint16_t trip_code = 164;
/// string of 1 to 64 bytes.
constexpr std::uint16_t free_text = 165;
/// string: the IP address of the user's last login.
constexpr std::uint16_t address = 240;
/// u16: the UDP port announced in Login.
constexpr std::uint16_t udp_port = 241;
}  // namespace property

/// Longest name the server takes; a longer one is ignored.
constexpr std::size_t max_name_bytes = 32;
/// Longest trip secret and free text the server takes.
constexpr std::size_t max_trip_secret_bytes = 64;
constexpr std::size_t max_free_text_bytes = 64;

/// The only Error code: the client version is not supported.
constexpr std::uint32_t error_unsupported_version = 1;

}  // namespace client
