// Puts arbitrary datagrams through the UDP path of a running server: the
// server's loop runs on its own thread with the real command handler, one
// player is connected over TCP on 127.0.0.1, and its session has announced a
// UDP port. The first input byte chooses the source (that player's announced
// port, or a stranger's) and, for the player, whether the rest is the
// plaintext of an encrypted datagram (encrypted here with the player's
// stream, as its client would) or goes as it is. Once the player's stream is
// in use, a plain datagram from its port is no command of the player's: one
// that reaches the handler ends the run. Seeds: datagrams of our client's
// body builders, plain and encrypted, and a status query.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/config.hpp"
#include "client/messages.hpp"
#include "crypto/server_key.hpp"
#include "crypto/session_crypto.hpp"
#include "fuzz/fuzz_support.hpp"
#include "game/account_store.hpp"
#include "game/command_handler.hpp"
#include "game/messages.hpp"
#include "network/command.hpp"
#include "network/encoding.hpp"
#include "network/frame.hpp"
#include "network/server.hpp"
#include "network/session.hpp"
#include "protocol/protocol.hpp"
#include "tests/support/net.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

constexpr std::uint8_t from_player = 1;
constexpr std::uint8_t encrypt_here = 2;
// Bounds every wait on the server's loop; an input that takes this long is a hang.
constexpr auto loop_wait_limit = std::chrono::seconds(5);
// Receive limits far above anything the fuzzer sends, so the gates never
// banish the player and every input meets the handler.
constexpr const char* generous_limits = "\"receive_limit_1\": 2000000000, \"receive_limit_2\": 2000000000";

std::string datagram(std::uint8_t mode, std::int32_t header, const std::string& body) {
  return std::string(1, static_cast<char>(mode)) + network::encode_u8(static_cast<std::uint8_t>(header)) + body;
}

std::vector<std::string> make_seeds() {
  const std::string move = ombrelin::client::move_body({100, 200, 300, 4, 5});
  const std::string join = ombrelin::client::join_body({{163, "Alice"}, {165, "hi"}});
  return {
      datagram(from_player | encrypt_here, game::header::Move, move),
      datagram(from_player, game::header::Move, move),
      datagram(0, game::header::Move, move),
      datagram(from_player | encrypt_here, game::header::Join, join),
      datagram(from_player | encrypt_here, game::header::SetField, ombrelin::client::set_field_body(165, "text")),
      datagram(from_player | encrypt_here, game::header::UserDataRequest, ombrelin::client::user_data_request_body(1, 0)),
      datagram(from_player | encrypt_here, game::header::Message, "{\"message\":\"m\",\"private\":[1]}"),
      datagram(from_player, ombrelin::protocol::header::StatusQuery, ""),
      datagram(0, ombrelin::protocol::header::StatusQuery, ""),
      datagram(from_player, ombrelin::protocol::encrypted_marker, "\x01\x02\x03"),
  };
}

