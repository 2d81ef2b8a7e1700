#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "move/connection_image.hpp"

namespace app {

/// What a move hands the standby: the room's state as the upgrade in place
/// writes it (encode_upgrade_state) and, for its sessions in their order,
/// each player's TCP connection as TcpRepair took it.
struct MoveState {
  std::string room_state;
  std::vector<move::ConnectionImage> connections;
};

/// The first bytes of every move state.
constexpr std::string_view move_state_magic = "OMBRMOVE";

/// The move state as bytes: the magic, the room's state (u32 length, big
/// endian, and its bytes), the count of connections (u32) and each
/// connection's fields in the order of move::visit_fields (numbers big
/// endian in their own width, flags one byte, queues a u32 length and their
/// bytes, addresses their 16 bytes).
std::string encode_move_state(const MoveState& state);

/// Reads what encode_move_state wrote; nothing, with the reason in `error`,
/// when the bytes are cut short, carry bytes past the end or another magic.
std::optional<MoveState> read_move_state(std::string_view bytes, std::string& error);

}  // namespace app
