#include "network/server.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "base/logger.hpp"
#include "network/admission.hpp"
#include "network/address_key.hpp"
#include "network/admission_give_way.hpp"
#include "network/dead_peer_options.hpp"
#include "network/descriptor_table.hpp"
#include "network/frame.hpp"
#include "network/server_session.hpp"
#include "protocol/protocol.hpp"

namespace network {

namespace {

constexpr auto accept_retry_delay = std::chrono::milliseconds(100);
// Connections taken from the backlog in one pass of the loop; beyond it the
// pass ends, so that the sessions already admitted are read and written
// between crowds.
constexpr int max_accepts_per_pass = 64;

// Descriptors the table is grown to ahead for a room of `capacity`: a room
// that turns over at once still holds the leaving sessions' descriptors
// while the newcomers' arrive; the rest is for the listeners, the log and
// the admin connections.
std::size_t descriptors_for(std::int32_t capacity) {
  return 2 * static_cast<std::size_t>(std::max(capacity, 0)) + 64;
}

void throw_if(const boost::system::error_code& error, const char* operation) {
  if (error) throw boost::system::system_error(error, operation);
}

// Remembers that a session sent Login, for the choice of who gives way in a
// full room. Every session that has the wrapped handler is a ServerSession.
void note_login(const Command& command) {
  if (command.header() != ombrelin::protocol::header::Login) return;
  if (const auto session = command.sender().lock()) static_cast<ServerSession&>(*session).note_login();
}

}  // namespace

Server::Server(const base::Config& config, SecondsClock clock)
    : config_(config),
      io_context_(),
      clock_(std::move(clock)),
      acceptor_(io_context_),
      udp_socket_(io_context_),
      accept_retry_timer_(io_context_) {
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::any(), config_.port());
  boost::system::error_code error;
  acceptor_.open(endpoint.protocol(), error);
  throw_if(error, "open");
  acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
  throw_if(error, "set_option");
  set_accepted_socket_options(acceptor_, DeadPeerOptions::of(config_));
  acceptor_.bind(endpoint, error);
  throw_if(error, "bind");
  acceptor_.listen(boost::asio::socket_base::max_listen_connections, error);
  throw_if(error, "listen");
  // So that accept_pending() finds an empty backlog instead of waiting on it;
  // the asynchronous accept works the same either way.
  acceptor_.non_blocking(true, error);
  throw_if(error, "non_blocking");
  reserve_descriptors(acceptor_.native_handle(), descriptors_for(config_.capacity()));

  const boost::asio::ip::udp::endpoint udp_endpoint(boost::asio::ip::address_v4::any(), config_.port());
  udp_socket_.open(udp_endpoint.protocol(), error);
  throw_if(error, "open");
  udp_socket_.bind(udp_endpoint, error);
  throw_if(error, "bind");
  udp_sender_ = boost::asio::ip::udp::endpoint();
  broadcasts_->count_relays_in(&stats_.relays_by_header);
}

Server::Server(const base::Config& config, InheritedSockets sockets, SecondsClock clock)
    : config_(config),
      io_context_(),
      clock_(std::move(clock)),
      acceptor_(io_context_),
      udp_socket_(io_context_),
      accept_retry_timer_(io_context_) {
  boost::system::error_code error;
  acceptor_.assign(boost::asio::ip::tcp::v4(), sockets.tcp, error);
  throw_if(error, "assign");
  udp_socket_.assign(boost::asio::ip::udp::v4(), sockets.udp, error);
  throw_if(error, "assign");
  acceptor_.non_blocking(true, error);
  throw_if(error, "non_blocking");
  const auto bound = acceptor_.local_endpoint(error);
  throw_if(error, "assign");
  config_ = config_.with_port(bound.port());
  reserve_descriptors(acceptor_.native_handle(), descriptors_for(config_.capacity()));
  // The image that opened it may have set other values, or none.
  apply_dead_peer_options();
  broadcasts_->count_relays_in(&stats_.relays_by_header);
}

Server::~Server() {
  // Sessions that outlive the server count into nothing.
  broadcasts_->count_relays_in(nullptr);
  broadcast_sweep_timer_.cancel();
  registry_.clear();
  wrapped_handler_.reset();
  boost::system::error_code ignored;
  udp_socket_.close(ignored);
  acceptor_.close(ignored);
}

