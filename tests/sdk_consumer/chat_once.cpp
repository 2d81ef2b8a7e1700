// chat_once HOST PORT: joins the room as "outsider", says one line to the
// room and waits for the server to relay it back. Exit status 0 when the
// relay came, 1 otherwise. Uses nothing but the installed client SDK, and
// defines names of its own in network:: and crypto:: that the SDK's codec
// has too: the program gets its own, the SDK keeps its own.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <ombrelin/client/client.hpp>

#include "own_names.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: chat_once HOST PORT\n";
    return 2;
  }
  crypto::CfbStream own_stream;
  if (network::encode_u32(7) != "u32:7" || network::unstuff("x") != "unstuffed:x" ||
      own_stream.process("ab") != "ba") {
    std::cerr << "the program's own network:: and crypto:: names were not its own\n";
    return 1;
  }
  const std::string text = "{\"text\":\"hello from outside\"}";
  ombrelin::client::Client player;  // generates its own 2048-bit key
  player.connect(argv[1], static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (!player.wait_for(ombrelin::protocol::header::Admitted)) return 1;
  if (!player.handshake()) return 1;
  player.send_join({{ombrelin::protocol::property::name, "outsider"}});
  player.send_message(text);
  // A message to the room comes back to its sender too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto command = player.wait_for(ombrelin::protocol::header::MessageRelay);
    if (!command) break;
    const auto relay = ombrelin::client::parse_message_relay(command->body());
    if (relay && relay->message == text) {
      std::cout << "user " << player.user_id() << " relayed: " << relay->envelope << " " << relay->message << "\n";
      return 0;
    }
  }
  std::cerr << "no relay\n";
  return 1;
}
