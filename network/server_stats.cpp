/*
 * Maps each drop reason to a string literal, so the caller has nothing to free.
 */
#include "network/server_stats.hpp"

namespace network {

const char* drop_reason_name(DropReason reason) {
  switch (reason) {
    case DropReason::receive_limit:
      return "receive_limit";
    case DropReason::datagram_rate:
      return "datagram_rate";
    case DropReason::plain_datagram:
      return "plain_datagram";
    case DropReason::not_a_command:
      return "not_a_command";
    case DropReason::handling_failed:
      return "handling_failed";
  }
  // Reached only by a value outside the enumerators, such as a cast 5.
  return "unknown";
}

}  // namespace network
