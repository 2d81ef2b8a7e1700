#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "move/connection_image.hpp"

namespace move {

/// A step of a checkpoint or a restore that the kernel refused, or a socket
/// that cannot be carried (not ESTABLISHED); what() names the step and the
/// system's text ("TCP_REPAIR_WINDOW: Invalid argument").
class RepairError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// Takes established TCP connections out of the kernel and puts them back,
/// with Linux's TCP_REPAIR (needs CAP_NET_ADMIN in the socket's network
/// namespace; see RepairCapability).
///
/// A move runs: on the old host, the service address removed first (so that
/// no segment of the peers meets a closed socket and is answered with a
/// reset), then checkpoint() of every socket, which leaves it in repair
/// mode; on the new host, the address added, the listening socket made,
/// restore() of every image, then leave_repair(); and only once the new host
/// has them, the old sockets closed (in repair mode nothing goes out). If the
/// new host fails, the old one takes the address back and resume()s its
/// sockets from where they stopped.
class TcpRepair {
public:
  /// Puts the connected socket `fd` in repair mode and reads its image. A
  /// socket that is not ESTABLISHED is refused (RepairError) and left as it
  /// was. On any later failure the socket is taken out of repair mode again.
  static ConnectionImage checkpoint(int fd);

  /// A new socket that carries `image` on: bound to its local end,
  /// connected to its peer without a handshake, with its sequence numbers,
  /// options, timestamp clock, queues and windows, still in repair mode and
  /// non-blocking. Needs the local address on a local interface. Throws
  /// RepairError (nothing left open) when a step fails.
  static int restore(const ConnectionImage& image);

  /// Takes the restored socket `fd` out of repair mode (the kernel sends a
  /// window probe, so the peer answers at once), sets the socket options of
  /// `image` again and sends its never-sent bytes. Returns how many of those
  /// the socket took: the rest, image.unsent from there on, is the caller's
  /// to send before anything else it writes. Throws RepairError.
  static std::size_t leave_repair(int fd, const ConnectionImage& image);

  /// Takes a socket that checkpoint() left in repair mode out of it again,
  /// as it was (`image` is its checkpoint): the way back when the new host
  /// could not take the connection. Its queues never left it. Throws
  /// RepairError.
  static void resume(int fd, const ConnectionImage& image);
};

}  // namespace move
