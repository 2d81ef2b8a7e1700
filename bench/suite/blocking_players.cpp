#include "bench/suite/blocking_players.hpp"

#include <chrono>
#include <stdexcept>

#include "protocol/protocol.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;
namespace header = ombrelin::protocol::header;

/// Frames drain() takes at most, so that a flood can't hold it.
constexpr int max_drained_frames = 10000;
constexpr auto admission_limit = 5000ms;
/// The server signs each Register; behind a queue of others that may take a while.
constexpr auto login_limit = 20000ms;
constexpr auto hello_limit = 5000ms;

}  // namespace

std::unique_ptr<ombrelin::client::Client> joined_player(const std::shared_ptr<const ombrelin::client::ClientKey>& key,
                                                        const std::string& host, std::uint16_t port,
                                                        const std::string& name, double pace_bytes_per_second,
                                                        std::uint16_t udp_port) {
  auto player = std::make_unique<ombrelin::client::Client>(key);
  player->connect(host, port);
  if (!player->wait_for(header::Admitted, admission_limit)) throw std::runtime_error(name + ": not admitted");
  player->set_pacing(pace_bytes_per_second);
  if (!player->log_in(udp_port, login_limit)) throw std::runtime_error(name + ": login failed");
  if (!player->say_hello(hello_limit)) throw std::runtime_error(name + ": hello failed");
  player->set_encrypt_outgoing(true);
  if (!player->send_join({{ombrelin::protocol::property::name, name}})) {
    throw std::runtime_error(name + ": Join not sent");
  }
  return player;
}

void drain(ombrelin::client::Client& player) {
  for (int i = 0; i < max_drained_frames && player.receive_frame(ombrelin::client::Timeout(0)); ++i) {
  }
}

std::string noise_text(std::size_t size, unsigned seed) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    out.push_back(alphabet[(state >> 16) % (sizeof alphabet - 1)]);
  }
  return out;
}

}  // namespace bench
