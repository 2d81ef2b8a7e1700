#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "network/address_pattern.hpp"
#include "network/command.hpp"
#include "network/connection_log.hpp"
#include "network/server_stats.hpp"
#include "network/session.hpp"

namespace network {

/// True when the peer address text matches one of the blocking patterns
/// (wildcards or CIDR blocks, see pattern_matches).
bool is_blocked(const std::vector<std::string>& patterns, const std::string& address);

/// The receive gate between every session and the command handler: the
/// disconnect notice passes; a header-1 command from a peer, or one whose
/// session is gone, is dropped; a receive rate above receive_limit_2 closes
/// the session (its line within `connection_log`), above receive_limit_1
/// drops the command with a line; everything else goes to `handler`. Both
/// are counted in `stats` when given.
void filter_command(const HandlerPtr& handler, const base::Config& config, ConnectionLog& connection_log,
                    Command command, ServerStats* stats = nullptr);

}  // namespace network
