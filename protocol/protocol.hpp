#pragma once

// The numbers of the game protocol, as they travel: message headers, profile
// property keys, text limits, error codes and the transport's markers. The
// server, the client library and the SDK all read them from here; the header
// includes only the standard library, so it installs with the SDK as it is.

#include <cstddef>
#include <cstdint>

namespace ombrelin::protocol {

/// Header values of every message; only the low 8 bits travel.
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

/// True for the headers of the messages a client sends. A datagram that
/// decrypts to anything else was not encrypted at this point of the stream.
constexpr bool is_client_header(std::uint8_t value) {
  switch (value) {
    case header::Hello:
    case header::Register:
    case header::Move:
    case header::Login:
    case header::UserDataRequest:
    case header::Join:
    case header::SetField:
    case header::Message:
    case header::StatusQuery:
      return true;
    default:
      return false;
  }
}

/// Keys of a user's profile properties, u16 on the wire (UserData, Join,
/// SetField). The revision and the public key are kept by the server and
/// never sent as properties.
namespace property {
constexpr std::uint16_t revision = 0;
constexpr std::uint16_t public_key = 1;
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
/// Longest trip secret the server takes.
constexpr std::size_t max_trip_secret_bytes = 64;
/// Longest free text the server takes.
constexpr std::size_t max_free_text_bytes = 64;
/// Characters of a trip code.
constexpr std::size_t trip_code_chars = 20;

/// The client version that Login must name.
constexpr std::uint16_t supported_client_version = 2;
/// The only Error code: the client's version is not supported.
constexpr std::uint32_t error_unsupported_version = 1;

/// Ends every frame on the stream.
constexpr char frame_terminator = 0x7E;
/// Stuffing: stands before a 0x7D or 0x7E, which follows XOR 0x20.
constexpr char frame_escape = 0x7D;
/// First payload byte of an LZ4-compressed frame; never a header.
constexpr std::uint8_t compressed_marker = 0xF0;
/// First byte of an encrypted frame or datagram; never a header.
constexpr std::uint8_t encrypted_marker = 0xF1;

/// The datagram the server sends five times to the UDP port named in Login.
constexpr char udp_test_packet[] = "KAV UDP Test Packet";
constexpr int udp_test_packet_count = 5;

}  // namespace ombrelin::protocol