HandlerPtr Server::room_handler() {
  // Made with the server, so that every session has it from its start; it
  // hands on to the game's handler, which run() gives.
  return std::make_shared<Handler>([this](Command command) {
    // One that a session decrypted from its datagram is the server's to answer, as a plain one is.
    if (command.by_datagram() && command.header() == ombrelin::protocol::header::StatusQuery) {
      answer_status_query(command.endpoint());
      return;
    }
    note_login(command);
    filter_command(game_handler_, config_, connection_log_, std::move(command), &stats_);
  });
}

SessionServices Server::session_services() {
  SessionServices services;
  services.handler = wrapped_handler_;
  services.write_scheduler = &write_scheduler_;
  services.handshake_gate = &handshake_gate_;
  services.receive_limits = &config_;
  services.connection_log = &connection_log_;
  services.stats = &stats_;
  services.queue_total = queue_total_;
  services.broadcasts = broadcasts_;
  services.clock = clock_;
  return services;
}

void Server::run(HandlerPtr handler) {
  game_handler_ = std::move(handler);
  for (const auto& [session, grace_left_ms] : adopted_) {
    session->resume_restored();
    // Never more than a grace of this server's own.
    if (grace_left_ms >= 0) {
      arm_login_grace(session, std::min(std::chrono::milliseconds(grace_left_ms), login_grace_));
    }
  }
  adopted_.clear();
  start_accept();
  boost::asio::post(io_context_, [this]() { do_receive_datagram(); });
  auto work = boost::asio::make_work_guard(io_context_);
  io_context_.run();
  connection_log_.flush();
}

void Server::reconfigure(const base::Config& config) {
  config_ = config.with_port(config_.port());
  // A larger room grows the table now rather than under its crowd.
  reserve_descriptors(acceptor_.native_handle(), descriptors_for(config_.capacity()));
  apply_dead_peer_options();
}

