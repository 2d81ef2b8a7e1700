// A room moved, live, to a standby on another host: the server binaries on
// three hosts of the test's own (network namespaces on a bridge): the room
// on a, the standby on b, the players on c, connected to the service
// address that the move carries from a to b. Root only (namespaces, and
// TCP_REPAIR needs CAP_NET_ADMIN); elsewhere each test skips with one line.

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "client/client.hpp"
#include "client/client_key.hpp"
#include "client/messages.hpp"
#include "client/udp.hpp"
#include "network/frame.hpp"
#include "tests/support/bridged_hosts.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/net.hpp"
#include "tests/support/server_dir.hpp"
#include "tests/support/system_command.hpp"
#include "tests/support/wait.hpp"
#include "tools/admin_client.hpp"

namespace {

using namespace std::chrono_literals;
using ombrelin::client::Client;
using ombrelin::client::Command;
using test_support::BridgedHosts;
using test_support::ChildProcess;
using Host = test_support::BridgedHosts::Host;
namespace header = ombrelin::protocol::header;

constexpr auto start_timeout = 60s;
constexpr auto answer_timeout = 10s;
constexpr auto move_timeout = 30s;
constexpr std::uint16_t name_key = ombrelin::protocol::property::name;
constexpr std::uint16_t standby_port = 40100;

const char* const psk_text =
    "identity room-move\nkey 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
const char* const other_psk_text =
    "identity room-move\nkey ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\n";

std::shared_ptr<const ombrelin::client::ClientKey> shared_client_key() {
  static const auto key = ombrelin::client::ClientKey::generate();
  return key;
}

boost::property_tree::ptree read_json(const std::string& text) {
  std::istringstream in(text);
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

std::string chat_text(const std::string& words) { return "{\"text\":\"" + words + "\"}"; }

// One server process on one of the hosts, in a directory of its own whose
// config.json names the service address and the channel's key.
class HostedServer {
public:
  HostedServer(const BridgedHosts& hosts, Host host, std::uint16_t port, const std::string& psk,
               const std::vector<std::string>& arguments) {
    std::ofstream(dir_.path() + "/move.psk") << psk;
    std::ofstream(dir_.path() + "/config.json")
        << "{\"port\": " << port << ", \"receive_limit_1\": 100000000, \"receive_limit_2\": 200000000, "
        << "\"move_address\": \"" << BridgedHosts::service_prefix(4) << "\", \"move_psk_file\": \"move.psk\"}\n";
    std::vector<std::string> argv{test_support::find_system_program("ip"), "netns", "exec", hosts.name(host), OMBRELIN_SERVER_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    process_ = std::make_unique<ChildProcess>(argv, dir_.path(), dir_.path() + "/stdout.txt");
    process_->close_input();
  }
  ~HostedServer() {
    if (process_->running()) process_->stop(10s);
  }

  ChildProcess& process() { return *process_; }
  const std::string& path() const { return dir_.path(); }
  std::string log_text() const {
    std::string text;
    std::ifstream out(dir_.path() + "/stdout.txt");
    std::ostringstream all;
    all << out.rdbuf();
    return all.str();
  }
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = move_timeout) const {
    return test_support::wait_until([&] { return log_text().find(text) != std::string::npos; }, timeout);
  }
  std::string ask(const std::string& command) {
    tools::AdminClient admin(dir_.path() + "/admin.sock");
    return admin.ask(command, answer_timeout);
  }

private:
  test_support::TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

// A player on host c (the calling thread is there), at the service address.
std::unique_ptr<Client> join(std::uint16_t port, const std::string& name) {
  auto player = std::make_unique<Client>(shared_client_key());
  player->set_pacing(0);
  player->connect(BridgedHosts::service_address(4), port);
  if (!player->handshake(0, true, answer_timeout)) return nullptr;
  if (!player->send_join({{name_key, name}})) return nullptr;
  return player;
}

// The chat texts `player` receives that hold `marker`, in order, until `count` came or the time is up.
std::vector<std::string> chats_received(Client& player, const std::string& marker, std::size_t count,
                                        std::chrono::milliseconds timeout = move_timeout) {
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (seen.size() < count && std::chrono::steady_clock::now() < deadline && !player.peer_closed()) {
    const auto command = player.receive(100ms);
    if (!command || command->header() != header::MessageRelay) continue;
    const auto relay = ombrelin::client::parse_message_relay(command->body());
    if (relay && relay->message.find(marker) != std::string::npos) seen.push_back(relay->message);
  }
  return seen;
}

// Alice's numbered chats `first`..`last` reach Bob, each once and in order.
void expect_chats(Client& alice, Client& bob, const std::string& marker, int first, int last) {
  std::vector<std::string> sent;
  for (int n = first; n <= last; ++n) {
    sent.push_back(chat_text(marker + " " + std::to_string(n)));
    ASSERT_TRUE(alice.send_message(sent.back()));
  }
  EXPECT_EQ(chats_received(bob, marker, sent.size()), sent);
}

class RoomMove : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string unavailable = BridgedHosts::unavailable_reason();
    if (!unavailable.empty()) GTEST_SKIP() << "needs network namespaces: " << unavailable;
    hosts_ = std::make_unique<BridgedHosts>();
    inside_c_.emplace(hosts_->enter(Host::c));
    port_ = test_support::free_port();
  }
  void TearDown() override {
    room_.reset();
    standby_.reset();
    inside_c_.reset();
    hosts_.reset();
  }

  // The room on a, up and answering at the service address.
  void start_room() {
    room_ = std::make_unique<HostedServer>(*hosts_, Host::a, port_, psk_text, std::vector<std::string>{});
    ASSERT_TRUE(test_support::wait_until(
        [&] { return ombrelin::client::query_status(BridgedHosts::service_address(4), port_, 500ms).has_value(); },
        start_timeout))
        << room_->log_text();
  }
  // A standby on b with `psk`, waiting.
  void start_standby(const std::string& psk = psk_text) {
    standby_ = std::make_unique<HostedServer>(
        *hosts_, Host::b, port_, psk,
        std::vector<std::string>{"--standby", BridgedHosts::host_address(Host::b, 4) + ":" + std::to_string(standby_port)});
    ASSERT_TRUE(standby_->wait_for("Standby: waiting at", start_timeout)) << standby_->log_text();
  }
  // The room and the standby up, Alice and Bob joined in the room.
  void start_with_alice_and_bob(std::unique_ptr<Client>& alice, std::unique_ptr<Client>& bob) {
    ASSERT_NO_FATAL_FAILURE(start_room());
    ASSERT_NO_FATAL_FAILURE(start_standby());
    alice = join(port_, "Alice");
    ASSERT_TRUE(alice);
    bob = join(port_, "Bob");
    ASSERT_TRUE(bob);
  }
  std::string standby_target() const {
    return BridgedHosts::host_address(Host::b, 4) + ":" + std::to_string(standby_port);
  }

  std::unique_ptr<BridgedHosts> hosts_;
  std::optional<test_support::NamespacePair::Inside> inside_c_;
  std::uint16_t port_ = 0;
  std::unique_ptr<HostedServer> room_;
  std::unique_ptr<HostedServer> standby_;
};

TEST_F(RoomMove, PlayersKeepTheirConnectionsStreamsAndAccountsOnTheNewHost) {
  std::unique_ptr<Client> alice, bob;
  ASSERT_NO_FATAL_FAILURE(start_with_alice_and_bob(alice, bob));
  ASSERT_NO_FATAL_FAILURE(expect_chats(*alice, *bob, "before", 1, 3));

  // Chats sent just before the move are relayed by one host or the other, once.
  std::vector<std::string> around;
  for (int n = 1; n <= 5; ++n) {
    around.push_back(chat_text("around " + std::to_string(n)));
    ASSERT_TRUE(alice->send_message(around.back()));
  }
  const std::string answer = room_->ask("move " + standby_target());
  EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
  for (int n = 6; n <= 10; ++n) {
    around.push_back(chat_text("around " + std::to_string(n)));
    ASSERT_TRUE(alice->send_message(around.back()));
  }
  EXPECT_EQ(room_->process().wait_exit(move_timeout), std::optional<int>(0)) << room_->log_text();
  EXPECT_NE(room_->log_text().find("Moved: the room went to " + standby_target()), std::string::npos)
      << room_->log_text();
  ASSERT_TRUE(standby_->wait_for("Moved here: serving the room from")) << standby_->log_text();
  EXPECT_EQ(chats_received(*bob, "around", around.size()), around);

  // Both ways, on the streams as they stood, from the ids they had.
  ASSERT_NO_FATAL_FAILURE(expect_chats(*alice, *bob, "after", 1, 3));
  ASSERT_NO_FATAL_FAILURE(expect_chats(*bob, *alice, "back", 1, 3));
  EXPECT_FALSE(alice->peer_closed());
  EXPECT_FALSE(bob->peer_closed());

  // The status answer now comes from b, counting both players; a newcomer gets the next id.
  const auto status = ombrelin::client::query_status(BridgedHosts::service_address(4), port_, 2s);
  ASSERT_TRUE(status);
  EXPECT_EQ(read_json(*status).get<int>("cnt", -1), 2);
  auto carol = join(port_, "Carol");
  ASSERT_TRUE(carol);
  EXPECT_GT(carol->user_id(), std::max(alice->user_id(), bob->user_id()));
  ASSERT_NO_FATAL_FAILURE(expect_chats(*carol, *alice, "newcomer", 1, 2));
  EXPECT_EQ(standby_->log_text().find("ERROR"), std::string::npos) << standby_->log_text();

  standby_->process().send_signal(SIGTERM);
  EXPECT_EQ(standby_->process().wait_exit(move_timeout), std::optional<int>(0));
}

// A TCP socket listening on `port` of all addresses in `host`, which keeps
// a standby there from making the room's listening socket; closed with it.
class PortTaken {
public:
  PortTaken(const BridgedHosts& hosts, Host host, std::uint16_t port) {
    const auto inside = hosts.enter(host);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 1) == 0;
  }
  ~PortTaken() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortTaken(const PortTaken&) = delete;
  PortTaken& operator=(const PortTaken&) = delete;
  bool bound() const { return bound_; }

private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(RoomMove, TheRoomServesOnWithEveryPlayerWhenTheStandbyRefusesOrFailsThenMovesOnceItCan) {
  ASSERT_NO_FATAL_FAILURE(start_room());
  auto alice = join(port_, "Alice");
  ASSERT_TRUE(alice);
  auto bob = join(port_, "Bob");
  ASSERT_TRUE(bob);
  ASSERT_NO_FATAL_FAILURE(expect_chats(*alice, *bob, "before", 1, 2));

  struct Case {
    const char* name;
    // The standby's key; none: nothing listens at the target.
    const char* standby_psk;
    // Whether the room's port is taken on b, so that the standby fails after the room paused.
    bool port_taken;
    // The line the room writes (the move's one error).
    const char* line;
  };
  const Case cases[] = {
      {"nothing listens there", nullptr, false, "ERROR: Hand-over: the room stays here"},
      {"a standby with another key", other_psk_text, false, "ERROR: Hand-over: the room stays here"},
      {"a standby that fails to restore", psk_text, true, "ERROR: Hand-over: took the room back from"},
  };
  std::size_t moves = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PortTaken> taken;
    if (c.port_taken) {
      taken = std::make_unique<PortTaken>(*hosts_, Host::b, port_);
      ASSERT_TRUE(taken->bound());
    }
    standby_.reset();
    if (c.standby_psk != nullptr) {
      ASSERT_NO_FATAL_FAILURE(start_standby(c.standby_psk));
    }
    const std::string answer = room_->ask("move " + standby_target());
    EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
    ++moves;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          const std::string log = room_->log_text();
          std::size_t count = 0;
          for (auto at = log.find("Move started:"); at != std::string::npos; at = log.find("Move started:", at + 1)) {
            ++count;
          }
          return count == moves && log.find(c.line, log.rfind("Move started:")) != std::string::npos;
        },
        move_timeout))
        << room_->log_text();
    // The room serves on here, every player on the stream it had.
    EXPECT_TRUE(room_->process().running());
    ASSERT_NO_FATAL_FAILURE(expect_chats(*alice, *bob, std::string("after ") + c.name, 1, 2));
    ASSERT_NO_FATAL_FAILURE(expect_chats(*bob, *alice, std::string("back ") + c.name, 1, 2));
    const auto status = ombrelin::client::query_status(BridgedHosts::service_address(4), port_, 2s);
    ASSERT_TRUE(status);
    EXPECT_EQ(read_json(*status).get<int>("cnt", -1), 2);
    if (c.port_taken) {
      // The standby dropped what it restored, gave the address back and waits again.
      EXPECT_TRUE(standby_->wait_for("Standby: the room stays with its sender; waiting for a room again"))
          << standby_->log_text();
      EXPECT_TRUE(standby_->process().running());
    }
  }

  // The port free again, the standby that failed takes the room.
  const std::string answer = room_->ask("move " + standby_target());
  EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
  EXPECT_EQ(room_->process().wait_exit(move_timeout), std::optional<int>(0)) << room_->log_text();
  ASSERT_TRUE(standby_->wait_for("Moved here: serving the room from")) << standby_->log_text();
  ASSERT_NO_FATAL_FAILURE(expect_chats(*alice, *bob, "moved", 1, 2));
  ASSERT_NO_FATAL_FAILURE(expect_chats(*bob, *alice, "moved back", 1, 2));
}