class Harness {
public:
  Harness()
      : port_((std::ofstream("config.json") << "{}", test_support::free_port())),
        config_("{\"port\": " + std::to_string(port_) + ", " + generous_limits + "}", "config.json"),
        accounts_("account.db"),
        server_(config_, [] { return std::chrono::seconds(1'700'000'000); }),
        key_(1024),
        handler_(server_, accounts_, key_, config_),
        player_udp_(client_io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        stranger_udp_(client_io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    player_udp_port_ = player_udp_.local_endpoint().port();
    player_udp_.non_blocking(true);
    stranger_udp_.non_blocking(true);
    auto handler = std::make_shared<network::Handler>([this](network::Command command) {
      if (command.by_datagram() && forged_plain_) std::abort();
      // Our player's connection says Hello first; a previous connection's
      // disconnect notice, which may arrive meanwhile, is no Hello.
      if (auto sender = command.sender().lock();
          sender && player_.expired() && command.header() == game::header::Hello) {
        player_ = sender;
      }
      handler_(aim_udp_test_at_player(std::move(command)));
    });
    loop_ = std::thread([this, handler] { server_.run(handler); });
    connect_player();
  }

  ~Harness() {
    server_.stop();
    loop_.join();
  }

  void feed(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::uint8_t mode = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool player = (mode & from_player) != 0;
    std::string bytes;
    if (player && (mode & encrypt_here) != 0) {
      bytes = network::encode_u8(static_cast<std::uint8_t>(ombrelin::protocol::encrypted_marker)) +
              player_crypto_->encrypt(rest);
    } else {
      bytes = rest;
      // The server decrypts any datagram of the player's that starts with the
      // marker, so our copy of its stream moves on by as much.
      if (player && !bytes.empty() &&
          static_cast<std::uint8_t>(bytes[0]) == ombrelin::protocol::encrypted_marker) {
        player_crypto_->encrypt(std::string_view(bytes).substr(1));
      }
    }
    const udp::endpoint source = player ? player_udp_.local_endpoint() : stranger_udp_.local_endpoint();
    on_loop([&] {
      if (bytes.empty()) return;
      const auto session = player_.lock();
      forged_plain_ = player && session && session->inbound_encrypted() &&
                      static_cast<std::uint8_t>(bytes[0]) != ombrelin::protocol::encrypted_marker;
      server_.process_datagram(bytes, source);
      forged_plain_ = false;
    });
    drain();
    // Whatever the datagram did to the player (logged it out, say), the next
    // input starts from a connected player again.
    bool connected = false;
    on_loop([&] {
      const auto session = player_.lock();
      connected = session && session->online() && session->udp_port() == player_udp_port_;
    });
    if (!connected) connect_player();
  }

private:
  // A Login makes the server send its UDP test packets to the port the body
  // names. Fuzzed ports would spray every UDP port on this machine's loopback,
  // servers of other test runs included, so the port is always our player's.
  network::Command aim_udp_test_at_player(network::Command command) const {
    if (command.header() != game::header::Login) return command;
    std::string account_key;
    std::uint16_t version = 0;
    std::uint16_t udp_port = 0;
    const std::size_t consumed = game::parse_login(command.body(), account_key, version, udp_port);
    std::string body = ombrelin::client::login_body(account_key, version, player_udp_port_) + command.body().substr(consumed);
    return network::Command(command.header(), std::move(body), command.sender().lock());
  }

  // Runs `work` on the server's loop and waits for it.
  template <typename Work>
  void on_loop(Work work) {
    std::promise<void> done;
    asio::post(server_.io_context(), [&] {
      work();
      done.set_value();
    });
    if (done.get_future().wait_for(loop_wait_limit) != std::future_status::ready) std::abort();
  }

  void connect_player() {
    on_loop([&] { player_.reset(); });
    player_tcp_ = std::make_unique<tcp::socket>(client_io_);
    player_tcp_->connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
    player_tcp_->non_blocking(true);
    std::string hello;
    network::append_frame(hello, network::encode_payload(game::header::Hello, ""), nullptr);
    player_tcp_->non_blocking(false);
    asio::write(*player_tcp_, asio::buffer(hello));
    player_tcp_->non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + loop_wait_limit;
    std::string key;
    std::string iv;
    while (key.empty()) {
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      on_loop([&] {
        const auto session = player_.lock();
        if (!session) return;
        const std::uint32_t id = accounts_.create_account("");
        accounts_.set_online(id);
        session->set_id(static_cast<std::int32_t>(id));
        session->set_udp_port(player_udp_port_);
        key = session->crypto().key();
        iv = session->crypto().iv();
      });
      if (key.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    player_crypto_ = std::make_unique<crypto::SessionCrypto>(key, iv);
    drain();
  }

  // Reads and drops what the server sent to us, so that its queue for the
  // player never fills and our sockets never block it.
  void drain() {
    char buffer[65536];
    boost::system::error_code error;
    while (player_tcp_->read_some(asio::buffer(buffer), error) > 0 && !error) {
    }
    udp::endpoint from;
    for (udp::socket* socket : {&player_udp_, &stranger_udp_}) {
      while (socket->receive_from(asio::buffer(buffer), from, 0, error) > 0 && !error) {
      }
    }
  }

  std::uint16_t port_;
  base::Config config_;
  game::AccountStore accounts_;
  network::Server server_;
  crypto::ServerKey key_;
  game::CommandHandler handler_;
  std::thread loop_;
  // Set and read on the loop's thread only.
  std::weak_ptr<network::Session> player_;
  // While a plain datagram from the player's port is processed after the
  // player began to encrypt: nothing of it may reach the handler.
  bool forged_plain_ = false;

  asio::io_context client_io_;
  std::unique_ptr<tcp::socket> player_tcp_;
  udp::socket player_udp_;
  udp::socket stranger_udp_;
  std::uint16_t player_udp_port_ = 0;
  std::unique_ptr<crypto::SessionCrypto> player_crypto_;
};

Harness* harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::write_seeds_if_asked(make_seeds);
  fuzz_support::silence_log_file();
  // Never destroyed: libFuzzer ends the process from its own threads and
  // handlers, when the loop may be in any state.
  harness = new Harness;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harness->feed(data, size);
  return 0;
}
