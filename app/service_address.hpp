#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/config.hpp"
#include "move/address_announcer.hpp"
#include "move/address_command.hpp"
#include "move/address_mover.hpp"
#include "move/handover_tls.hpp"
#include "move/ip_prefix.hpp"

namespace app {

/// How long the operator's move_address_command may take for one action.
constexpr std::chrono::milliseconds address_command_timeout{10000};

/// "HOST:PORT" or "[HOST]:PORT" with a numeric address and a port of 1 to
/// 65535; nothing when it is not that.
std::optional<boost::asio::ip::tcp::endpoint> parse_host_port(const std::string& text);

/// The move channel's credentials as the room's settings name them:
/// certificates when move_certificate_file is set, else the pre-shared key
/// of move_psk_file. Throws std::runtime_error when neither is set.
move::HandoverCredentials move_credentials(const base::Config& config);

/// The room's service address (move_address) on this host, moved the
/// built-in way (rtnetlink, then the announcement; their sockets opened by
/// the constructor, ahead of a move) or by the operator's
/// move_address_command. Its interface is, where the address is held, the
/// one that holds it; where it is not, the one holding an address of the
/// same network.
class ServiceAddress {
public:
  /// Throws std::runtime_error with the reason: no move_address, one that
  /// does not read, no interface for it, a socket that can't be opened.
  explicit ServiceAddress(const base::Config& config);
  ServiceAddress(const ServiceAddress&) = delete;
  ServiceAddress& operator=(const ServiceAddress&) = delete;

  /// Whether an interface of this host holds the address now.
  bool held();
  /// Takes the address off this host; throws std::runtime_error.
  void release();
  /// Puts the address on this host; throws std::runtime_error.
  void take();
  /// Tells the neighbours that the address lives here now (the built-in
  /// way only: an operator's command does its own); throws std::runtime_error.
  void announce();

  const move::IpPrefix& prefix() const { return prefix_; }
  const std::string& interface_name() const { return interface_name_; }
  /// "10.213.77.100/24 on eth0".
  std::string text() const { return prefix_.text() + " on " + interface_name_; }

private:
  void run_command(const std::string& action);

  move::IpPrefix prefix_;
  int interface_index_ = 0;
  std::string interface_name_;
  std::unique_ptr<move::AddressMover> mover_;
  std::unique_ptr<move::AddressAnnouncer> announcer_;
  std::unique_ptr<move::AddressCommand> command_;
};

}  // namespace app
