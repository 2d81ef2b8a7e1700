#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools {

constexpr const char* default_host = "127.0.0.1";
constexpr std::uint16_t default_port = 39390;
/// How long `status` waits for the answer datagram unless told otherwise.
constexpr std::chrono::milliseconds default_status_timeout{2000};
/// How long `chat` waits for each answer of the handshake unless told otherwise.
constexpr std::chrono::milliseconds default_chat_timeout{10000};
/// The server's default receive_limit_1: above it, its commands are dropped.
constexpr std::uint32_t default_chat_rate_budget = 60;
/// The server takes names of 1 to 32 bytes.
constexpr std::size_t max_name_bytes = 32;

/// Where to talk to: HOST[:PORT].
struct Endpoint {
  std::string host = default_host;
  std::uint16_t port = default_port;
};

/// Reads HOST, HOST:PORT, :PORT, [IPV6] or [IPV6]:PORT; nothing when the
/// port is not 1 to 65535, the text is empty, or an IPv6 address has no
/// brackets.
std::optional<Endpoint> parse_endpoint(const std::string& text);

/// How long `admin` and `top` wait for each answer of the console unless told otherwise.
constexpr std::chrono::milliseconds default_admin_timeout{5000};

enum class Subcommand { none, status, chat, host, admin, top };

/// One command line, read but not yet acted on.
struct CliArguments {
  Subcommand subcommand = Subcommand::none;
  /// --help was asked for (for `subcommand`, or in general when none).
  bool help = false;
  /// What was wrong with the line; empty when it was fine.
  std::string error;

  Endpoint endpoint;
  std::chrono::milliseconds timeout{0};
  /// status: print the answer as received.
  bool raw = false;
  /// chat: the name to join with.
  std::string name;
  /// chat: the receive limit (bytes per second) to keep what we send within; 0 for none.
  std::uint32_t rate_budget = default_chat_rate_budget;
  /// host: the command and its arguments.
  std::vector<std::string> command;
  /// admin and top: the room's directory or its admin socket.
  std::string admin_target;
  /// admin: the console's command line, in words ("kick", "5").
  std::vector<std::string> admin_command;
  /// admin: print the console's answer as it came.
  bool json = false;
  /// top: frames to show before leaving; 0 for as many as it takes to be interrupted.
  std::uint32_t frames = 0;
};

/// Reads the arguments after the program name.
CliArguments parse_arguments(const std::vector<std::string>& arguments);

/// The help text of a subcommand (Subcommand::none: the overview).
std::string usage(Subcommand subcommand);

/// What `ombrelin-cli --help` prints: every subcommand's line of arguments,
/// the overview, then each subcommand's help in full (the manual page is
/// made of this text).
std::string full_help();

}  // namespace tools
