#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "move/ip_prefix.hpp"

struct mnl_socket;

namespace move {

/// A step of an address move that failed; what() names it and the
/// system's text ("RTM_NEWADDR 10.213.77.100/24 on eth0: File exists").
class AddressError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// An interface of this host and one address it holds.
struct HeldAddress {
  int interface_index = 0;
  std::string interface_name;
  IpPrefix prefix;
};

/// Takes an address off an interface and puts one on, over a rtnetlink
/// socket of the process (no `ip` command, no shell): in the network
/// namespace the constructing thread is in, which the socket keeps. The
/// socket is opened by the constructor, ahead of a move.
class AddressMover {
public:
  /// How long one request waits for the kernel's answer.
  static constexpr std::chrono::milliseconds answer_timeout{1000};

  /// Opens and binds the netlink socket; throws AddressError.
  AddressMover();
  ~AddressMover();
  AddressMover(const AddressMover&) = delete;
  AddressMover& operator=(const AddressMover&) = delete;

  /// The interface that holds `address` (its prefix length as held), or
  /// nothing when no interface here holds it.
  std::optional<HeldAddress> find(const IpPrefix& address);
  /// Puts `prefix` on interface `interface_index`; an IPv6 address skips
  /// duplicate address detection (IFA_F_NODAD), which would hold it back
  /// for about a second. Throws AddressError (EEXIST when already there).
  void add(int interface_index, const IpPrefix& prefix);
  /// Takes `prefix` off interface `interface_index`. From then on no
  /// segment for it reaches a socket here and none leaves from it. Throws
  /// AddressError (EADDRNOTAVAIL when it is not there).
  void remove(int interface_index, const IpPrefix& prefix);

private:
  void change(int type, int interface_index, const IpPrefix& prefix);

  mnl_socket* socket_ = nullptr;
  unsigned port_id_ = 0;
  unsigned sequence_ = 0;
};

}  // namespace move
