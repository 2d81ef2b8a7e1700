#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "network/server.hpp"

namespace upgrade {

/// The environment variables through which one image of the server hands
/// its room to the next across an exec. The listening sockets, the log and
/// the run mode are named here rather than only in the state, so that the
/// next image serves on even when the state cannot be read.
constexpr const char* state_descriptor_variable = "OMBRELIN_UPGRADE_STATE_FD";
/// "TCP,UDP": the descriptors of the listening socket and the UDP socket.
constexpr const char* listening_descriptors_variable = "OMBRELIN_UPGRADE_LISTEN_FDS";
constexpr const char* log_file_variable = "OMBRELIN_UPGRADE_LOG";
/// "1" when the room was hosted by a game client, "0" when stand-alone.
constexpr const char* hosted_variable = "OMBRELIN_UPGRADE_HOSTED";
constexpr const char* from_version_variable = "OMBRELIN_UPGRADE_FROM";
/// CLOCK_MONOTONIC in nanoseconds when the room stopped serving.
constexpr const char* paused_variable = "OMBRELIN_UPGRADE_PAUSED_NS";
/// The descriptor of the channel to the image that hands the room over and
/// waits for it to confirm (HandoverChannel); absent when it execs in place.
constexpr const char* control_descriptor_variable = "OMBRELIN_UPGRADE_CONTROL_FD";
/// "ADMIN,METRICS": the listening sockets of the admin console and the
/// metrics, -1 for one that is not open.
constexpr const char* operator_descriptors_variable = "OMBRELIN_UPGRADE_OPERATOR_FDS";

/// What an image inherits from the one before it.
struct Inheritance {
  int state_descriptor = -1;
  network::InheritedSockets sockets;
  std::string log_path;
  bool hosted = false;
  std::string from_version;
  std::int64_t paused_ns = 0;
  /// The channel to the image before, -1 without one.
  int control_descriptor = -1;
  /// The listening sockets of the admin console and the metrics, -1 for none.
  int admin_descriptor = -1;
  int metrics_descriptor = -1;
  /// Why the descriptors named cannot be taken (empty when they can): the
  /// image can't serve the room, and says so before it exits.
  std::string problem;
};

/// The inheritance named by the environment, whose variables are removed so
/// that nothing started later sees them; nothing when this process was not
/// started by an upgrade (neither the state nor the listening descriptors
/// are named). When one is named but either does not read as a descriptor,
/// `problem` says which.
std::optional<Inheritance> take_inheritance();

/// `environment` (a null-terminated list as environ) without any of the
/// variables above, followed by those of `inheritance`.
std::vector<std::string> inheritance_environment(const Inheritance& inheritance, char** environment);

/// The size of the file at `descriptor`; nothing (with the reason in
/// `error`, and the descriptor closed) when it cannot be told or is over `max_bytes`.
std::optional<std::uint64_t> checked_file_size(int descriptor, std::uint64_t max_bytes, std::string& error);

/// The whole content of the file at `descriptor`, which is closed; nothing
/// (with the reason in `error`) when it cannot be read or is over `max_bytes`.
std::optional<std::string> read_and_close(int descriptor, std::uint64_t max_bytes, std::string& error);

/// Closes every inherited connection: an IP stream socket that does not
/// listen, at descriptor 3 or above; how many it closed.
/// For a state that cannot be read: its sessions cannot be served.
std::size_t close_inherited_connections(const network::InheritedSockets& listening);

/// CLOCK_MONOTONIC in nanoseconds: one clock for both images of the process.
std::int64_t monotonic_ns();

}  // namespace upgrade
