#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "move/handover_channel.hpp"
#include "move/handover_timeouts.hpp"
#include "move/handover_tls.hpp"

namespace move {

/// The standby's end of a move, on its loop: it listens for a sender, takes
/// at most one room, and owns that room only once it has read the sender's go.
/// Until then whatever it restored is a copy it drops if the sender takes the
/// room back, the channel breaks, or the go does not come in time. A second
/// sender, while a room is on its way or here, is refused with the reason
/// after it proved the key, and nothing of the first move changes.
class HandoverStandby : public std::enable_shared_from_this<HandoverStandby> {
public:
  /// What the standby holds.
  enum class Holding {
    /// No room: it waits for a sender.
    nothing,
    /// A room is on its way (accepted, restoring, waiting for the go); not ours yet.
    receiving,
    /// The go came: the room is ours.
    room,
  };

  /// A room on its way, as the restore hook sees it.
  struct Incoming {
    std::string sender;
    std::string build_version;
    std::string room_name;
    std::uint32_t format = 0;
    std::string state;
  };

  struct Hooks {
    /// The state formats this build reads.
    std::vector<std::uint32_t> readable_formats;
    /// Restores the room from `incoming` without serving it (no player
    /// connection is touched until `serve`), then calls `done` on the loop:
    /// with an empty text once the room could be served, else why not.
    std::function<void(const Incoming& incoming, std::function<void(const std::string& failure)> done)> restore;
    /// The go came: serve the restored room from now on.
    std::function<void()> serve;
    /// The room will not be ours: drop what `restore` built. After a restore,
    /// exactly one of `serve` and `discard` is called.
    std::function<void(const std::string& reason)> discard;
  };

  /// Listens at `endpoint` (port 0: any free port, see local_endpoint).
  /// Throws boost::system::system_error when it can't bind.
  static std::shared_ptr<HandoverStandby> listen(boost::asio::io_context& io, std::shared_ptr<HandoverTls> tls,
                                                 const boost::asio::ip::tcp::endpoint& endpoint,
                                                 HandoverTimeouts timeouts, Hooks hooks);

  boost::asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
  Holding holding() const { return holding_; }
  /// Stops listening and closes every connection; a room on its way is dropped.
  void stop();

  HandoverStandby(const HandoverStandby&) = delete;
  HandoverStandby& operator=(const HandoverStandby&) = delete;

private:
  // One move in progress: its channel, what the hello said, where it is.
  struct Move;

  HandoverStandby(boost::asio::io_context& io, std::shared_ptr<HandoverTls> tls,
                  const boost::asio::ip::tcp::endpoint& endpoint, HandoverTimeouts timeouts, Hooks hooks);

  void do_accept();
  void on_handshake(const std::shared_ptr<HandoverChannel>& channel, const std::string& error);
  void on_hello(const std::shared_ptr<HandoverChannel>& channel, std::optional<HandoverMessage> message,
                const std::string& error);
  void refuse(const std::shared_ptr<HandoverChannel>& channel, const std::string& reason);
  void on_state(const std::shared_ptr<Move>& move, std::optional<HandoverMessage> message, const std::string& error);
  void on_restored(const std::shared_ptr<Move>& move, const std::string& failure);
  void on_go(const std::shared_ptr<Move>& move, std::optional<HandoverMessage> message, const std::string& error);
  // Ends `move` without the room: tells the sender why when `tell` and the channel works.
  void drop(std::shared_ptr<Move> move, const std::string& reason, bool tell);
  void forget(const std::shared_ptr<HandoverChannel>& channel);

  std::shared_ptr<HandoverTls> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  HandoverTimeouts timeouts_;
  Hooks hooks_;
  Holding holding_ = Holding::nothing;
  std::shared_ptr<Move> current_;
  std::set<std::shared_ptr<HandoverChannel>> channels_;
  bool stopped_ = false;
};

}  // namespace move
