#include "move/ip_prefix.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace move {

std::optional<IpPrefix> IpPrefix::parse(const std::string& text) {
  const auto slash = text.find('/');
  const std::string address = text.substr(0, slash);
  IpPrefix prefix;
  if (::inet_pton(AF_INET, address.c_str(), prefix.address.data()) == 1) {
    prefix.ip_version = 4;
  } else if (::inet_pton(AF_INET6, address.c_str(), prefix.address.data()) == 1) {
    prefix.ip_version = 6;
  } else {
    return std::nullopt;
  }
  const unsigned longest = prefix.ip_version == 4 ? 32 : 128;
  prefix.prefix_length = static_cast<std::uint8_t>(longest);
  if (slash != std::string::npos) {
    const std::string length = text.substr(slash + 1);
    if (length.empty() || length.size() > 3 || length.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    const unsigned value = static_cast<unsigned>(std::atoi(length.c_str()));
    if (value > longest) return std::nullopt;
    prefix.prefix_length = static_cast<std::uint8_t>(value);
  }
  return prefix;
}

std::string IpPrefix::address_text() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip_version == 4 ? AF_INET : AF_INET6, address.data(), text, sizeof text);
  return text;
}

std::string IpPrefix::text() const { return address_text() + "/" + std::to_string(prefix_length); }

bool IpPrefix::same_address(const IpPrefix& other) const {
  return ip_version == other.ip_version && std::memcmp(address.data(), other.address.data(), address_bytes()) == 0;
}

}  // namespace move
