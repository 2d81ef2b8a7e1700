#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "base/config.hpp"
#include "crypto/server_key.hpp"
#include "game/account_store.hpp"
#include "game/registration_budget.hpp"
#include "game/signing_pool.hpp"
#include "network/clock.hpp"
#include "network/command.hpp"
#include "network/server.hpp"
#include "network/session.hpp"

namespace game {

/// Most entries a chat message's "private" list may have; a longer list drops
/// the message. An id listed twice counts twice and is sent to twice.
constexpr std::size_t max_private_recipients = 64;
/// Most bytes of a chat message that its "Receive JSON" line shows. A body
/// that compresses well arrives in a few hundred bytes and may unpack to
/// 64 KiB; the line shows the head and says how much it left out.
constexpr std::size_t max_logged_message_bytes = 1024;

/// Gives the current UTC time; chat envelopes are stamped with it to the second.
using UtcClock = std::function<boost::posix_time::ptime()>;
/// The system's UTC time now.
boost::posix_time::ptime utc_now();

/// The envelope of a MessageRelay: {"id":"<id>","time":"YYYY-MM-DDTHH:MM:SS"},
/// the time cut to whole seconds.
std::string message_envelope(std::int32_t id, const boost::posix_time::ptime& time);

/// The game logic: answers every command that reaches the server, reading and
/// changing the sending session's fields and the accounts. Runs on the network
/// loop's thread, one command at a time, and keeps no state between commands
/// but the accounts each address and network registered lately (RegistrationBudget).
/// A command whose handling fails is dropped with one error line; the server
/// and every session go on. The one piece of work it hands elsewhere is the
/// signature of a Register's answer: the session is held meanwhile
/// (network::Session::hold_for_answer), the signer posts the signature back
/// to the loop and the answer is queued there, so the peer and the game see
/// everything in the order it came.
class CommandHandler {
public:
  /// Holds references to the four long-lived objects; they outlive every call.
  /// `signer` signs the answers to Register (a SigningPool's, which must
  /// outlive every call, or by default the key itself, on the loop thread);
  /// either way the signature comes back to the session's loop.
  CommandHandler(network::Server& server, AccountStore& accounts, const crypto::ServerKey& key,
                 const base::Config& config, UtcClock clock = utc_now, Signer signer = {});

  /// Handles one command.
  void operator()(network::Command command);

  /// Replaces the clock that stamps chat envelopes.
  void set_clock(UtcClock clock) { clock_ = std::move(clock); }
  /// Replaces the steady clock of the accounts each address and network may register
  /// (RegistrationBudget).
  void set_registration_clock(network::MillisecondsClock clock) { registration_clock_ = std::move(clock); }

private:
  using SessionPtr = std::shared_ptr<network::Session>;

  void dispatch(const network::Command& command, const std::string& receive_line);
  void handle_logout(const network::Command& command, const std::string& receive_line);
  void handle_hello(const SessionPtr& session, const std::string& receive_line);
  void handle_register(const network::Command& command, const SessionPtr& session, const std::string& receive_line);
  void handle_login(const network::Command& command, const SessionPtr& session, const std::string& receive_line);
  void handle_move(const network::Command& command, const SessionPtr& session);
  void handle_user_data_request(const network::Command& command, const SessionPtr& session,
                                const std::string& receive_line);
  void handle_join(const network::Command& command, const SessionPtr& session, const std::string& receive_line);
  void handle_set_field(const network::Command& command, const SessionPtr& session,
                        const std::string& receive_line);
  void handle_message(const network::Command& command, const SessionPtr& session);
  void handle_status_query(const network::Command& command);

  /// Sets the user offline, tells everybody its new revision, schedules its
  /// purge; an unannounced user's account is removed at once, in silence.
  void log_out(std::uint32_t id);
  /// The account's id goes to other clients now: it is announced, and the
  /// Revision held for it (if any) goes first to everybody but its own
  /// session, which had it at once.
  void announce(std::uint32_t id);
  /// Gives the session the user, seals the session key, holds the session
  /// and has the key signed; finish_login sends them.
  void complete_login(const SessionPtr& session, std::uint32_t id);
  /// Back on the loop with the signature: queues LoginAccepted and lets the session go on.
  void finish_login(const SessionPtr& session, const std::string& sealed, std::uint32_t id,
                    const SignatureOutcome& outcome);
  /// The one error line of a command that was dropped.
  void report_failure(const network::Command& command, const std::string& what) const;
  void report_failure(std::int32_t header, const SessionPtr& session, const std::string& what) const;

  network::Server& server_;
  AccountStore& accounts_;
  const crypto::ServerKey& key_;
  const base::Config& config_;
  UtcClock clock_;
  Signer signer_;
  // The one state kept between commands: what each address and network has registered lately.
  RegistrationBudget registrations_;
  network::MillisecondsClock registration_clock_ = network::steady_milliseconds;
};

}  // namespace game
