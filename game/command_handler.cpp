#include "game/command_handler.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/json_reader.hpp"
#include "base/logger.hpp"
#include "crypto/peer_key.hpp"
#include "crypto/session_crypto.hpp"
#include "game/messages.hpp"

namespace game {

namespace {

/// A SetField body holds at least its u32 key.
constexpr std::size_t set_field_key_bytes = 4;
/// Every session's own broadcast group is 0 or more; -1 reaches them all.
constexpr std::int32_t every_group = -1;
constexpr std::uint32_t max_user_id = 0xFFFFFFFFu;

std::string receive_line(const network::Command& command) {
  std::string line = base::format_message("Receive: 0x%08x %dbyte", command.header(), command.body().size());
  if (const auto session = command.sender().lock()) line += " from " + session->address();
  return line;
}

// A recipient of a private message: an unsigned 32-bit decimal number, blanks
// around it allowed. Anything else (a sign, a fraction, an object) is no id.
std::optional<std::uint32_t> parse_recipient(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n");
  std::uint64_t value = 0;
  for (std::size_t i = first; i <= last; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max_user_id) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The user ids named by "private", as sessions hold them.
std::vector<std::int32_t> private_recipients(const std::string& json) {
  // Throws the reader's error for a text that is no JSON object or array.
  const boost::property_tree::ptree root = base::parse_json_text(json);
  std::vector<std::int32_t> recipients;
  const auto recipients_tree = root.get_child_optional("private");
  if (!recipients_tree) return recipients;
  // Each entry queues one relay: a long list would let one message fill a
  // recipient's write queue and cut it off however fast it reads.
  if (recipients_tree->size() > max_private_recipients) {
    throw std::invalid_argument("private list of " + std::to_string(recipients_tree->size()) +
                                " entries is longer than " + std::to_string(max_private_recipients));
  }
  for (const auto& child : *recipients_tree) {
    const auto id = parse_recipient(child.second.data());
    if (!id) throw std::invalid_argument("private recipient is not an unsigned 32-bit decimal number");
    recipients.push_back(static_cast<std::int32_t>(*id));
  }
  return recipients;
}

// Login and Register seal, sign and make accounts; a session's allowance of
// them is bounded so that one client cannot hold the loop thread with them.
void take_handshake(network::Session& session) {
  if (!session.take_handshake()) {
    throw std::runtime_error(base::format_message(
        "more than %d Login or Register at once, or more than one per %d s", network::handshake_burst_commands,
        network::handshake_seconds_per_command));
  }
}

}  // namespace

boost::posix_time::ptime utc_now() { return boost::posix_time::second_clock::universal_time(); }

std::string message_envelope(std::int32_t id, const boost::posix_time::ptime& time) {
  const auto of_day = time.time_of_day();
  const boost::posix_time::ptime whole_seconds(
      time.date(), boost::posix_time::time_duration(of_day.hours(), of_day.minutes(), of_day.seconds()));
  return "{" + base::format_message("\"id\":\"%d\",", id) +
         base::format_message("\"time\":\"%s\"", boost::posix_time::to_iso_extended_string(whole_seconds)) + "}";
}

CommandHandler::CommandHandler(network::Server& server, AccountStore& accounts, const crypto::ServerKey& key,
                               const base::Config& config, UtcClock clock, Signer signer)
    : server_(server),
      accounts_(accounts),
      key_(key),
      config_(config),
      clock_(std::move(clock)),
      signer_(signer ? std::move(signer) : inline_signer(key_)) {}

void CommandHandler::operator()(network::Command command) {
  // Moves and messages, the bulk of what players send, never write the
  // receive line; it is built only for the commands that do.
  const bool writes_receive_line = command.header() != header::Move && command.header() != header::Message;
  const std::string line = writes_receive_line ? receive_line(command) : std::string();
  try {
    dispatch(command, line);
  } catch (const std::exception& error) {
    // One bad command must not end the network loop and with it every
    // player's session: drop it and say why.
    report_failure(command, error.what());
  }
}

void CommandHandler::dispatch(const network::Command& command, const std::string& line) {
  if (command.header() == header::Logout) {
    handle_logout(command, line);
    return;
  }
  if (command.header() == header::StatusQuery) {
    handle_status_query(command);
    return;
  }
  const SessionPtr session = command.sender().lock();
  if (command.header() == header::Register) {
    handle_register(command, session, line);
    return;
  }
  if (!session) return;
  switch (command.header()) {
    case header::Hello:
      handle_hello(session, line);
      break;
    case header::Login:
      handle_login(command, session, line);
      break;
    case header::Move:
      handle_move(command, session);
      break;
    case header::UserDataRequest:
      handle_user_data_request(command, session, line);
      break;
    case header::Join:
      handle_join(command, session, line);
      break;
    case header::SetField:
      handle_set_field(command, session, line);
      break;
    case header::Message:
      handle_message(command, session);
      break;
    default:
      break;
  }
}

void CommandHandler::handle_logout(const network::Command& command, const std::string& line) {
  // Only the session's own disconnect routine may log a user out; the same
  // header from a peer would let anybody log anybody out.
  if (!command.is_disconnect_notice()) return;
  if (!command.body().empty()) {
    std::uint32_t id = 0;
    parse_u32(command.body(), id);
    log_out(id);
  }
  base::log_info(line);
}

void CommandHandler::handle_hello(const SessionPtr& session, const std::string& line) {
  session->send(Stage(config_.stage()));
  session->send(CipherStart());
  // Both answers were encoded by send, so they still travel in the clear.
  session->enable_outgoing_encryption();
  base::log_info(line);
}

void CommandHandler::handle_register(const network::Command& command, const SessionPtr& session,
                                     const std::string& line) {
  if (!session) {
    base::log_info(line);
    return;
  }
  // A key that cannot seal the session key, or would cost too much to seal
  // under, must fail before any account or session field is touched. The
  // account keeps the checked key alone, whatever else came with it.
  take_handshake(*session);
  const std::string peer_key = crypto::check_peer_key(command.body());
  if (session->accounts_created() >= network::max_accounts_per_session) {
    throw std::runtime_error(
        base::format_message("the connection made %d accounts already", session->accounts_created()));
  }
  // Reconnecting would otherwise renew the bound above for every connection.
  const std::int32_t capacity = config_.capacity();
  registrations_.set_units(network::address_units(config_));
  switch (registrations_.decide(session->address(), registration_clock_().count(), capacity)) {
    case RegistrationVerdict::taken:
      break;
    case RegistrationVerdict::address_spent:
      throw std::runtime_error(base::format_message("the address made %d accounts at once, or more than %d a minute",
                                                    RegistrationBudget::burst(capacity),
                                                    RegistrationBudget::per_minute(capacity)));
    case RegistrationVerdict::network_spent:
      // Many addresses of one network would otherwise make as many budgets.
      throw std::runtime_error(base::format_message(
          "the network %s made %d accounts at once, or more than %d a minute",
          RegistrationBudget::network_of(session->address(), registrations_.units()).value_or("-"), RegistrationBudget::network_burst(capacity),
          RegistrationBudget::network_per_minute(capacity)));
  }
  if (session->id() > 0) {
    // The session moves to a new user; its old one would otherwise stay
    // online with nobody behind it and never be purged.
    log_out(static_cast<std::uint32_t>(session->id()));
  }
  const std::uint32_t id = accounts_.create_account(peer_key);
  session->count_account_created();
  session->reset_received_bytes();
  complete_login(session, id);
  // Written now, as every command's line is where it is handled: before the
  // lines of the commands that see the new account, whenever the answer is signed.
  base::log_info(line);
}

void CommandHandler::complete_login(const SessionPtr& session, std::uint32_t id) {
  session->set_id(static_cast<std::int32_t>(id));
  accounts_.set_online(id);
  session->crypto().load_peer_key(accounts_.public_key(id));
  accounts_.set_address(id, session->address());
  accounts_.set_udp_port(id, session->udp_port());
  std::string sealed = session->crypto().seal_session_key();
  // Signing takes most of a handshake; the loop serves everybody else
  // meanwhile, and this session nothing, so that its peer and the game see
  // the answer where it belongs.
  session->hold_for_answer();
  std::string message = sealed;
  try {
    signer_(std::move(message), session->io_context(),
            [this, session, sealed = std::move(sealed), id](const SignatureOutcome& outcome) {
              finish_login(session, sealed, id, outcome);
            });
  } catch (...) {
    session->release_without_answer();
    throw;
  }
}

void CommandHandler::finish_login(const SessionPtr& session, const std::string& sealed, std::uint32_t id,
                                  const SignatureOutcome& outcome) {
  if (!outcome.error.empty()) {
    ++server_.stats().handshakes_failed;
    report_failure(header::Register, session, outcome.error);
    if (session->online()) session->release_without_answer();
    return;
  }
  // A session that went meanwhile gets nothing: its disconnect notice has
  // logged its user out already.
  if (session->online()) {
    ++server_.stats().handshakes_completed;
    session->release_with_answer(LoginAccepted(sealed, outcome.signature, static_cast<std::int32_t>(id)));
  }
}

void CommandHandler::handle_login(const network::Command& command, const SessionPtr& session,
                                  const std::string& line) {
  std::string account_key;
  std::uint16_t version = 0;
  std::uint16_t udp_port = 0;
  parse_login(command.body(), account_key, version, udp_port);
  // A refused version changes nothing and costs one Error frame, so it takes
  // none of the allowance that bounds the costly handshakes.
  if (version != supported_client_version) {
    session->reset_received_bytes();
    base::log_info("Unsupported Client Version : v%d", version);
    session->send(Error(error_unsupported_version));
    return;
  }
  take_handshake(*session);
  session->reset_received_bytes();
  session->set_udp_port(udp_port);
  base::log_info("UDP destination is %s:%d", session->address(), session->udp_port());
  server_.send_udp_test(session->address(), session->udp_port());
  // No account is found by key, so every client goes on to Register.
  session->send(LoginUnknown());
  base::log_info(line);
}

void CommandHandler::handle_move(const network::Command& command, const SessionPtr& session) {
  const std::int32_t id = session->id();
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  std::uint16_t third = 0;
  std::uint8_t fourth = 0;
  std::uint8_t fifth = 0;
  parse_move(command.body(), first, second, third, fourth, fifth);
  // The relay gives the id to everybody: from now on its news is theirs to learn.
  if (id != 0) announce(static_cast<std::uint32_t>(id));
  server_.broadcast_except(MoveRelay(id, first, second, third, fourth, fifth), id, session->group(), true);
}

void CommandHandler::handle_user_data_request(const network::Command& command, const SessionPtr& session,
                                              const std::string& line) {
  std::uint32_t id = 0;
  std::uint32_t held = 0;
  parse_user_data_request(command.body(), id, held);
  if (held < static_cast<std::uint32_t>(accounts_.revision(id))) {
    if (static_cast<std::int32_t>(id) != session->id()) announce(id);
    session->send(UserData(accounts_.updates_since(id, held)));
  }
  base::log_info(line);
}

void CommandHandler::handle_join(const network::Command& command, const SessionPtr& session,
                                 const std::string& line) {
  const std::int32_t id = session->id();
  const auto user = static_cast<std::uint32_t>(id);
  accounts_.apply_update(user, command.body());
  // The answer lists every account, the joiner's among them, and the
  // broadcast tells everybody of the joiner: all are announced now, and the
  // others learn what they were owed; the owner of each had it at once.
  for (const std::uint32_t held : accounts_.announce_all()) {
    if (held == user) continue;
    server_.broadcast_except(Revision(held, static_cast<std::uint32_t>(accounts_.revision(held))),
                             static_cast<std::int32_t>(held), every_group, false);
  }
  // One Revision per account: the server's state decides its size, not the
  // newcomer, so it must not cut the newcomer off by the write-queue bound.
  std::vector<network::Command> revisions;
  for (const std::uint32_t other : accounts_.user_ids()) {
    revisions.push_back(Revision(other, static_cast<std::uint32_t>(accounts_.revision(other))));
  }
  session->send_state_answer(revisions);
  server_.broadcast_except(Revision(user, static_cast<std::uint32_t>(accounts_.revision(user))), id, every_group,
                           false);
  base::log_info(line);
}

void CommandHandler::handle_set_field(const network::Command& command, const SessionPtr& session,
                                      const std::string& line) {
  // The readers yield 0 past the end, so a short body would pass for key 0.
  if (command.body().size() < set_field_key_bytes) {
    report_failure(command, "SetField body shorter than its 4-byte key");
    return;
  }
  const auto id = static_cast<std::uint32_t>(session->id());
  std::uint32_t key = 0;
  parse_u32(command.body(), key);
  std::string value;
  parse_string(command.body().substr(set_field_key_bytes), value);
  const auto before = static_cast<std::uint32_t>(accounts_.revision(id));
  switch (key) {
    case property::name:
      accounts_.set_name(id, value);
      break;
    case property::trip_code:
      accounts_.set_trip(id, value);
      break;
    case property::free_text:
      accounts_.set_free_text(id, value);
      break;
    default:
      break;
  }
  const auto after = static_cast<std::uint32_t>(accounts_.revision(id));
  if (after > before) {
    // Of an account nobody else knows of yet, the others learn the latest
    // revision when it is announced (see announce); until then a Revision
    // would tell them of an account that may leave unseen, and cost every
    // player a frame for each change a reconnecting client makes. Its own
    // session holds the id since LoginAccepted and waits for its change.
    if (accounts_.hold_revision_if_unannounced(id)) {
      session->send(Revision(id, after));
    } else {
      server_.broadcast(Revision(id, after), every_group, false);
    }
  }
  base::log_info(line);
}

void CommandHandler::handle_message(const network::Command& command, const SessionPtr& session) {
  const std::int32_t id = session->id();
  if (id == 0) {
    session->log_peer_error("Invalid session id");
    return;
  }
  // Read every recipient before sending anything, so that a bad one sends nothing.
  const std::vector<std::int32_t> recipients = private_recipients(command.body());
  const network::Command relay = MessageRelay(message_envelope(id, clock_()), command.body());
  // The envelope gives the id to the recipients.
  announce(static_cast<std::uint32_t>(id));
  if (recipients.empty()) {
    server_.broadcast(relay, session->group(), false);
  } else {
    server_.send_to_each(relay, recipients);
  }
  const std::string& body = command.body();
  if (body.size() <= max_logged_message_bytes) {
    base::log_info("Receive JSON: %s", body);
  } else {
    base::log_info("Receive JSON: %s... (%d more bytes)", body.substr(0, max_logged_message_bytes),
                  body.size() - max_logged_message_bytes);
  }
}

void CommandHandler::handle_status_query(const network::Command& command) {
  server_.send_datagram(server_.status_text(), command.endpoint());
}

void CommandHandler::announce(std::uint32_t id) {
  // Its own session had every Revision of its account at once (handle_set_field).
  if (accounts_.announce(id)) {
    server_.broadcast_except(Revision(id, static_cast<std::uint32_t>(accounts_.revision(id))),
                             static_cast<std::int32_t>(id), every_group, false);
  }
}

void CommandHandler::log_out(std::uint32_t id) {
  // An account whose id no other client was given goes at once and in
  // silence: kept, it would be one more Revision in every Join answer for the
  // purge delay, and its news one more frame to every player, for nobody.
  // Having left nothing behind, it does not count against its address.
  const std::string address = accounts_.address(id);
  if (accounts_.discard_if_unannounced(id)) {
    registrations_.give_back(address, registration_clock_().count(), config_.capacity());
    base::log_info("Logout User: %d", id);
    return;
  }
  accounts_.set_offline(id);
  server_.broadcast(Revision(id, static_cast<std::uint32_t>(accounts_.revision(id))), every_group, false);
  base::log_info("Logout User: %d", id);
  accounts_.schedule_purge(id);
}

void CommandHandler::report_failure(const network::Command& command, const std::string& what) const {
  report_failure(command.header(), command.sender().lock(), what);
}

void CommandHandler::report_failure(std::int32_t header, const SessionPtr& session, const std::string& what) const {
  server_.stats().count_drop(network::DropReason::handling_failed);
  const std::int32_t id = session ? session->id() : 0;
  const std::string address = session ? session->address() : std::string("-");
  const std::string text =
      base::format_message("Dropped command 0x%08x of user %d from %s: %s", header, id, address, what);
  if (session) {
    session->log_peer_error(text);
  } else {
    base::log_error(text);
  }
}

}  // namespace game
