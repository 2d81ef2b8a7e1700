#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/service_address.hpp"
#include "base/config.hpp"
#include "move/connection_image.hpp"
#include "move/handover_standby.hpp"
#include "upgrade/room_takeover.hpp"

namespace app {

/// `ombrelin-server --standby HOST:PORT`: waits at HOST:PORT, on a loop of
/// its own, for a room that another host moves here, from a sender that
/// proves the move channel's key (or certificate), and takes at most one.
/// When a state comes, it takes the service address, makes the listening TCP
/// socket and the UDP socket, restores every player's connection in repair
/// mode and hands the caller the room as a takeover; the caller builds the
/// room from it without touching any player's socket, then confirm()s. On
/// the go, the sockets leave repair mode and the address is announced; on a
/// take-back, a broken channel or a missing go, the caller drops what it
/// built (the sockets close in repair mode: nothing goes out), release()
/// gives the address back, and the standby waits for a sender again.
/// Nothing of the room is written to disk.
class Standby {
public:
  /// Reads the credentials and opens what a move needs (the listener at
  /// `listen`, the address's sockets); throws std::runtime_error with the reason.
  Standby(const base::Config& config, const std::string& listen);
  ~Standby();
  Standby(const Standby&) = delete;
  Standby& operator=(const Standby&) = delete;

  /// Runs the standby's loop until a room's state is here, its connections
  /// restored: the takeover to build the room from; nothing when a stop
  /// signal came first.
  std::optional<upgrade::Takeover> wait_for_room();
  /// After the room was built from the takeover: tells the sender it
  /// serves (or, with `failure`, that it can't) and waits for the go. True
  /// when the go came: the sockets are out of repair mode and the address
  /// announced, the room is this process's to serve. False when the room is
  /// not ours: the caller drops what it built, then calls release().
  bool confirm(const std::string& failure);
  /// Gives the address back after a dropped room and says the standby waits again.
  void release();

  /// Where the room came from ("10.213.77.1:40312").
  const std::string& sender() const { return sender_; }

private:
  void restore(const move::HandoverStandby::Incoming& incoming, std::function<void(const std::string&)> done);
  // Closes the restored sockets (in repair mode) and the listening ones not yet handed on.
  void close_restored();

  base::Config config_;
  boost::asio::io_context io_;
  std::unique_ptr<ServiceAddress> address_;
  std::shared_ptr<move::HandoverStandby> standby_;
  std::optional<upgrade::Takeover> arrived_;
  std::function<void(const std::string&)> restored_done_;
  std::vector<move::ConnectionImage> images_;
  std::vector<int> restored_;
  int listening_tcp_ = -1;
  int listening_udp_ = -1;
  bool address_taken_ = false;
  std::string sender_;
  enum class Ending { none, served, dropped } ending_ = Ending::none;
};

}  // namespace app