boost::asio::ip::tcp::endpoint Server::tcp_endpoint() const {
  boost::system::error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

boost::asio::ip::udp::endpoint Server::udp_endpoint() const {
  boost::system::error_code ignored;
  return udp_socket_.local_endpoint(ignored);
}

void Server::stop() {
  io_context_.stop();
  base::log_info("stop server");
}

std::shared_ptr<ServerSession> Server::make_session() {
  try {
    return std::make_shared<ServerSession>(io_context_, session_services());
  } catch (const std::exception& error) {
    // Building a session needs resources of the process (memory, the random
    // generator); without them we wait and try again.
    note_accept_failure(error.what());
    return nullptr;
  }
}

void Server::start_accept() {
  auto session = make_session();
  if (!session) {
    retry_accept(nullptr);
    return;
  }
  do_accept(session);
}

void Server::do_accept(const std::shared_ptr<ServerSession>& session) {
  acceptor_.async_accept(session->socket(), accept_peer_, [this, session](const boost::system::error_code& error) {
    handle_accept(session, error);
  });
}

void Server::handle_accept(const std::shared_ptr<ServerSession>& session, const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  if (take_accepted(session, accept_peer_, error)) accept_pending();
}

bool Server::take_accepted(const std::shared_ptr<ServerSession>& session, const boost::asio::ip::tcp::endpoint& peer,
                           const boost::system::error_code& error) {
  if (error) {
    // Typically out of descriptors: the connection stays in the backlog, and
    // retrying at once would spin.
    note_accept_failure(boost::system::system_error(error, "accept").what());
    retry_accept(session);
    return false;
  }
  accept_failing_ = false;
  handle_connection(session, peer);
  return true;
}

void Server::accept_pending() {
  // Connections that arrived together wait in the backlog; each is taken with
  // a non-blocking accept here rather than by a trip through the loop.
  for (int taken = 1; taken < max_accepts_per_pass; ++taken) {
    auto session = make_session();
    if (!session) {
      retry_accept(nullptr);
      return;
    }
    boost::system::error_code error;
    boost::asio::ip::tcp::endpoint peer;
    acceptor_.accept(session->socket(), peer, error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
      do_accept(session);
      return;
    }
    if (!take_accepted(session, peer, error)) return;
  }
  start_accept();
}

void Server::handle_connection(const std::shared_ptr<ServerSession>& session,
                               const boost::asio::ip::tcp::endpoint& peer) {
  // The address comes with the accept, so no query can find the peer gone:
  // one that left at once is admitted and ends like any other that leaves.
  // Accepts are never held back, but what they cost the loop is taken from
  // what the handshakes may read and write after them.
  const std::int64_t start = handshake_gate_.now();
  connection_log_.tick();
  ++stats_.accepted_connections;
  admit(session, normalised_address(peer.address()).to_string());
  log_active_connections();
  handshake_gate_.charge(start);
}

void Server::note_accept_failure(const std::string& error_text) {
  // One line per run of failures, however many retries it takes.
  if (!accept_failing_) base::log_error(error_text);
  accept_failing_ = true;
}

void Server::retry_accept(const std::shared_ptr<ServerSession>& session) {
  accept_retry_timer_.expires_after(accept_retry_delay);
  accept_retry_timer_.async_wait([this, session](const boost::system::error_code& timer_error) {
    if (timer_error) return;
    if (session) {
      do_accept(session);
    } else {
      start_accept();
    }
  });
}

void Server::admit(const std::shared_ptr<ServerSession>& session, std::string address) {
  if (is_blocked(config_.blocking_address_patterns(), address) || is_blocked(bans_, address)) {
    ++stats_.blocked_connections;
    connection_log_.info(base::format_message("Blocked IP Address: %s", address));
    session->close_or_drop();
    return;
  }
  // The active sessions are among the registry's entries: while there are
  // fewer entries than places, nobody needs counting, and nobody gives way.
  const int capacity = config_.capacity();
  std::shared_ptr<ServerSession> giving_way;
  if (static_cast<std::int64_t>(registry_.size()) < capacity) {
    admission_rate_.forget();
  } else if (survey_full_room(address, giving_way) >= capacity && !giving_way) {
    ++stats_.refused_connections;
    connection_log_.info("Refused Session");
    session->send_now(Command(ombrelin::protocol::header::Refused, std::string()));
    session->close_or_drop();
    return;
  }
  if (giving_way) {
    // Closed as the login grace closes one, before the newcomer is started:
    // the slot is the newcomer's whatever becomes of it.
    ++stats_.gave_way_connections;
    connection_log_.info(base::format_message("Gave way to a newcomer: %s", giving_way->address()));
    giving_way->abort_connection();
  }
  try {
    session->start(std::move(address));
  } catch (const boost::system::system_error& start_error) {
    // Not started: nothing was delivered for it, so no disconnect notice either.
    session->abandon(start_error.what());
    return;
  }
  session->set_admitted_ms(steady_clock_().count());
  registry_.push_back(session);
  session->follow_broadcasts();
  session->send(Command(ombrelin::protocol::header::Admitted, std::string()));
  arm_login_grace(session);
}

int Server::survey_full_room(const std::string& address, std::shared_ptr<ServerSession>& giving_way) {
  const std::int64_t now_ms = steady_clock_().count();
  const std::int32_t per_second = config_.full_room_connections_per_second();
  // Counted by the block each address stands for: an IPv6 host holds a whole
  // /64, and each of its addresses must not count as another holder.
  const AddressUnits units = address_units(config_);
  const std::string holder = AddressKey::address_text_of(address, units);
  // An address past its full-room rate is refused if the room is full, so
  // nobody needs to be looked at for it: the walk then only purges and counts.
  std::optional<GiveWayChooser> chooser;
  if (config_.capacity() > 0 && admission_rate_.may_allow(holder, now_ms, per_second)) {
    chooser.emplace(holder, now_ms,
                    static_cast<std::int64_t>(config_.login_start_seconds()) * milliseconds_per_second);
  }
  // One walk purges the dead entries, keeping the order of the others, counts
  // the online ones and shows them to the chooser by their place.
  int active = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < registry_.size(); ++i) {
    if (registry_[i].expired()) continue;
    if (kept != i) registry_[kept] = registry_[i];
    ServerSession& occupant = *registry_[kept].get();
    if (occupant.online()) {
      ++active;
      if (chooser) {
        GiveWayChooser::Occupant seen;
        seen.address = AddressKey::address_text_of(occupant.address(), units);
        seen.registered = occupant.id() != 0;
        seen.login_sent = occupant.login_sent();
        seen.open = occupant.socket().is_open();
        seen.admitted_ms = occupant.admitted_ms();
        chooser->add(kept, seen);
      }
    }
    ++kept;
  }
  registry_.erase(registry_.begin() + static_cast<std::ptrdiff_t>(kept), registry_.end());
  if (active < config_.capacity()) {
    admission_rate_.forget();
    return active;
  }
  // Counted whether or not anybody gives way: a refused retry spends the allowance too.
  if (!admission_rate_.allow(holder, now_ms, per_second) || !chooser) return active;
  if (const auto slot = chooser->choice()) giving_way = registry_[*slot].lock();
  return active;
}

