#include "app/standby.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/move_state.hpp"
#include "base/logger.hpp"
#include "base/service_notice.hpp"
#include "base/stop_signals.hpp"
#include "move/handover_tls.hpp"
#include "move/repair_capability.hpp"
#include "move/tcp_repair.hpp"
#include "upgrade/upgrade_state.hpp"

namespace app {

namespace {

// A socket of `type` bound to 0.0.0.0:port as the server binds its own (TCP listening); throws.
int bound_socket(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0)) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string(type == SOCK_STREAM ? "the listening socket" : "the UDP socket") +
                             " on port " + std::to_string(port) + ": " + std::strerror(error));
  }
  return fd;
}

}  // namespace

Standby::Standby(const base::Config& config, const std::string& listen) : config_(config) {
  const auto endpoint = parse_host_port(listen);
  if (!endpoint) throw std::runtime_error("--standby " + listen + ": not HOST:PORT with a numeric address");
  const std::string repair = move::RepairCapability::unavailable_reason();
  if (!repair.empty()) throw std::runtime_error(repair);
  address_ = std::make_unique<ServiceAddress>(config_);
  auto tls = std::make_shared<move::HandoverTls>(move::HandoverTls::Role::standby, move_credentials(config_));
  move::HandoverStandby::Hooks hooks;
  for (std::uint32_t format = upgrade::oldest_readable_state_format; format <= upgrade::state_format_version;
       ++format) {
    hooks.readable_formats.push_back(format);
  }
  hooks.restore = [this](const move::HandoverStandby::Incoming& incoming,
                         std::function<void(const std::string&)> done) { restore(incoming, std::move(done)); };
  hooks.serve = [this] {
    ending_ = Ending::served;
    io_.stop();
  };
  hooks.discard = [this](const std::string&) {
    ending_ = Ending::dropped;
    io_.stop();
  };
  standby_ = move::HandoverStandby::listen(io_, std::move(tls), *endpoint, move::HandoverTimeouts{}, std::move(hooks));
  const auto bound = standby_->local_endpoint();
  const std::string waiting = "Standby: waiting at " + move::endpoint_text(bound) + " for a room, its service address " +
                              address_->text() + " (" +
                              (config_.move_certificate_file().empty()
                                   ? "key of " + config_.move_psk_file()
                                   : "certificate " + config_.move_certificate_file()) +
                              ")";
  base::log_info(waiting);
  // A service of Type=notify is started once it waits.
  base::notify_ready(waiting);
}

Standby::~Standby() {
  if (standby_) standby_->stop();
  close_restored();
}

std::optional<upgrade::Takeover> Standby::wait_for_room() {
  arrived_.reset();
  bool stopped = false;
  {
    base::StopSignals signals(io_, [this, &stopped] {
      stopped = true;
      io_.stop();
    });
    io_.restart();
    while (!stopped && !arrived_) {
      io_.run();
      io_.restart();
    }
  }
  if (stopped && !arrived_) {
    base::log_info("Standby: stopped without a room");
    return std::nullopt;
  }
  return std::move(arrived_);
}

void Standby::restore(const move::HandoverStandby::Incoming& incoming, std::function<void(const std::string&)> done) {
  std::string error;
  auto moved = read_move_state(incoming.state, error);
  upgrade::ReadState read;
  if (moved) read = upgrade::read_upgrade_state(moved->room_state);
  if (moved) upgrade::Takeover::wipe(moved->room_state);
  const auto refuse = [this, &done](const std::string& why) {
    done(why);
    release();
  };
  if (!moved || !read.state) return refuse(!moved ? "the move state: " + error : "the room's state: " + read.error);
  if (moved->connections.size() != read.state->sessions.size()) {
    return refuse("the state has " + std::to_string(read.state->sessions.size()) + " sessions and " +
                  std::to_string(moved->connections.size()) + " connections");
  }
  const base::Config room_config = upgrade::read_config(read.state->config_json).with_host_settings(config_);
  try {
    address_->take();
    address_taken_ = true;
    // The listening socket before any restored one: leaving repair mode
    // clears a socket's address reuse, and a listener bound after that fails.
    listening_tcp_ = bound_socket(SOCK_STREAM, room_config.port());
    listening_udp_ = bound_socket(SOCK_DGRAM, room_config.port());
    for (auto& image : moved->connections) restored_.push_back(move::TcpRepair::restore(image));
  } catch (const std::exception& failure) {
    close_restored();
    return refuse(failure.what());
  }
  for (std::size_t i = 0; i < restored_.size(); ++i) read.state->sessions[i].descriptor = restored_[i];
  images_ = std::move(moved->connections);
  upgrade::Takeover takeover;
  takeover.inheritance.sockets.tcp = listening_tcp_;
  takeover.inheritance.sockets.udp = listening_udp_;
  takeover.inheritance.from_version = read.state->from_version;
  takeover.state = std::move(read.state);
  sender_ = incoming.sender;
  restored_done_ = std::move(done);
  arrived_ = std::move(takeover);
  // The room is built off this loop, by the caller; it answers in confirm().
  io_.stop();
}

bool Standby::confirm(const std::string& failure) {
  // The sockets are the room's now: it closes them when it is dropped.
  listening_tcp_ = -1;
  listening_udp_ = -1;
  std::vector<int> sessions = std::move(restored_);
  restored_.clear();
  ending_ = Ending::none;
  auto done = std::move(restored_done_);
  restored_done_ = nullptr;
  if (done) done(failure);
  io_.restart();
  while (ending_ == Ending::none && !io_.stopped()) io_.run();
  if (ending_ != Ending::served) return false;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    try {
      move::TcpRepair::leave_repair(sessions[i], images_[i]);
    } catch (const std::exception& error) {
      ++failed;
      base::log_error("Standby: a connection from %s could not leave repair mode: %s", sender_, error.what());
    }
  }
  try {
    address_->announce();
  } catch (const std::exception& error) {
    base::log_error("Standby: the service address %s could not be announced: %s", address_->text(), error.what());
  }
  images_.clear();
  // No second room: the channel's listener goes.
  standby_->stop();
  base::log_info("Moved here: serving the room from %s, %d connections carried over%s", sender_, sessions.size() - failed,
                 failed ? ", " + std::to_string(failed) + " lost" : std::string());
  return true;
}

void Standby::release() {
  images_.clear();
  if (address_taken_) {
    address_taken_ = false;
    try {
      address_->release();
    } catch (const std::exception& error) {
      base::log_error("Standby: the service address %s could not be given back: %s", address_->text(), error.what());
    }
  }
  base::log_info("Standby: the room stays with its sender; waiting for a room again");
}

void Standby::close_restored() {
  // In repair mode a close sends nothing: no FIN, no reset.
  for (const int fd : restored_) ::close(fd);
  restored_.clear();
  for (int* fd : {&listening_tcp_, &listening_udp_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace app
