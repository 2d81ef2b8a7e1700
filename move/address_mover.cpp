#include "move/address_mover.hpp"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace move {

namespace {

std::string interface_text(int interface_index) {
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(static_cast<unsigned>(interface_index), name) == nullptr) {
    return "interface " + std::to_string(interface_index);
  }
  return name;
}

struct DumpSearch {
  const IpPrefix* wanted;
  std::optional<HeldAddress> found;
};

int address_attribute(const nlattr* attribute, void* data) {
  const auto** table = static_cast<const nlattr**>(data);
  const int type = mnl_attr_get_type(attribute);
  if (mnl_attr_type_valid(attribute, IFA_MAX) < 0) return MNL_CB_OK;
  table[type] = attribute;
  return MNL_CB_OK;
}

int address_message(const nlmsghdr* message, void* data) {
  auto& search = *static_cast<DumpSearch*>(data);
  if (message->nlmsg_type != RTM_NEWADDR) return MNL_CB_OK;
  const auto* header = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
  const int family = search.wanted->ip_version == 4 ? AF_INET : AF_INET6;
  if (header->ifa_family != family) return MNL_CB_OK;
  const nlattr* table[IFA_MAX + 1] = {};
  mnl_attr_parse(message, sizeof(ifaddrmsg), address_attribute, table);
  // IFA_LOCAL is the address of an IPv4 interface (IFA_ADDRESS its peer's
  // on a point-to-point link); IPv6 gives IFA_ADDRESS alone unless peered.
  const nlattr* attribute = table[IFA_LOCAL] != nullptr ? table[IFA_LOCAL] : table[IFA_ADDRESS];
  if (attribute == nullptr || mnl_attr_get_payload_len(attribute) != search.wanted->address_bytes()) {
    return MNL_CB_OK;
  }
  if (std::memcmp(mnl_attr_get_payload(attribute), search.wanted->address.data(), search.wanted->address_bytes()) != 0) {
    return MNL_CB_OK;
  }
  HeldAddress held;
  held.interface_index = static_cast<int>(header->ifa_index);
  held.interface_name = interface_text(held.interface_index);
  held.prefix = *search.wanted;
  held.prefix.prefix_length = header->ifa_prefixlen;
  search.found = held;
  return MNL_CB_OK;
}

}  // namespace

AddressMover::AddressMover() {
  socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (socket_ == nullptr) throw AddressError(std::string("netlink socket: ") + std::strerror(errno));
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    const std::string what = std::strerror(errno);
    mnl_socket_close(socket_);
    throw AddressError("netlink bind: " + what);
  }
  port_id_ = mnl_socket_get_portid(socket_);
  timeval timeout{};
  timeout.tv_sec = answer_timeout.count() / 1000;
  timeout.tv_usec = (answer_timeout.count() % 1000) * 1000;
  ::setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sequence_ = static_cast<unsigned>(std::time(nullptr));
}

AddressMover::~AddressMover() { mnl_socket_close(socket_); }

std::optional<HeldAddress> AddressMover::find(const IpPrefix& address) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = RTM_GETADDR;
  message->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message->nlmsg_seq = ++sequence_;
  auto* header = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
  header->ifa_family = address.ip_version == 4 ? AF_INET : AF_INET6;
  if (mnl_socket_sendto(socket_, message, message->nlmsg_len) < 0) {
    throw AddressError(std::string("RTM_GETADDR: ") + std::strerror(errno));
  }
  DumpSearch search{&address, std::nullopt};
  for (;;) {
    const ssize_t got = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (got < 0) throw AddressError(std::string("RTM_GETADDR answer: ") + std::strerror(errno));
    const int result = mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), sequence_, port_id_,
                                  address_message, &search);
    if (result < 0) throw AddressError(std::string("RTM_GETADDR answer: ") + std::strerror(errno));
    if (result == MNL_CB_STOP) break;
  }
  return search.found;
}

void AddressMover::add(int interface_index, const IpPrefix& prefix) { change(RTM_NEWADDR, interface_index, prefix); }

void AddressMover::remove(int interface_index, const IpPrefix& prefix) {
  change(RTM_DELADDR, interface_index, prefix);
}

void AddressMover::change(int type, int interface_index, const IpPrefix& prefix) {
  const std::string step = std::string(type == RTM_NEWADDR ? "RTM_NEWADDR " : "RTM_DELADDR ") + prefix.text() +
                           " on " + interface_text(interface_index);
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
  message->nlmsg_type = static_cast<std::uint16_t>(type);
  message->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  if (type == RTM_NEWADDR) message->nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
  message->nlmsg_seq = ++sequence_;
  auto* header = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(ifaddrmsg)));
  header->ifa_family = prefix.ip_version == 4 ? AF_INET : AF_INET6;
  header->ifa_prefixlen = prefix.prefix_length;
  header->ifa_scope = RT_SCOPE_UNIVERSE;
  header->ifa_index = static_cast<unsigned>(interface_index);
  const auto length = static_cast<std::uint16_t>(prefix.address_bytes());
  mnl_attr_put(message, IFA_LOCAL, length, prefix.address.data());
  mnl_attr_put(message, IFA_ADDRESS, length, prefix.address.data());
  if (type == RTM_NEWADDR && prefix.ip_version == 6) {
    header->ifa_flags = IFA_F_NODAD;
    mnl_attr_put_u32(message, IFA_FLAGS, IFA_F_NODAD);
  }
  if (mnl_socket_sendto(socket_, message, message->nlmsg_len) < 0) {
    throw AddressError(step + ": " + std::strerror(errno));
  }
  for (;;) {
    const ssize_t got = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (got < 0) {
      throw AddressError(step + ": " + (errno == EAGAIN ? std::string("no answer from the kernel") : std::strerror(errno)));
    }
    // The acknowledgement is an error message with code 0; mnl_cb_run sets
    // errno from any other code.
    const int result = mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), sequence_, port_id_, nullptr, nullptr);
    if (result < 0) {
      // An answer to an earlier request that timed out carries its own sequence number.
      if (errno == EILSEQ) continue;
      throw AddressError(step + ": " + std::strerror(errno));
    }
    if (result == MNL_CB_STOP) return;
  }
}

}  // namespace move