void Server::arm_login_grace(const std::shared_ptr<ServerSession>& session) { arm_login_grace(session, login_grace_); }

void Server::arm_login_grace(const std::shared_ptr<ServerSession>& session, std::chrono::milliseconds grace) {
  auto& timer = session->login_grace_timer();
  timer.expires_after(grace);
  // The timer lives in the session and must not keep it alive.
  const std::weak_ptr<ServerSession> weak = session;
  timer.async_wait([weak](const boost::system::error_code& error) {
    if (error) return;
    const auto late = weak.lock();
    if (!late || !late->online() || late->id() != 0) return;
    base::log_info("Login grace time over: %s", late->address());
    late->abort_connection();
  });
}

void Server::log_active_connections() {
  // One walk purges the dead entries, keeping the order of the others, and counts the online ones.
  int active = 0;
  const auto dead = std::remove_if(registry_.begin(), registry_.end(), [&active](const auto& entry) {
    const auto session = entry.lock();
    if (!session) return true;
    if (session->online()) ++active;
    return false;
  });
  registry_.erase(dead, registry_.end());
  connection_log_.info("Active connection: " + std::to_string(active));
}

template <typename Visit>
void Server::for_each_live(Visit visit) {
  // Without taking a reference per session: a broadcast visits every one.
  for (const auto& entry : registry_) {
    if (!entry.expired() && !visit(*entry.get())) return;
  }
}

void Server::broadcast(const Command& command, std::int32_t group, bool throttled) {
  deliver(command, false, 0, group, throttled);
}

void Server::broadcast_except(const Command& command, std::int32_t excluded_id, std::int32_t group,
                              bool throttled) {
  deliver(command, true, excluded_id, group, throttled);
}

void Server::deliver(const Command& command, bool excluding, std::int32_t excluded_id, std::int32_t group,
                     bool throttled) {
  // Header, body and compression are the same for every recipient; only the
  // encryption and the stuffing are done per session.
  // Every session runs on the server's clock; one reading serves every recipient.
  BroadcastEntry entry;
  entry.header = static_cast<std::uint8_t>(command.header());
  entry.excluding = excluding;
  entry.excluded_id = excluded_id;
  entry.group = group < 0 ? -1 : group;
  entry.throttled = throttled;
  entry.now_seconds = clock_().count();
  broadcasts_->append(encode_payload(command.header(), command.body()), entry);
  arm_broadcast_sweep();
}

void Server::arm_broadcast_sweep() {
  if (broadcast_sweep_armed_) return;
  broadcast_sweep_armed_ = true;
  broadcast_sweep_timer_.expires_after(broadcast_sweep_period);
  broadcast_sweep_timer_.async_wait([this](const boost::system::error_code& error) {
    broadcast_sweep_armed_ = false;
    if (error) return;
    // A session is told of the next broadcast only while it is idle; one
    // that missed its turn to take is made to here.
    if (broadcasts_->sweep()) arm_broadcast_sweep();
  });
}

void Server::send_to(const Command& command, std::int32_t id) { send_to_each(command, {id}); }

void Server::send_to_each(const Command& command, const std::vector<std::int32_t>& ids) {
  const std::string payload = encode_payload(command.header(), command.body());
  const std::int64_t now = clock_().count();
  std::uint64_t& relays = stats_.relays_by_header[static_cast<std::uint8_t>(command.header())];
  for (const std::int32_t id : ids) {
    for_each_live([&](Session& session) {
      if (session.id() != id) return true;
      session.send_payload(payload, now);
      ++relays;
      return false;
    });
  }
}

int Server::count_active() const {
  int count = 0;
  for (const auto& entry : registry_) {
    const auto session = entry.lock();
    if (session && session->online()) ++count;
  }
  return count;
}

void Server::apply_dead_peer_options() {
  const DeadPeerOptions options = DeadPeerOptions::of(config_);
  boost::system::error_code error;
  boost::system::error_code first_error;
  std::size_t failed = 0;
  const auto note = [&]() {
    if (!error) return;
    if (failed++ == 0) first_error = error;
  };
  set_dead_peer_options(acceptor_, options, error);
  note();
  for_each_live([&](Session& session) {
    if (session.socket().is_open()) {
      set_dead_peer_options(session.socket(), options, error);
      note();
    }
    return true;
  });
  // One line however many sockets refused: they all refuse for the same reason.
  if (failed > 0) {
    base::log_error("set_option: %s (dead-peer options of %d sockets not set)", first_error.message(), failed);
  }
}

}  // namespace network
