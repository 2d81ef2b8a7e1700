#include "app/room_move.hpp"

#include <exception>
#include <utility>

#include <openssl/crypto.h>

#include "app/move_state.hpp"
#include "base/build_version.hpp"
#include "base/display_text.hpp"
#include "base/logger.hpp"
#include "base/service_notice.hpp"
#include "move/repair_capability.hpp"
#include "move/tcp_repair.hpp"
#include "upgrade/live_upgrade.hpp"
#include "upgrade/upgrade_check_run.hpp"

namespace app {

namespace {

void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace

RoomMove::RoomMove(network::Server& server, Room room, move::HandoverTimeouts timeouts)
    : server_(server), room_(std::move(room)), timeouts_(timeouts), timer_(server.io_context()) {}

std::string RoomMove::request(const std::string& target) {
  const auto refuse = [&target](const std::string& why) {
    base::log_error("Move to %s refused: %s; the room serves on here", base::quoted_for_display(target), why);
    return why;
  };
  if (under_way_) return refuse("a move is already under way");
  if (room_.hosted) return refuse("a hosted room can't be moved (its hosting client is on this host)");
  const auto endpoint = parse_host_port(target);
  if (!endpoint) return refuse("not HOST:PORT with a numeric address");
  const std::string repair = move::RepairCapability::unavailable_reason();
  if (!repair.empty()) return refuse(repair);
  std::shared_ptr<move::HandoverTls> tls;
  try {
    address_ = std::make_unique<ServiceAddress>(server_.config());
    if (!address_->held()) {
      const bool command = !server_.config().move_address_command().empty();
      if (!command) throw std::runtime_error("move_address " + address_->prefix().text() + " is not held here");
    }
    tls = std::make_shared<move::HandoverTls>(move::HandoverTls::Role::sender, move_credentials(server_.config()));
  } catch (const std::exception& error) {
    address_.reset();
    return refuse(error.what());
  }
  under_way_ = true;
  target_ = target;
  move::HandoverSender::Offer offer;
  offer.build_version = base::build_version();
  offer.formats = {upgrade::state_format_version};
  offer.room_name = server_.config().server_name();
  move::HandoverSender::Hooks hooks;
  hooks.prepare_state = [this](std::uint32_t, std::function<void(std::optional<std::string>)> ready) {
    prepare(std::move(ready));
  };
  hooks.done = [this](const move::HandoverSender::Result& result) { finished(result); };
  base::log_info("Move started: offering the room to %s (service address %s)", target, address_->text());
  sender_ = move::HandoverSender::start(server_.io_context(), std::move(tls), *endpoint, std::move(offer), timeouts_,
                                        std::move(hooks));
  return "";
}

void RoomMove::prepare(std::function<void(std::optional<std::string>)> ready) {
  if (!paused_) {
    server_.pause();
    paused_ = true;
    phase_start_ = std::chrono::steady_clock::now();
  }
  const auto unsettled = server_.unsettled();
  if (!unsettled) return write_state(ready);
  if (std::chrono::steady_clock::now() - phase_start_ > upgrade::upgrade_settle_timeout) {
    base::log_error("Move: %s after %d ms", upgrade::unsettled_text(*unsettled), upgrade::upgrade_settle_timeout.count());
    return ready(std::nullopt);
  }
  timer_.expires_after(upgrade::upgrade_poll_interval);
  timer_.async_wait([this, ready = std::move(ready)](const boost::system::error_code& error) {
    if (!error) prepare(ready);
  });
}

void RoomMove::write_state(const std::function<void(std::optional<std::string>)>& ready) {
  upgrade::UpgradeState state;
  MoveState moved;
  try {
    state = room_.export_state();
    // First the address: from now on no segment of a peer meets a socket
    // here, so none is answered with a reset, and the queues stop changing.
    address_->release();
    released_ = true;
    for (auto& session : state.sessions) {
      auto image = move::TcpRepair::checkpoint(session.descriptor);
      checkpointed_.emplace_back(session.descriptor, image);
      // What the kernel never sent goes out first on the standby, ahead of
      // what the session had not written yet: the order on the wire.
      // The image then ends where the kernel stopped sending: the never-sent
      // bytes take their sequence numbers again when the session writes them.
      session.unwritten.insert(0, reinterpret_cast<const char*>(image.unsent.data()), image.unsent.size());
      image.send_sequence -= static_cast<std::uint32_t>(image.unsent.size());
      image.unsent.clear();
      moved.connections.push_back(std::move(image));
    }
    moved.room_state = upgrade::encode_upgrade_state(state);
  } catch (const std::exception& error) {
    wipe(state.server_key_der);
    for (auto& session : state.sessions) {
      wipe(session.key);
      wipe(session.iv);
    }
    base::log_error("Move: the room's state could not be written: %s", error.what());
    return ready(std::nullopt);
  }
  wipe(state.server_key_der);
  for (auto& session : state.sessions) {
    wipe(session.key);
    wipe(session.iv);
  }
  std::string bytes = encode_move_state(moved);
  wipe(moved.room_state);
  base::log_info("Move: %d sessions checkpointed, the service address %s released", moved.connections.size(),
                 address_->text());
  ready(std::move(bytes));
}

void RoomMove::finished(const move::HandoverSender::Result& result) {
  sender_.reset();
  if (!result.sender_owns()) {
    // The standby owns the room: nothing of it is served here again. The
    // sockets are closed with the server, still in repair mode, so nothing
    // goes out on them.
    const auto paused_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - phase_start_);
    base::log_info("Moved: the room went to %s with %d sessions, %.1f ms after it paused; this host no longer serves it",
                   target_, checkpointed_.size(), paused_ms.count());
    server_.stop();
    return;
  }
  if (paused_) go_back();
  under_way_ = false;
  address_.reset();
}

void RoomMove::go_back() {
  std::string problems;
  if (released_) {
    try {
      address_->take();
      address_->announce();
    } catch (const std::exception& error) {
      problems = std::string("; the service address could not be taken back: ") + error.what();
    }
  }
  std::size_t resumed = 0;
  for (const auto& [fd, image] : checkpointed_) {
    try {
      move::TcpRepair::resume(fd, image);
      ++resumed;
    } catch (const std::exception& error) {
      problems += std::string("; a connection could not resume: ") + error.what();
    }
  }
  checkpointed_.clear();
  released_ = false;
  paused_ = false;
  server_.resume();
  if (problems.empty()) {
    base::log_info("Move: the room serves on here with its %d sessions", resumed);
  } else {
    base::log_error("Move: the room serves on here with %d sessions resumed%s", resumed, problems);
  }
  base::notify_ready(room_.ready_status ? room_.ready_status() : std::string());
}

}  // namespace app
