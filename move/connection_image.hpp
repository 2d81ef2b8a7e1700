#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace move {

/// An IPv4 or IPv6 address and a port, as a connection's end has them.
struct Endpoint {
  /// 4 or 6.
  std::uint8_t ip_version = 4;
  /// The address in network order: the first 4 bytes for IPv4.
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};

/// One established TCP connection as the kernel holds it, taken in repair
/// mode, so that another socket (on this host or another holding the same
/// local address) can carry it on: the four-tuple, both sequence numbers,
/// what the application has not read yet, what it wrote and the peer has
/// not acknowledged, what the kernel never sent, the windows, the options
/// agreed at the handshake, and the socket options that are not TCP state
/// and so must be set again. Plain data: a codec walks it with visit_fields.
struct ConnectionImage {
  Endpoint local;
  Endpoint peer;

  /// The sequence number after the last byte written (write_seq).
  std::uint32_t send_sequence = 0;
  /// The sequence number of the next byte expected from the peer (rcv_nxt).
  std::uint32_t receive_sequence = 0;
  /// Bytes received in order that the application has not read.
  std::vector<std::uint8_t> receive_queue;
  /// Bytes sent that the peer has not acknowledged yet.
  std::vector<std::uint8_t> unacknowledged;
  /// Bytes written that were never sent (after the unacknowledged ones).
  std::vector<std::uint8_t> unsent;

  /// The kernel's window state (struct tcp_repair_window).
  std::uint32_t send_window_update_sequence = 0;  // snd_wl1
  std::uint32_t send_window = 0;                  // snd_wnd
  std::uint32_t max_window = 0;                   // max_window
  std::uint32_t receive_window = 0;               // rcv_wnd
  std::uint32_t receive_window_update = 0;        // rcv_wup

  /// The largest segment the peer takes (the handshake's MSS clamp).
  std::uint32_t mss = 0;
  /// Options agreed at the handshake.
  bool sack = false;
  bool window_scaling = false;
  std::uint8_t send_window_scale = 0;
  std::uint8_t receive_window_scale = 0;
  bool timestamps = false;
  /// The socket's timestamp clock (TCP_TIMESTAMP: the host's clock plus this
  /// socket's offset), so that the new socket's TSval goes on from here.
  std::uint32_t timestamp = 0;

  /// Socket options the kernel does not carry in the repair state.
  bool no_delay = false;
  bool keepalive = false;
  std::int32_t keepalive_idle_seconds = 0;
  std::int32_t keepalive_interval_seconds = 0;
  std::int32_t keepalive_probes = 0;
  std::uint32_t user_timeout_ms = 0;
  /// SO_REUSEADDR, which an accepted socket inherits from its listener and
  /// which lets a listener bind beside it.
  bool reuse_address = false;
  /// The buffer sizes the socket had (SO_SNDBUF, SO_RCVBUF as read back);
  /// a restore forces them only where the queues would not fit otherwise.
  std::int32_t send_buffer_bytes = 0;
  std::int32_t receive_buffer_bytes = 0;
};

/// Calls visitor(name, field) for each member of `endpoint`, in one order.
template <class EndpointType, class Visitor>
void visit_endpoint_fields(EndpointType& endpoint, Visitor& visitor) {
  visitor("ip_version", endpoint.ip_version);
  visitor("address", endpoint.address);
  visitor("port", endpoint.port);
}

/// Hands a visitor an Endpoint's fields under the name of the member that holds it.
template <class Visitor>
struct PrefixedVisitor {
  Visitor& inner;
  const char* prefix;
  template <class Field>
  void operator()(const char* name, Field& field) {
    inner((std::string(prefix) + name).c_str(), field);
  }
};

/// Calls visitor(name, field) for every member of `image` (an Endpoint's
/// members as "local.address" and so on), in the one order a codec writes
/// and reads them. Works on a const image too, for writing.
template <class Image, class Visitor>
void visit_fields(Image& image, Visitor& visitor) {
  PrefixedVisitor<Visitor> local{visitor, "local."};
  visit_endpoint_fields(image.local, local);
  PrefixedVisitor<Visitor> peer{visitor, "peer."};
  visit_endpoint_fields(image.peer, peer);
  visitor("send_sequence", image.send_sequence);
  visitor("receive_sequence", image.receive_sequence);
  visitor("receive_queue", image.receive_queue);
  visitor("unacknowledged", image.unacknowledged);
  visitor("unsent", image.unsent);
  visitor("send_window_update_sequence", image.send_window_update_sequence);
  visitor("send_window", image.send_window);
  visitor("max_window", image.max_window);
  visitor("receive_window", image.receive_window);
  visitor("receive_window_update", image.receive_window_update);
  visitor("mss", image.mss);
  visitor("sack", image.sack);
  visitor("window_scaling", image.window_scaling);
  visitor("send_window_scale", image.send_window_scale);
  visitor("receive_window_scale", image.receive_window_scale);
  visitor("timestamps", image.timestamps);
  visitor("timestamp", image.timestamp);
  visitor("no_delay", image.no_delay);
  visitor("keepalive", image.keepalive);
  visitor("keepalive_idle_seconds", image.keepalive_idle_seconds);
  visitor("keepalive_interval_seconds", image.keepalive_interval_seconds);
  visitor("keepalive_probes", image.keepalive_probes);
  visitor("user_timeout_ms", image.user_timeout_ms);
  visitor("reuse_address", image.reuse_address);
  visitor("send_buffer_bytes", image.send_buffer_bytes);
  visitor("receive_buffer_bytes", image.receive_buffer_bytes);
}

}  // namespace move
