#pragma once

#include <string>

namespace move {

/// Whether this process may put TCP sockets in repair mode in its network
/// namespace, asked before a move begins, so that a move that could not
/// finish is refused before anything pauses.
class RepairCapability {
public:
  /// Why TCP_REPAIR is not allowed here ("TCP_REPAIR: not permitted: the
  /// process lacks CAP_NET_ADMIN in this network namespace"); empty when it is.
  static std::string unavailable_reason();
};

}  // namespace move
