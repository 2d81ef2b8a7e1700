#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace network {

/// The connection, if any, that gives way to a newcomer when the room is full,
/// as a secure-shell daemon drops connections that have not authenticated.
/// Registered players never give way. Among the others:
/// 1. one that has not sent Login within the login start time goes first,
///    whatever its address (the oldest such);
/// 2. else one of the address holding the most connections, when that is not
///    the newcomer's and holds at least `give_way_margin` more than the
///    newcomer's, so that the swap never turns the newcomer's address into
///    the larger one and two addresses can't take a slot back and forth; of
///    its connections, the oldest without Login, else the oldest.
/// The caller feeds it every occupant in admission order (oldest first), then
/// asks for the choice. Cost: one hash-table step per occupant.
class GiveWayChooser {
public:
  /// One occupant of the room as the chooser sees it.
  struct Occupant {
    std::string address;
    bool registered = false;
    bool login_sent = false;
    // Whether it can still give way (not already being closed).
    bool open = true;
    std::int64_t admitted_ms = 0;
  };

  /// How many more connections than the newcomer's address another address
  /// must hold before one of its connections gives way.
  static constexpr int give_way_margin = 2;

  GiveWayChooser(std::string newcomer, std::int64_t now_ms, std::int64_t login_start_ms);

  /// Counts `occupant`, known to the caller as `slot`.
  void add(std::size_t slot, const Occupant& occupant);
  /// The slot of the occupant that gives way, or none.
  std::optional<std::size_t> choice() const;

private:
  struct Holder {
    int held = 0;
    std::optional<std::size_t> oldest_without_login;
    std::optional<std::size_t> oldest_unregistered;
  };

  std::string newcomer_;
  std::int64_t now_ms_;
  std::int64_t login_start_ms_;
  std::optional<std::size_t> late_;
  std::unordered_map<std::string, Holder> holders_;
};

}  // namespace network
