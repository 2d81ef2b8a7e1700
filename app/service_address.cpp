#include "app/service_address.hpp"

#include <cstring>
#include <stdexcept>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace app {

namespace {

// Whether `address` (4 or 16 bytes in network order) lies in the network of `prefix`.
bool in_network(const std::uint8_t* address, const move::IpPrefix& prefix) {
  std::size_t bits = prefix.prefix_length;
  for (std::size_t i = 0; i < prefix.address_bytes() && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : static_cast<unsigned>(bits);
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((address[i] & mask) != (prefix.address[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// The name of the interface holding an address of `prefix`'s network; empty when none does.
std::string interface_in_network(const move::IpPrefix& prefix) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (const ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (prefix.ip_version == 4 && entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if (in_network(reinterpret_cast<const std::uint8_t*>(&in->sin_addr), prefix)) found = entry->ifa_name;
    } else if (prefix.ip_version == 6 && entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      if (in_network(in6->sin6_addr.s6_addr, prefix)) found = entry->ifa_name;
    }
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

std::optional<boost::asio::ip::tcp::endpoint> parse_host_port(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(port_text);
  if (port == 0 || port > 65535) return std::nullopt;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  if (error) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

move::HandoverCredentials move_credentials(const base::Config& config) {
  move::HandoverCredentials credentials;
  if (!config.move_certificate_file().empty()) {
    credentials.kind = move::HandoverCredentials::Kind::certificate;
    credentials.certificate_file = config.move_certificate_file();
    credentials.private_key_file = config.move_key_file();
    credentials.ca_file = config.move_ca_file();
    credentials.peer_name = config.move_peer_name();
    return credentials;
  }
  if (config.move_psk_file().empty()) {
    throw std::runtime_error("neither move_psk_file nor move_certificate_file is set");
  }
  credentials.kind = move::HandoverCredentials::Kind::pre_shared_key;
  credentials.psk_file = config.move_psk_file();
  return credentials;
}

ServiceAddress::ServiceAddress(const base::Config& config) {
  if (config.move_address().empty()) throw std::runtime_error("no move_address is set");
  const auto prefix = move::IpPrefix::parse(config.move_address());
  if (!prefix) throw std::runtime_error("move_address " + config.move_address() + " is no ADDRESS/LENGTH");
  prefix_ = *prefix;
  try {
    mover_ = std::make_unique<move::AddressMover>();
  } catch (const std::exception& error) {
    // An operator's command needs no netlink of ours.
    if (config.move_address_command().empty()) throw std::runtime_error(error.what());
  }
  if (mover_) {
    if (const auto holding = mover_->find(prefix_)) {
      interface_index_ = holding->interface_index;
      interface_name_ = holding->interface_name;
      prefix_.prefix_length = holding->prefix.prefix_length;
    }
  }
  if (interface_name_.empty()) interface_name_ = interface_in_network(prefix_);
  if (interface_name_.empty()) {
    throw std::runtime_error("no interface here holds " + prefix_.text() + " or an address of its network");
  }
  if (interface_index_ == 0) interface_index_ = static_cast<int>(if_nametoindex(interface_name_.c_str()));
  if (!config.move_address_command().empty()) {
    command_ = std::make_unique<move::AddressCommand>(config.move_address_command(), address_command_timeout);
    return;
  }
  announcer_ = std::make_unique<move::AddressAnnouncer>(interface_name_, prefix_.ip_version);
}

bool ServiceAddress::held() { return mover_ && mover_->find(prefix_).has_value(); }

void ServiceAddress::run_command(const std::string& action) {
  const auto outcome = command_->run(action, prefix_, interface_name_);
  if (!outcome.succeeded) throw std::runtime_error("move_address_command " + action + ": " + outcome.detail);
}

void ServiceAddress::release() {
  if (command_) return run_command("release");
  mover_->remove(interface_index_, prefix_);
}

void ServiceAddress::take() {
  if (command_) return run_command("take");
  mover_->add(interface_index_, prefix_);
}

void ServiceAddress::announce() {
  if (announcer_) announcer_->announce(prefix_);
}

}  // namespace app
