#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "move/handover_channel.hpp"
#include "move/handover_timeouts.hpp"
#include "move/handover_tls.hpp"

namespace move {

/// The sending room's end of a move, on the room's loop. It connects to the
/// standby, offers the room (hello), and only once the standby has accepted a
/// format asks its caller to pause the room and write the state; then it
/// sends the state, waits for the standby to say it serves, and gives the
/// room up with a go. Ownership: the room is the sender's until it starts to
/// write the go; a refusal, failure, bad message, timeout or broken channel
/// before that leaves it with the sender, who resumes serving. Once the go is
/// being written the sender never serves the room again, even if the channel
/// then breaks (the standby may have read it).
class HandoverSender : public std::enable_shared_from_this<HandoverSender> {
public:
  /// What the room offers in its hello.
  struct Offer {
    std::string build_version;
    /// The state formats this build writes.
    std::vector<std::uint32_t> formats;
    std::string room_name;
  };

  enum class Outcome {
    /// The standby refused before anything paused, or could not be reached.
    refused,
    /// The room paused and is the sender's again: it resumes serving.
    taken_back,
    /// The standby owns the room; the sender must not serve it again.
    handed_over,
  };

  /// How the move ended, and why ("the standby refused: ...").
  struct Result {
    Outcome outcome = Outcome::refused;
    std::string reason;
    /// Whether the room is still the sender's to serve.
    bool sender_owns() const { return outcome != Outcome::handed_over; }
  };

  struct Hooks {
    /// The standby accepted the room in `format`: pause the room and return
    /// its state written in that format, or nullopt when it could not be
    /// written (the move then ends taken back). Called at most once, on the loop.
    std::function<std::optional<std::string>(std::uint32_t format)> pause_and_write_state;
    /// In place of pause_and_write_state, for a room that must wait before
    /// it can write its state (answers still being made): pause the room and
    /// call `ready`, on the loop, now or later, with the state or nullopt.
    /// A `ready` that comes after the move ended (cancel) changes nothing.
    std::function<void(std::uint32_t format, std::function<void(std::optional<std::string> state)> ready)>
        prepare_state;
    /// Called once, on the loop, when the move ends.
    std::function<void(const Result& result)> done;
  };

  /// Starts a move of the room to the standby at `standby`.
  static std::shared_ptr<HandoverSender> start(boost::asio::io_context& io, std::shared_ptr<HandoverTls> tls,
                                               const boost::asio::ip::tcp::endpoint& standby, Offer offer,
                                               HandoverTimeouts timeouts, Hooks hooks);

  /// Ends the move now: before the go the room stays the sender's (done says
  /// taken back, or refused if nothing paused); after it, nothing changes.
  void cancel();

  HandoverSender(const HandoverSender&) = delete;
  HandoverSender& operator=(const HandoverSender&) = delete;

private:
  HandoverSender(boost::asio::io_context& io, std::shared_ptr<HandoverTls> tls, boost::asio::ip::tcp::endpoint standby,
                 Offer offer, HandoverTimeouts timeouts, Hooks hooks);

  void connect();
  void handshake();
  void offer();
  void on_answer(std::optional<HandoverMessage> message, const std::string& error);
  void send_state(std::uint32_t format);
  void write_state(std::uint32_t format, std::optional<std::string> bytes);
  void on_confirmation(std::optional<HandoverMessage> message, const std::string& error);
  void hand_over();
  // Tells the standby, while the channel still works, that the room stays here; then ends.
  void take_back(const std::string& reason);
  void finish(Outcome outcome, const std::string& reason);

  std::shared_ptr<HandoverChannel> channel_;
  boost::asio::ip::tcp::endpoint standby_;
  std::string standby_text_;
  Offer offer_;
  HandoverTimeouts timeouts_;
  Hooks hooks_;
  HandoverNonce nonce_{};
  bool paused_ = false;
  bool go_started_ = false;
  bool taking_back_ = false;
  bool finished_ = false;
};

}  // namespace move