// How many bytes the room has queued for `name`, from its console's players.
long queued_for(HostedServer& room, const std::string& name) {
  const auto answer = read_json(room.ask("players"));
  const auto players = answer.get_child_optional("players");
  if (!players) return -1;
  for (const auto& entry : *players) {
    if (entry.second.get<std::string>("name", "") == name) return entry.second.get<long>("queued_bytes", -1);
  }
  return -1;
}

TEST_F(RoomMove, AHalfReadFrameAndOutputQueuedForAPeerThatDoesNotReadGoOnWhereTheyStopped) {
  // Connections made in c from now on take at most a few KiB at a time, so
  // that what the room sends a player who does not read waits in its queues.
  std::ofstream("/proc/sys/net/ipv4/tcp_rmem") << "4096 4096 4096\n";
  std::unique_ptr<Client> alice, bob;
  ASSERT_NO_FATAL_FAILURE(start_with_alice_and_bob(alice, bob));
  // Carol sends plain frames, so that the test can cut one in two.
  auto carol = std::make_unique<Client>(shared_client_key());
  carol->set_pacing(0);
  carol->connect(BridgedHosts::service_address(4), port_);
  ASSERT_TRUE(carol->handshake(0, false, answer_timeout));
  ASSERT_TRUE(carol->send_join({{name_key, "Carol"}}));
  ASSERT_TRUE(carol->round_trip(answer_timeout));

  // Bob stops reading; Alice talks past what the room's socket for him
  // holds (its send buffer is 256 KiB), so that his queue in the room holds
  // output as well as the kernel's.
  const std::string filler(400, 'x');
  std::vector<std::string> sent;
  for (int n = 1; n <= 1600; ++n) {
    sent.push_back(chat_text("queued " + std::to_string(n) + " " + filler));
    ASSERT_TRUE(alice->send_message(sent.back()));
  }
  // A room slowed down (a sanitizer's build) may not have read all of it
  // yet: what it has not read waits in the kernel's queues of Alice's
  // connection, which the move carries as well.
  if (!test_support::wait_until([&] { return queued_for(*room_, "Bob") > 0; }, answer_timeout)) {
    RecordProperty("queued_in_room", "no");
  }
  // Half of Carol's frame reaches the room before the move, the rest after.
  const std::string from_carol = chat_text("carol across the move");
  std::string frame;
  network::append_frame(frame, network::encode_payload(header::Message, from_carol), nullptr);
  ASSERT_TRUE(carol->send_raw(frame.substr(0, frame.size() / 2)));
  std::this_thread::sleep_for(200ms);

  const std::string answer = room_->ask("move " + standby_target());
  EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
  EXPECT_EQ(room_->process().wait_exit(move_timeout), std::optional<int>(0)) << room_->log_text();
  ASSERT_TRUE(standby_->wait_for("Moved here: serving the room from")) << standby_->log_text();
  ASSERT_TRUE(carol->send_raw(frame.substr(frame.size() / 2)));

  // Bob gets every chat once, in order, Carol's last; so does Alice.
  std::vector<std::string> expected = sent;
  expected.push_back(from_carol);
  std::vector<std::string> got = chats_received(*bob, "queued", sent.size());
  const auto carols = chats_received(*bob, "carol", 1);
  got.insert(got.end(), carols.begin(), carols.end());
  // Compared by count and position, not printed whole: each text is long.
  ASSERT_EQ(got.size(), expected.size()) << room_->log_text() << "-----\n" << standby_->log_text();
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << i;
  EXPECT_EQ(chats_received(*alice, "carol", 1), std::vector<std::string>{from_carol});
  ASSERT_NO_FATAL_FAILURE(expect_chats(*bob, *alice, "after", 1, 2));
}

TEST_F(RoomMove, AMoveThatCantFinishIsRefusedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start_room());
  auto alice = join(port_, "Alice");
  ASSERT_TRUE(alice);
  struct Case {
    std::string command;
    const char* error;
  };
  const Case cases[] = {
      {"move", "move needs an argument"},
      {"move standby.example:40100", "not HOST:PORT with a numeric address"},
      {"move 10.213.77.2:0", "not HOST:PORT with a numeric address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string answer = room_->ask(c.command);
    EXPECT_NE(answer.find("\"ok\":false"), std::string::npos) << answer;
    EXPECT_NE(answer.find(c.error), std::string::npos) << answer;
  }
  EXPECT_EQ(room_->log_text().find("Move started:"), std::string::npos) << room_->log_text();
  EXPECT_TRUE(room_->process().running());
}

}  // namespace
