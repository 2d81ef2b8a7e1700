#include "move/address_announcer.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace move {

namespace {

/// The hop limit a neighbour discovery message must arrive with.
constexpr int neighbour_discovery_hop_limit = 255;

[[noreturn]] void fail(const std::string& step) { throw std::runtime_error(step + ": " + std::strerror(errno)); }

// An ARP packet for IPv4 over Ethernet, as on the wire.
struct ArpPacket {
  std::uint16_t hardware_type;
  std::uint16_t protocol_type;
  std::uint8_t hardware_length;
  std::uint8_t protocol_length;
  std::uint16_t operation;
  std::uint8_t sender_hardware[6];
  std::uint8_t sender_protocol[4];
  std::uint8_t target_hardware[6];
  std::uint8_t target_protocol[4];
} __attribute__((packed));

// A neighbour advertisement with its target link-layer address option.
struct NeighbourAdvertisement {
  nd_neighbor_advert header;
  nd_opt_hdr option;
  std::uint8_t link_address[6];
} __attribute__((packed));

}  // namespace

AddressAnnouncer::AddressAnnouncer(const std::string& interface_name, int ip_version) : ip_version_(ip_version) {
  if (ip_version != 4 && ip_version != 6) throw std::runtime_error("announcer for IP version " + std::to_string(ip_version));
  interface_index_ = static_cast<int>(::if_nametoindex(interface_name.c_str()));
  if (interface_index_ == 0) fail("interface " + interface_name);
  if (ip_version == 4) {
    // Protocol 0: the socket only sends, so the kernel hooks no receiver to it.
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("packet socket");
  } else {
    fd_ = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (fd_ < 0) fail("ICMPv6 socket");
  }
  try {
    ifreq request{};
    std::strncpy(request.ifr_name, interface_name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, SIOCGIFHWADDR, &request) != 0) fail("SIOCGIFHWADDR " + interface_name);
    std::memcpy(link_address_.data(), request.ifr_hwaddr.sa_data, link_address_.size());
    if (ip_version == 6) {
      // Nothing is read from this socket: let nothing queue up on it.
      icmp6_filter filter;
      ICMP6_FILTER_SETBLOCKALL(&filter);
      if (::setsockopt(fd_, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) fail("ICMP6_FILTER");
      const int hops = neighbour_discovery_hop_limit;
      if (::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0) fail("IPV6_MULTICAST_HOPS");
      if (::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &interface_index_, sizeof interface_index_) != 0) {
        fail("IPV6_MULTICAST_IF");
      }
      int loop = 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
    }
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

AddressAnnouncer::~AddressAnnouncer() { ::close(fd_); }

void AddressAnnouncer::announce(const IpPrefix& address) {
  if (address.ip_version != ip_version_) throw std::runtime_error("announce " + address.text() + ": other IP version");
  if (ip_version_ == 4) {
    ArpPacket packet{};
    packet.hardware_type = htons(ARPHRD_ETHER);
    packet.protocol_type = htons(ETHERTYPE_IP);
    packet.hardware_length = 6;
    packet.protocol_length = 4;
    packet.operation = htons(ARPOP_REQUEST);
    std::memcpy(packet.sender_hardware, link_address_.data(), 6);
    std::memcpy(packet.sender_protocol, address.address.data(), 4);
    std::memcpy(packet.target_protocol, address.address.data(), 4);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = interface_index_;
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xff, 6);
    if (::sendto(fd_, &packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      fail("gratuitous ARP for " + address.address_text());
    }
    return;
  }
  NeighbourAdvertisement advert{};
  advert.header.nd_na_type = ND_NEIGHBOR_ADVERT;
  advert.header.nd_na_code = 0;
  // Not solicited; override, so that a neighbour's cached entry takes the new address.
  advert.header.nd_na_flags_reserved = ND_NA_FLAG_OVERRIDE;
  std::memcpy(&advert.header.nd_na_target, address.address.data(), 16);
  advert.option.nd_opt_type = ND_OPT_TARGET_LINKADDR;
  advert.option.nd_opt_len = 1;  // in units of 8 bytes
  std::memcpy(advert.link_address, link_address_.data(), 6);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "ff02::1", &to.sin6_addr);
  to.sin6_scope_id = static_cast<std::uint32_t>(interface_index_);
  // The kernel fills in the ICMPv6 checksum.
  if (::sendto(fd_, &advert, sizeof advert, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    fail("neighbour advertisement for " + address.address_text());
  }
}

}  // namespace move
