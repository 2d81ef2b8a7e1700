#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bench/suite/options.hpp"
#include "bench/suite/table.hpp"

namespace bench {

class WorkerPool;

/// A network namespace of this run's own, joined to the machine's by a veth
/// pair, with the generator's worker threads moved into it: every socket a
/// worker opens afterwards (each connection opens its socket when it starts,
/// on its thread) lives in the namespace, and reaches the servers, which
/// stay outside and bind every address, at server_address(). The receiving
/// client's wake-up then happens on the far side of a device, as with
/// players on other hosts, instead of inside the server's loopback send.
///
/// The names carry this process's id and a count, the addresses are a /30
/// of 10.213.0.0/16 that no interface uses; nothing else of the machine's is
/// touched. The destructor moves the workers back and removes the pair and
/// the namespace; so does SIGINT, SIGTERM or SIGHUP while it exists, before
/// the signal ends the program as it would have.
class ClientNamespace {
public:
  /// Why a namespace cannot be made here ("not running as root", "no `ip`
  /// command"); empty when it can be tried.
  static std::string unavailable_reason();

  /// Makes the namespace and the pair and moves `pool`'s threads in; throws
  /// std::runtime_error saying which step failed (with everything made so
  /// far removed again).
  explicit ClientNamespace(WorkerPool& pool);
  ~ClientNamespace();
  ClientNamespace(const ClientNamespace&) = delete;
  ClientNamespace& operator=(const ClientNamespace&) = delete;

  /// The machine's end of the pair: where the clients reach the servers.
  boost::asio::ip::address_v4 server_address() const { return server_address_; }
  /// The namespace's end: where the servers see the clients come from.
  boost::asio::ip::address_v4 client_address() const { return client_address_; }
  /// The namespace's name (under /run/netns) and the machine's end of the pair.
  const std::string& name() const { return name_; }
  const std::string& host_link() const { return host_link_; }

private:
  void remove();

  WorkerPool& pool_;
  std::string name_;
  std::string host_link_;
  std::string client_link_;
  boost::asio::ip::address_v4 server_address_;
  boost::asio::ip::address_v4 client_address_;
  int home_fd_ = -1;
  int namespace_fd_ = -1;
  bool threads_inside_ = false;
};

/// Where clients reach a server that listens on every address and whose
/// loopback endpoint is `loopback`: there, or with `clients`, at the same
/// port on the machine's end of the pair.
boost::asio::ip::tcp::endpoint client_endpoint(const boost::asio::ip::tcp::endpoint& loopback,
                                               const ClientNamespace* clients);

/// Runs `rows_of` with the clients in a fresh ClientNamespace when --netns
/// asks for it; when it can't be had (--connect, not root, no `ip`, or its
/// making failed) appends one row under `scenario` saying so instead.
void with_client_namespace(const Options& options, WorkerPool& pool, const std::string& scenario,
                           std::vector<Row>& rows, const std::function<void(const ClientNamespace&)>& rows_of);

}  // namespace bench
