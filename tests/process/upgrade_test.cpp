// The upgrade in place as players and operators meet it: SIGUSR2 to the
// running binary, players on the client library before, during and after.
// Every test here runs alone (RESOURCE_LOCK), as process_test.cpp says why.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "base/shared_memory_probe.hpp"
#include "client/client.hpp"
#include "client/client_key.hpp"
#include "client/udp.hpp"
#include "network/frame.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/notify_socket.hpp"
#include "tests/support/server_dir.hpp"
#include "tests/support/server_start.hpp"
#include "tests/support/wait.hpp"
#include "tools/admin_client.hpp"
#include "tools/hosting_object.hpp"

namespace {

using namespace std::chrono_literals;
using ombrelin::client::Client;
using ombrelin::client::Command;
using test_support::ChildProcess;
using test_support::ServerDir;
namespace header = ombrelin::protocol::header;

constexpr auto start_timeout = 60s;
constexpr auto answer_timeout = 10s;
constexpr auto exit_timeout = 30s;
constexpr auto upgrade_timeout = 30s;
constexpr std::uint16_t name_key = ombrelin::protocol::property::name;

std::shared_ptr<const ombrelin::client::ClientKey> shared_client_key() {
  static const auto key = ombrelin::client::ClientKey::generate();
  return key;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

boost::property_tree::ptree read_json(const std::string& text) {
  std::istringstream in(text);
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

// The server binary in its own directory, with the messages of its log.
// True while `pid` names a process that has not ended (a zombie has).
bool process_alive(pid_t pid) {
  const std::string text = test_support::read_text_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// An upgrade hands the room to a child of the server, which serves on under
// a pid of its own in the server's process group; this process is made the
// subreaper of the images that outlive their parent, so that it can wait for
// the one that serves as for the first.
class Room {
public:
  explicit Room(const std::string& extra_members = "",
                test_support::ServerDir::ReceiveLimits limits = test_support::ServerDir::ReceiveLimits::lifted)
      : dir_(extra_members, limits) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    process_ = test_support::start_server(OMBRELIN_SERVER_BINARY, dir_.path(), dir_.output_path());
    up_ = test_support::wait_until_answers(dir_.port(), start_timeout);
  }
  ~Room() {
    // The images after the first: killed, then reaped once the first (which
    // ChildProcess reaps) has gone and left them to this process.
    std::vector<pid_t> later = image_pids();
    later.erase(later.begin());
    for (const pid_t pid : later) ::kill(pid, SIGKILL);
    process_.reset();
    for (const pid_t pid : later) ::waitpid(pid, nullptr, 0);
  }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // The pids of the images that took the room over, in order, the first's first.
  std::vector<pid_t> image_pids() const {
    std::vector<pid_t> pids{process_->pid()};
    static const std::regex as_pid(R"re(^INFO: Upgrade done: .* as pid ([0-9]+),)re");
    for (const auto& message : log_messages()) {
      std::smatch match;
      if (std::regex_search(message, match, as_pid)) pids.push_back(static_cast<pid_t>(std::stol(match[1])));
    }
    return pids;
  }
  // The pid of the image that serves the room now.
  pid_t server_pid() const { return image_pids().back(); }
  void signal_server(int signal_number) const { ::kill(server_pid(), signal_number); }
  // True while the image that serves now has not ended.
  bool server_running() const {
    const pid_t pid = server_pid();
    if (pid == process_->pid()) return process_->running();
    // Not this process's child until the image before has ended.
    return process_alive(pid);
  }
  // Waits at most `timeout` for the image that serves now to end: its exit
  // status, or 128 + N when signal N ended it; nothing while it runs.
  std::optional<int> wait_server_exit(std::chrono::milliseconds timeout) {
    const pid_t pid = server_pid();
    if (pid == process_->pid()) return process_->wait_exit(timeout);
    std::optional<int> result;
    test_support::wait_until(
        [&] {
          int status = 0;
          if (::waitpid(pid, &status, WNOHANG) != pid) return false;
          result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        timeout);
    return result;
  }

  bool up() const { return up_; }
  std::uint16_t port() const { return dir_.port(); }
  const std::string& path() const { return dir_.path(); }
  ChildProcess& process() { return *process_; }
  std::vector<std::string> log_messages() const { return dir_.log_messages(); }
  bool answers_status() const { return ombrelin::client::query_status("127.0.0.1", port(), 2s).has_value(); }
  // Waits until the status counts `players` connections.
  bool counts(int players) const {
    return test_support::wait_until(
        [&] {
          const auto status = ombrelin::client::query_status("127.0.0.1", port(), 500ms);
          return status && read_json(*status).get<int>("cnt", -1) == players;
        },
        answer_timeout);
  }

  // Lines whose message starts with `prefix`.
  std::vector<std::string> lines(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& message : log_messages()) {
      if (starts_with(message, prefix)) found.push_back(message);
    }
    return found;
  }
  // Waits until `count` lines start with `prefix`; the last of them, or nothing.
  std::optional<std::string> wait_for_lines(const std::string& prefix, std::size_t count,
                                            std::chrono::milliseconds timeout = upgrade_timeout) const {
    std::optional<std::string> last;
    test_support::wait_until(
        [&] {
          const auto found = lines(prefix);
          if (found.size() < count) return false;
          last = found[count - 1];
          return true;
        },
        timeout);
    return last;
  }

  // SIGUSR2, then the line of the image that took over (the `count`th such line).
  std::optional<std::string> upgrade(std::size_t count, const std::string& done = "INFO: Upgrade done:") {
    signal_server(SIGUSR2);
    return wait_for_lines(done, count);
  }

  void write_upgrade_binary(const std::string& path) const {
    std::ofstream(dir_.path() + "/upgrade-binary") << path << "\n";
  }
  // A script in the room's directory, executable; its path.
  std::string write_script(const std::string& name, const std::string& text) const {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
    return path;
  }

private:
  ServerDir dir_;
  std::unique_ptr<ChildProcess> process_;
  bool up_ = false;
};

// A player through the client library: logged in, encrypted and joined.
std::unique_ptr<Client> join(std::uint16_t port, const std::string& name) {
  auto player = std::make_unique<Client>(shared_client_key());
  // The room's limits are lifted (ServerDir), so its players need not pace.
  player->set_pacing(0);
  player->connect("127.0.0.1", port);
  if (!player->handshake(0, true, answer_timeout)) return nullptr;
  if (!player->send_join({{name_key, name}})) return nullptr;
  return player;
}

// The room up and Alice and Bob joined in it: the set-up of the tests that
// watch two players through an upgrade. Call it under ASSERT_NO_FATAL_FAILURE.
void join_alice_and_bob(const Room& room, std::unique_ptr<Client>& alice, std::unique_ptr<Client>& bob) {
  ASSERT_TRUE(room.up());
  alice = join(room.port(), "Alice");
  ASSERT_TRUE(alice);
  bob = join(room.port(), "Bob");
  ASSERT_TRUE(bob);
}

// Receives until `match` accepts a command; that command, or nothing in time.
std::optional<Command> receive_until(Client& player, const std::function<bool(const Command&)>& match,
                                     std::chrono::milliseconds timeout = answer_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto command = player.receive(100ms);
    if (command && match(*command)) return command;
    if (player.peer_closed()) break;
  }
  return std::nullopt;
}

// The next chat message `player` receives whose text is `text`, with the sender named by its envelope.
std::optional<std::uint32_t> chat_received(Client& player, const std::string& text) {
  std::optional<std::uint32_t> sender;
  receive_until(player, [&](const Command& c) {
    if (c.header() != header::MessageRelay) return false;
    const auto relay = ombrelin::client::parse_message_relay(c.body());
    if (!relay || relay->message != text) return false;
    sender = static_cast<std::uint32_t>(std::stoul(read_json(relay->envelope).get<std::string>("id", "0")));
    return true;
  });
  return sender;
}

std::string chat_text(const std::string& words) { return "{\"text\":\"" + words + "\"}"; }

// The numbers that begin the chat texts (chat_text("N ...")) that `player`
// receives holding `marker`, in order, until `done` accepts the last one
// with those so far, or a minute passes.
std::vector<int> chat_numbers(Client& player, const std::string& marker,
                              const std::function<bool(const std::string&, const std::vector<int>&)>& done) {
  std::vector<int> seen;
  receive_until(
      player,
      [&](const Command& c) {
        if (c.header() != header::MessageRelay) return false;
        const auto relay = ombrelin::client::parse_message_relay(c.body());
        if (!relay || relay->message.find(marker) == std::string::npos) return false;
        seen.push_back(std::stoi(relay->message.substr(9)));
        return done(relay->message, seen);
      },
      60s);
  return seen;
}

// What a Join answers: every account's revision, by id. Joining again
// changes nothing when no property comes with it.
std::optional<std::map<std::uint32_t, std::uint32_t>> join_answer(Client& player) {
  if (!player.send_join({})) return std::nullopt;
  const auto commands = player.round_trip(answer_timeout);
  if (!commands) return std::nullopt;
  std::map<std::uint32_t, std::uint32_t> revisions;
  for (const auto& c : *commands) {
    if (c.header() != header::Revision) continue;
    if (const auto revision = ombrelin::client::parse_revision(c.body())) revisions[revision->id] = revision->revision;
  }
  return revisions;
}

// The two players talk both ways, each message arriving from the other's id.
void expect_chat_both_ways(Client& alice, Client& bob, const std::string& tag) {
  const std::string from_alice = chat_text("alice " + tag);
  ASSERT_TRUE(alice.send_message(from_alice));
  EXPECT_EQ(chat_received(bob, from_alice), std::optional<std::uint32_t>(alice.user_id())) << tag;
  const std::string from_bob = chat_text("bob " + tag);
  ASSERT_TRUE(bob.send_message(from_bob));
  EXPECT_EQ(chat_received(alice, from_bob), std::optional<std::uint32_t>(bob.user_id())) << tag;
}

// Text that does not compress, so that it takes its size on the wire.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string text(size, ' ');
  for (char& c : text) c = static_cast<char>(letter(random));
  return text;
}

// A datagram socket standing in for the service manager's notify socket.
using test_support::NotifySocket;

class Upgrade : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(base::probe_client())
        << "a KAV_SERVER_WITH_CLIENT object exists on this machine; these tests need it absent";
  }
};

TEST(UpgradeCheck, AnswersForTheStateFormatsThisBuildReads) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {"this build's format", {"--upgrade-check", "2"}, 0, ""},
      {"the format of the builds before", {"--upgrade-check", "1"}, 0, ""},
      {"a later format", {"--upgrade-check", "3"}, 1, "can't take over a room of state format 3"},
      {"format 0", {"--upgrade-check", "0"}, 1, "state format 0"},
      {"not a number", {"--upgrade-check", "one"}, 1, "state format one"},
      {"no format", {"--upgrade-check"}, 2, "--upgrade-check needs a format version"},
      {"one argument too many", {"--upgrade-check", "1", "2"}, 2, "unknown argument: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    std::vector<std::string> argv{OMBRELIN_SERVER_BINARY};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ChildProcess check(argv, dir.path(), dir.path() + "/out.txt");
    check.close_input();
    EXPECT_EQ(check.wait_exit(exit_timeout), std::optional<int>(c.status));
    const std::string output = test_support::read_text_file(dir.path() + "/out.txt");
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
    // It touches nothing: no log is started.
    struct stat log_dir {};
    EXPECT_NE(stat((dir.path() + "/log").c_str(), &log_dir), 0);
  }
}

TEST_F(Upgrade, JoinedPlayersChatOnThroughTwoUpgradesWithTheSameIdsRevisionsAndStreams) {
  Room room;
  std::unique_ptr<Client> alice, bob;
  ASSERT_NO_FATAL_FAILURE(join_alice_and_bob(room, alice, bob));
  expect_chat_both_ways(*alice, *bob, "before");
  const auto before = join_answer(*alice);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 2u);
  for (std::size_t upgrade = 1; upgrade <= 2; ++upgrade) {
    SCOPED_TRACE("upgrade " + std::to_string(upgrade));
    const pid_t serving_before = room.server_pid();
    const auto done = room.upgrade(upgrade);
    ASSERT_TRUE(done) << testing::PrintToString(room.log_messages());
    EXPECT_NE(done->find("2 sessions and 2 accounts, 0 sessions lost"), std::string::npos) << *done;
    // A child of the image before serves, which has ended, saying so.
    EXPECT_NE(room.server_pid(), serving_before);
    EXPECT_TRUE(room.server_running());
    EXPECT_EQ(room.lines("INFO: Upgrade handed over: pid " + std::to_string(room.server_pid()) + " serves the room; pid " +
                         std::to_string(serving_before) + " ends")
                  .size(),
              1u)
        << testing::PrintToString(room.log_messages());
    if (upgrade == 1) {
      EXPECT_EQ(room.process().wait_exit(exit_timeout), std::optional<int>(0));
    }
    // The relays decrypt on both players' streams as they stood.
    expect_chat_both_ways(*alice, *bob, "after " + std::to_string(upgrade));
    EXPECT_EQ(join_answer(*bob), before);
  }
  EXPECT_EQ(room.lines("INFO: Upgrade started:").size(), 2u);
  EXPECT_TRUE(room.lines("ERROR:").empty()) << testing::PrintToString(room.log_messages());

  // A newcomer after the upgrades gets the next id, and the others learn of it.
  auto carol = join(room.port(), "Carol");
  ASSERT_TRUE(carol);
  EXPECT_GT(carol->user_id(), std::max(alice->user_id(), bob->user_id()));
  expect_chat_both_ways(*carol, *alice, "newcomer");

  room.signal_server(SIGTERM);
  EXPECT_EQ(room.wait_server_exit(exit_timeout), std::optional<int>(0));
  EXPECT_EQ(room.log_messages().back(), "INFO: stop server");
}

// The revision that the next Revision of the player's own account carries, if one comes in time.
std::optional<std::uint32_t> own_revision(Client& player) {
  std::optional<std::uint32_t> told;
  receive_until(player, [&](const Command& c) {
    if (c.header() != header::Revision) return false;
    const auto revision = ombrelin::client::parse_revision(c.body());
    if (!revision || revision->id != player.user_id()) return false;
    told = revision->revision;
    return true;
  });
  return told;
}

TEST_F(Upgrade, APlayerWhoNamesItselfBeforeJoiningIsToldOfItsChangeAndTheOthersAtItsJoin) {
  Room room;
  ASSERT_TRUE(room.up());
  auto watcher = join(room.port(), "Watcher");
  ASSERT_TRUE(watcher);
  Client early(shared_client_key());
  early.set_pacing(0);
  early.connect("127.0.0.1", room.port());
  ASSERT_TRUE(early.handshake(0, true, answer_timeout));
  ASSERT_TRUE(watcher->round_trip(answer_timeout));
  ASSERT_TRUE(room.upgrade(1)) << testing::PrintToString(room.log_messages());

  ASSERT_TRUE(early.send_set_field(name_key, "Early"));
  const auto told = own_revision(early);
  ASSERT_TRUE(told) << "the player waits for the Revision of its own change";
  const auto seen = watcher->round_trip(answer_timeout);
  ASSERT_TRUE(seen);
  for (const auto& c : *seen) EXPECT_NE(c.header(), header::Revision) << "held while nobody knows of it";

  ASSERT_TRUE(early.send_join({}));
  ASSERT_TRUE(early.round_trip(answer_timeout));
  const auto learned = receive_until(*watcher, [&](const Command& c) {
    const auto revision = c.header() == header::Revision ? ombrelin::client::parse_revision(c.body()) : std::nullopt;
    return revision && revision->id == early.user_id() && revision->revision >= *told;
  });
  EXPECT_TRUE(learned) << "the others learn of it at its Join";
  EXPECT_TRUE(room.lines("ERROR:").empty()) << testing::PrintToString(room.log_messages());
}

TEST_F(Upgrade, OutputQueuedForASlowReaderArrivesOnceAndInOrder) {
  Room room;
  std::unique_ptr<Client> alice, bob;
  ASSERT_NO_FATAL_FAILURE(join_alice_and_bob(room, alice, bob));
  ASSERT_TRUE(join_answer(*bob));

  // Bob reads nothing while far more than the sockets' buffers hold is sent
  // to him; Alice reads her own copies, so the server has handled them all.
  constexpr int messages = 240;
  constexpr std::size_t message_bytes = 4000;
  for (int i = 0; i < messages; ++i) {
    const std::string text = chat_text(std::to_string(i) + " " + noise(message_bytes, static_cast<std::uint32_t>(i)));
    ASSERT_TRUE(alice->send_message(text));
    ASSERT_TRUE(chat_received(*alice, text)) << i;
  }
  ASSERT_TRUE(room.upgrade(1)) << testing::PrintToString(room.log_messages());
  const std::string last = chat_text(std::to_string(messages) + " after");
  ASSERT_TRUE(alice->send_message(last));

  const std::vector<int> seen =
      chat_numbers(*bob, "", [&](const std::string& message, const std::vector<int>&) { return message == last; });
  std::vector<int> expected;
  for (int i = 0; i <= messages; ++i) expected.push_back(i);
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(bob->peer_closed());
  EXPECT_TRUE(room.lines("ERROR:").empty()) << testing::PrintToString(room.log_messages());
}

TEST_F(Upgrade, PeersThatNeverReadAndAreCutMeanwhileLeaveEveryReadingPlayerKept) {
  // Peers that never read but keep sending Moves, a burst in each write, are
  // fed private messages until their queues pass the hard bound, some of
  // them inside the handling of their own Moves, around each of three
  // upgrades. Every upgrade is done, and the players who read are kept with
  // everything said to them, in order. Alice sends far more than a player
  // would: no receive limit is to drop what she says.
  Room room("", test_support::ServerDir::ReceiveLimits::unreachable);
  std::unique_ptr<Client> alice, bob;
  ASSERT_NO_FATAL_FAILURE(join_alice_and_bob(room, alice, bob));
  ASSERT_TRUE(join_answer(*bob));
  constexpr int upgrades = 3;
  constexpr int sleepers_per_upgrade = 4;
  // Each sleeper is fed past the hard bound (8 MiB) within two rounds, kernel buffers and all.
  constexpr std::size_t private_bytes = 16000;
  constexpr int privates_per_round = 350;
  std::vector<std::unique_ptr<Client>> sleepers;
  int next = 0;
  for (int upgrade = 1; upgrade <= upgrades; ++upgrade) {
    for (int i = 0; i < sleepers_per_upgrade; ++i) {
      auto sleeper = join(room.port(), "sleeper");
      ASSERT_TRUE(sleeper);
      sleepers.push_back(std::move(sleeper));
    }
    for (int round = 0; round < privates_per_round; ++round) {
      for (auto& sleeper : sleepers) {
        if (sleeper->peer_closed()) continue;
        const std::string text = "{\"private\":[" + std::to_string(sleeper->user_id()) + "],\"text\":\"" +
                                 noise(private_bytes, static_cast<std::uint32_t>(round)) + "\"}";
        ASSERT_TRUE(alice->send_message(text));
        ombrelin::client::MoveRecord move{};
        for (int burst = 0; burst < 4; ++burst) sleeper->send_move(move);
      }
      if (round % 50 == 0) {
        const std::string text = chat_text(std::to_string(next) + " said");
        ASSERT_TRUE(alice->send_message(text));
        ++next;
        ASSERT_TRUE(chat_received(*alice, text)) << next << " closed " << alice->peer_closed() << [&] {
          std::string tail;
          const auto messages = room.log_messages();
          for (std::size_t i = messages.size() > 40 ? messages.size() - 40 : 0; i < messages.size(); ++i) tail += "\n" + messages[i];
          return tail;
        }();
        // Bob reads as he goes: he is no peer that falls behind.
        ASSERT_TRUE(chat_received(*bob, text)) << next << testing::PrintToString(room.lines("ERROR"));
      }
    }
    ASSERT_TRUE(room.upgrade(static_cast<std::size_t>(upgrade))) << testing::PrintToString(room.log_messages());
    EXPECT_TRUE(room.lines("ERROR: Upgrade not done").empty()) << testing::PrintToString(room.log_messages());
  }
  // What Bob is told from here on comes in order after what came before.
  for (int i = 0; i < 3; ++i) {
    const std::string text = chat_text(std::to_string(next + i) + " after");
    ASSERT_TRUE(alice->send_message(text));
  }
  const std::vector<int> seen =
      chat_numbers(*bob, " after", [](const std::string&, const std::vector<int>& so_far) { return so_far.size() == 3; });
  EXPECT_EQ(seen, (std::vector<int>{next, next + 1, next + 2}));
  EXPECT_FALSE(alice->peer_closed());
  EXPECT_FALSE(bob->peer_closed());
  EXPECT_FALSE(room.lines("ERROR: Write queue over").empty()) << "sleepers were cut off meanwhile";
}

TEST_F(Upgrade, RegistersPendingAtTheSignalAreAnsweredByTheImageThatTakesOver) {
  Room room("\"capacity\": 100");
  ASSERT_TRUE(room.up());
  // More signatures than the signing threads finish before the room pauses.
  constexpr int players = 40;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < players; ++i) {
    auto c = std::make_unique<Client>(shared_client_key());
    c->set_pacing(0);
    c->connect("127.0.0.1", room.port());
    ASSERT_TRUE(c->wait_for(header::Admitted, answer_timeout));
    ASSERT_TRUE(c->send_login("account", 0));
    ASSERT_TRUE(c->wait_for(header::LoginUnknown, answer_timeout));
    clients.push_back(std::move(c));
  }
  for (auto& c : clients) ASSERT_TRUE(c->send_register());
  room.process().send_signal(SIGUSR2);

  std::set<std::uint32_t> ids;
  std::vector<std::uint32_t> id_of;
  for (auto& c : clients) {
    const auto accepted = c->wait_for(header::LoginAccepted, answer_timeout);
    ASSERT_TRUE(accepted);
    const auto message = ombrelin::client::parse_login_accepted(accepted->body());
    ASSERT_TRUE(message);
    ASSERT_TRUE(c->accept_session_key(message->sealed));
    ASSERT_TRUE(c->say_hello(answer_timeout));
    c->set_encrypt_outgoing(true);
    ASSERT_TRUE(c->send_join({{name_key, "player"}}));
    ids.insert(message->id);
    id_of.push_back(message->id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(players));
  const auto done = room.wait_for_lines("INFO: Upgrade done:", 1);
  ASSERT_TRUE(done) << testing::PrintToString(room.log_messages());
  EXPECT_NE(done->find("40 sessions and 40 accounts"), std::string::npos) << *done;
  // Every one of them is in the room, under the id its answer gave.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::string text = chat_text("registered " + std::to_string(i));
    ASSERT_TRUE(clients[i]->send_message(text));
    EXPECT_EQ(chat_received(*clients[(i + 1) % clients.size()], text), std::optional<std::uint32_t>(id_of[i]));
  }
  EXPECT_TRUE(room.lines("ERROR:").empty()) << testing::PrintToString(room.log_messages());
}

TEST_F(Upgrade, ConnectionsStillInTheirHandshakeFinishItAfterTheUpgrade) {
  // One admitted and silent, one past Login: both are in the middle of the
  // handshake when the room is handed over.
  Room room;
  ASSERT_TRUE(room.up());
  Client silent(shared_client_key());
  silent.connect("127.0.0.1", room.port());
  ASSERT_TRUE(silent.wait_for(header::Admitted, answer_timeout));
  Client logged_in(shared_client_key());
  logged_in.connect("127.0.0.1", room.port());
  ASSERT_TRUE(logged_in.wait_for(header::Admitted, answer_timeout));
  ASSERT_TRUE(logged_in.send_login("account", 0));
  ASSERT_TRUE(logged_in.wait_for(header::LoginUnknown, answer_timeout));
  ASSERT_TRUE(room.counts(2));
  const auto done = room.upgrade(1);
  ASSERT_TRUE(done) << testing::PrintToString(room.log_messages());
  EXPECT_NE(done->find("2 sessions and 0 accounts"), std::string::npos) << *done;

  ASSERT_TRUE(silent.handshake(0, true, answer_timeout));
  ASSERT_TRUE(silent.send_join({{name_key, "Silent"}}));
  ASSERT_TRUE(logged_in.send_register());
  const auto accepted = logged_in.wait_for(header::LoginAccepted, answer_timeout);
  ASSERT_TRUE(accepted);
  const auto message = ombrelin::client::parse_login_accepted(accepted->body());
  ASSERT_TRUE(message);
  ASSERT_TRUE(logged_in.accept_session_key(message->sealed));
  ASSERT_TRUE(logged_in.say_hello(answer_timeout));
  logged_in.set_encrypt_outgoing(true);
  ASSERT_TRUE(logged_in.send_join({{name_key, "LoggedIn"}}));
  const std::string text = chat_text("finished after the upgrade");
  ASSERT_TRUE(silent.send_message(text));
  EXPECT_EQ(chat_received(logged_in, text), std::optional<std::uint32_t>(silent.user_id()));
}

TEST_F(Upgrade, TheAdminConsoleServesAgainWithItsBans) {
  Room room;
  ASSERT_TRUE(room.up());
  const std::string socket = room.path() + "/admin.sock";
  ASSERT_TRUE(test_support::wait_until([&] { return access(socket.c_str(), F_OK) == 0; }, answer_timeout));
  {
    tools::AdminClient console(socket);
    EXPECT_NE(console.ask("ban 10.9.8.*", answer_timeout).find("\"ok\":true"), std::string::npos);
  }
  ASSERT_TRUE(room.upgrade(1)) << testing::PrintToString(room.log_messages());
  // The image before left its socket behind; the new one listens on it again.
  std::string bans;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        try {
          tools::AdminClient console(socket);
          bans = console.ask("bans", answer_timeout);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      answer_timeout));
  EXPECT_NE(bans.find("10.9.8.*"), std::string::npos) << bans;
}

// The console's byte counts of each player, by id, or nothing when the
// console does not answer (yet).
std::optional<std::map<int, std::pair<std::uint64_t, std::uint64_t>>> player_bytes(const std::string& socket) {
  try {
    tools::AdminClient console(socket);
    const auto answer = read_json(console.ask("players", answer_timeout));
    std::map<int, std::pair<std::uint64_t, std::uint64_t>> bytes;
    for (const auto& entry : answer.get_child("players")) {
      bytes[entry.second.get<int>("id")] = {entry.second.get<std::uint64_t>("received_bytes"),
                                            entry.second.get<std::uint64_t>("sent_bytes")};
    }
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TEST_F(Upgrade, TheConsoleCountsEachPlayersBytesOnFromWhereTheyStood) {
  Room room;
  std::unique_ptr<Client> alice;
  std::unique_ptr<Client> bob;
  ASSERT_NO_FATAL_FAILURE(join_alice_and_bob(room, alice, bob));
  expect_chat_both_ways(*alice, *bob, "before");
  const std::string socket = room.path() + "/admin.sock";
  ASSERT_TRUE(test_support::wait_until([&] { return access(socket.c_str(), F_OK) == 0; }, answer_timeout));
  const auto before = player_bytes(socket);
  ASSERT_TRUE(before);
  const int alice_id = static_cast<int>(alice->user_id());
  ASSERT_EQ(before->count(alice_id), 1u);
  const auto [received_before, sent_before] = before->at(alice_id);
  ASSERT_GT(received_before, 0u);
  ASSERT_GT(sent_before, 0u);
  ASSERT_TRUE(room.upgrade(1)) << testing::PrintToString(room.log_messages());
  std::optional<std::map<int, std::pair<std::uint64_t, std::uint64_t>>> after;
  ASSERT_TRUE(test_support::wait_until([&] { return (after = player_bytes(socket)).has_value(); }, answer_timeout));
  ASSERT_EQ(after->count(alice_id), 1u);
  EXPECT_GE(after->at(alice_id).first, received_before);
  EXPECT_GE(after->at(alice_id).second, sent_before);
  expect_chat_both_ways(*alice, *bob, "after");
}

TEST_F(Upgrade, APlayersDatagramsStillComeFromItsPortOnItsStream) {
  Room room;
  ASSERT_TRUE(room.up());
  ombrelin::client::UdpSocket udp;
  auto alice = std::make_unique<Client>(shared_client_key());
  alice->set_pacing(0);
  alice->connect("127.0.0.1", room.port());
  ASSERT_TRUE(alice->handshake(udp.port(), true, answer_timeout));
  ASSERT_TRUE(alice->send_join({{name_key, "Alice"}}));
  auto bob = join(room.port(), "Bob");
  ASSERT_TRUE(bob);
  ASSERT_TRUE(join_answer(*alice));
  ASSERT_TRUE(join_answer(*bob));

  const auto moved = [&](std::uint16_t first) {
    const ombrelin::client::MoveRecord record{first, 2, 3, 4, 5};
    if (!udp.send_to(alice->datagram(header::Move, ombrelin::client::move_body(record), true), "127.0.0.1",
                     room.port())) {
      return false;
    }
    return receive_until(*bob, [&](const Command& c) {
             const auto relay = ombrelin::client::parse_move_relay(c.body());
             return c.header() == header::MoveRelay && relay && relay->id == alice->user_id() &&
                    relay->record.first == first;
           }).has_value();
  };
  ASSERT_TRUE(moved(100));
  ASSERT_TRUE(room.upgrade(1)) << testing::PrintToString(room.log_messages());
  // The datagram and the frames after it share the one inbound stream.
  EXPECT_TRUE(moved(200));
  expect_chat_both_ways(*alice, *bob, "after the datagram");
  EXPECT_TRUE(moved(300));
}

TEST_F(Upgrade, ARegisterWithoutAKeyAfterTheUpgradeSealsUnderThePeersKey) {
  // A Register that sends no key seals under the key the connection gave
  // before: the image that took over must still have it.
  Room room;
  ASSERT_TRUE(room.up());
  auto alice = join(room.port(), "Alice");
  ASSERT_TRUE(alice);
  ASSERT_TRUE(join_answer(*alice));
  ASSERT_TRUE(room.upgrade(1)) << testing::PrintToString(room.log_messages());
  ASSERT_TRUE(alice->send(header::Register, ""));
  const auto accepted = alice->wait_for(header::LoginAccepted, answer_timeout);
  ASSERT_TRUE(accepted);
  const auto message = ombrelin::client::parse_login_accepted(accepted->body());
  ASSERT_TRUE(message);
  EXPECT_GT(message->id, alice->user_id());
  const auto opened = alice->key().open_sealed(message->sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 32u);
}

TEST_F(Upgrade, AFrameHalfReceivedAtTheSignalIsCompletedAfterIt) {
  Room room;
  std::unique_ptr<Client> alice, bob;
  ASSERT_NO_FATAL_FAILURE(join_alice_and_bob(room, alice, bob));
  ASSERT_TRUE(join_answer(*alice));

  // An encrypted Message frame, laid out as the client library lays one out.
  const std::string text = chat_text("split " + noise(60, 7));
  const std::string encrypted = alice->datagram(header::Message, text, true);
  std::string frame(network::ready_frame_room(encrypted.size() - 1), '\0');
  frame.resize(static_cast<std::size_t>(
      network::write_ready_frame(frame.data(), std::string_view(encrypted).substr(1), true) - frame.data()));
  const std::size_t half = frame.size() / 2;
  ASSERT_TRUE(alice->send_raw(frame.substr(0, half)));
  // The first half has been read by the time a later session's command is handled.
  ASSERT_TRUE(join_answer(*bob));
  ASSERT_TRUE(room.upgrade(1)) << testing::PrintToString(room.log_messages());
  ASSERT_TRUE(alice->send_raw(frame.substr(half)));
  EXPECT_EQ(chat_received(*bob, text), std::optional<std::uint32_t>(alice->user_id()));
  // And the stream goes on behind it.
  expect_chat_both_ways(*alice, *bob, "after the split frame");
}

TEST_F(Upgrade, AHostedRoomIsStillWatchedAfterTheUpgrade) {
  auto object = std::make_unique<tools::HostingObject>(base::hosting_client_object_name);
  Room room;
  std::unique_ptr<Client> alice, bob;
  ASSERT_NO_FATAL_FAILURE(join_alice_and_bob(room, alice, bob));
  ASSERT_TRUE(room.upgrade(1)) << testing::PrintToString(room.log_messages());
  expect_chat_both_ways(*alice, *bob, "hosted");

  object.reset();
  EXPECT_EQ(room.wait_server_exit(20s), std::optional<int>(0));
  const auto messages = room.log_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "INFO: stop server");
  for (const auto& message : messages) EXPECT_NE(message, "INFO: Stand-alone Mode");
}

TEST_F(Upgrade, TellsTheServiceManagerItReloadsAndIsReadyAgainUnderItsVersion) {
  test_support::TempDir notify_dir;
  const std::string notify_path = notify_dir.path() + "/notify";
  NotifySocket notices(notify_path);
  ASSERT_TRUE(notices.bound());
  ::setenv("NOTIFY_SOCKET", notify_path.c_str(), 1);
  Room room;
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(room.up());
  const auto ready = notices.receive(start_timeout);
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->rfind("READY=1\nSTATUS=Listening on ", 0), 0u) << *ready;

  // Taken over: the server names its child as the main process, waits until
  // the manager has read that, and the child says it is ready, naming the version.
  room.signal_server(SIGUSR2);
  const auto reloading = notices.receive(upgrade_timeout);
  ASSERT_TRUE(reloading);
  EXPECT_EQ(reloading->rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << *reloading;
  const auto main_pid = notices.receive(upgrade_timeout);
  ASSERT_TRUE(main_pid);
  ASSERT_EQ(main_pid->rfind("MAINPID=", 0), 0u) << *main_pid;
  EXPECT_EQ(notices.receive(upgrade_timeout), std::optional<std::string>("BARRIER=1"));
  const auto upgraded = notices.receive(upgrade_timeout);
  ASSERT_TRUE(upgraded);
  EXPECT_EQ(upgraded->rfind("READY=1\nSTATUS=Upgraded to 0.2.0", 0), 0u) << *upgraded;
  EXPECT_NE(upgraded->find("; Listening on "), std::string::npos) << *upgraded;

  ASSERT_TRUE(room.wait_for_lines("INFO: Upgrade done:", 1));
  EXPECT_EQ(*main_pid, "MAINPID=" + std::to_string(room.server_pid()));

  // Not taken over: ready again as it was.
  room.write_upgrade_binary(room.path() + "/no-such-binary");
  room.signal_server(SIGUSR2);
  const auto again = notices.receive(upgrade_timeout);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rfind("RELOADING=1", 0), 0u) << *again;
  EXPECT_EQ(notices.receive(upgrade_timeout), ready);
}

TEST_F(Upgrade, AnUpgradeThatCannotHappenLeavesTheRoomServing) {
  Room room;
  std::unique_ptr<Client> alice, bob;
  ASSERT_NO_FATAL_FAILURE(join_alice_and_bob(room, alice, bob));
  ASSERT_TRUE(join_answer(*alice));

  struct Case {
    const char* name;
    // The binary named in ./upgrade-binary.
    std::function<std::string()> binary;
    const char* cause;
  };
  const Case cases[] = {
      {"missing", [&] { return room.path() + "/no-such-binary"; }, "can't be started: No such file or directory"},
      {"not executable",
       [&] {
         const std::string path = room.path() + "/not-executable";
         std::ofstream(path) << "#!/bin/sh\nexit 0\n";
         return path;
       },
       "can't be started: Permission denied"},
      {"refuses the format",
       [&] { return room.write_script("refuses", "#!/bin/sh\necho 'reads format 7 only' >&2\nexit 3\n"); },
       "exited with status 3: reads format 7 only"},
      // Says yes, then goes before it can be started: the exec itself fails.
      {"gone by the exec", [&] { return room.write_script("vanishes", "#!/bin/sh\nrm -f \"$0\"\nexit 0\n"); },
       "exec "},
  };
  std::size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string binary = c.binary();
    room.write_upgrade_binary(binary);
    const auto line = room.upgrade(++failures, "ERROR: Upgrade not done:");
    ASSERT_TRUE(line) << testing::PrintToString(room.log_messages());
    EXPECT_NE(line->find(binary), std::string::npos) << *line;
    EXPECT_NE(line->find(c.cause), std::string::npos) << *line;
    EXPECT_TRUE(room.process().running());
    // The players go on, a newcomer is admitted, the status is answered.
    expect_chat_both_ways(*alice, *bob, c.name);
    auto newcomer = join(room.port(), "Newcomer");
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(join_answer(*newcomer));
    EXPECT_TRUE(room.answers_status());
  }
  EXPECT_TRUE(room.lines("INFO: Upgrade done:").empty());

  // Once the binary is right again, the upgrade happens.
  room.write_upgrade_binary(OMBRELIN_SERVER_BINARY);
  ASSERT_TRUE(room.upgrade(1)) << testing::PrintToString(room.log_messages());
  expect_chat_both_ways(*alice, *bob, "upgraded at last");
}

TEST_F(Upgrade, ACheckThatLeavesAJobBehindOrSaysALotNeitherHoldsTheRoomNorTheUpgradeUp) {
  Room room;
  std::unique_ptr<Client> alice, bob;
  ASSERT_NO_FATAL_FAILURE(join_alice_and_bob(room, alice, bob));
  ASSERT_TRUE(join_answer(*alice));
  // The job a package script leaves running keeps the check's standard
  // error open until `release` exists, which only the test creates, after
  // the upgrade (or at most 60 s later). It names itself in job.pid.
  const std::string job = "( i=0; while [ ! -e release ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done ) &\n"
                          "echo $! > job.pid\n";
  struct Case {
    const char* name;
    const char* check;
    bool leaves_job;
  };
  const Case cases[] = {
      {"a job left in the background", "exit 0\n", true},
      {"300 kB said, then yes", "head -c 300000 /dev/zero | tr '\\0' x >&2\nexit 0\n", false},
  };
  std::size_t upgrades = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((room.path() + "/release").c_str());
    ::unlink((room.path() + "/job.pid").c_str());
    const std::string wrapper = std::string("#!/bin/sh\nif [ \"$1\" = --upgrade-check ]; then\n") +
                                (c.leaves_job ? job : "") + c.check + "fi\nexec '" + OMBRELIN_SERVER_BINARY + "'\n";
    room.write_upgrade_binary(room.write_script("wrapper", wrapper));
    // Waits on neither the job (which outlasts this wait) nor a full pipe.
    const auto done = room.upgrade(++upgrades);
    const bool released_before = access((room.path() + "/release").c_str(), F_OK) == 0;
    EXPECT_TRUE(room.answers_status());
    std::ofstream(room.path() + "/release") << "";
    ASSERT_TRUE(done) << testing::PrintToString(room.log_messages());
    EXPECT_FALSE(released_before);
    EXPECT_NE(done->find("2 sessions and 2 accounts, 0 sessions lost"), std::string::npos) << *done;
    if (c.leaves_job) {
      const std::string pid = test_support::read_text_file(room.path() + "/job.pid");
      ASSERT_FALSE(pid.empty());
      // Killed with the check's process group, not left to run out.
      EXPECT_TRUE(test_support::wait_until([&] { return !process_alive(static_cast<pid_t>(std::stol(pid))); }, 5s));
    }
    expect_chat_both_ways(*alice, *bob, c.name);
  }
  EXPECT_TRUE(room.lines("ERROR:").empty()) << testing::PrintToString(room.log_messages());
}

// The pid a line of the image before names for the new image ("(pid N)"), or -1.
pid_t named_pid(const std::string& line) {
  static const std::regex pid(R"re(\(pid ([0-9]+)\))re");
  std::smatch match;
  return std::regex_search(line, match, pid) ? static_cast<pid_t>(std::stol(match[1])) : -1;
}

// What every way back must leave: the new image gone with its group, the
// room served by the image before (the same pid) with every player kept
// connected and chatting on the streams as they stood, what was sent before
// the failure delivered once and in order, their accounts as they were, a
// newcomer admitted; and one error line for the failure.
void expect_served_on(Room& room, Client& alice, Client& bob, const std::string& line, const std::string& tag,
                      const std::optional<std::map<std::uint32_t, std::uint32_t>>& accounts_before) {
  const pid_t child = named_pid(line);
  EXPECT_GT(child, 0) << line;
  if (child > 0) {
    EXPECT_FALSE(process_alive(child)) << line;
  }
  EXPECT_TRUE(room.process().running());
  EXPECT_EQ(room.server_pid(), room.process().pid());
  expect_chat_both_ways(alice, bob, tag);
  // Alice's and Bob's accounts at the revisions they had (newcomers add theirs).
  const auto accounts = join_answer(bob);
  ASSERT_TRUE(accounts);
  ASSERT_TRUE(accounts_before);
  for (const auto& [id, revision] : *accounts_before) {
    EXPECT_EQ(accounts->count(id) ? accounts->at(id) : 0u, revision) << "account " << id;
  }
  auto newcomer = join(room.port(), "Newcomer");
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(join_answer(*newcomer));
  EXPECT_FALSE(alice.peer_closed());
  EXPECT_FALSE(bob.peer_closed());
}

TEST_F(Upgrade, ANewImageThatFailsBeforeItConfirmsLeavesTheRoomToTheOldWithEveryPlayer) {
  // Small, so that the ones that hang are given up on soon; long enough for a
  // sanitized image to restore the room.
  ::setenv("OMBRELIN_UPGRADE_CONFIRM_TIMEOUT_MS", "3000", 1);
  Room room;
  ::unsetenv("OMBRELIN_UPGRADE_CONFIRM_TIMEOUT_MS");
  std::unique_ptr<Client> alice, bob;
  ASSERT_NO_FATAL_FAILURE(join_alice_and_bob(room, alice, bob));
  const auto accounts_before = join_answer(*alice);
  ASSERT_TRUE(accounts_before);
  ASSERT_TRUE(join_answer(*bob));
  // Each stands in for the new binary: it answers the check as the real one
  // does, then fails as its case says.
  const std::string check = std::string("#!/bin/bash\nif [ \"$1\" = --upgrade-check ]; then exec '") +
                            OMBRELIN_SERVER_BINARY + "' \"$@\"; fi\n";
  const std::string real = std::string("exec '") + OMBRELIN_SERVER_BINARY + "'\n";
  struct Case {
    const char* name;
    std::string rest;
    const char* cause;
  };
  const Case cases[] = {
      {"exits before it restores", "exit 1\n", ") exited with status 1 before it confirmed"},
      {"crashes before it restores", "kill -SEGV $$\n", ") was killed by signal 11 (Segmentation fault) before it confirmed"},
      {"hangs before it restores", "sleep 600 & wait\n", ") did not confirm within 3000 ms"},
      {"exits once it restored", "export OMBRELIN_TEST_UPGRADE_FAULT=exit-before-confirm\n" + real,
       ") exited with status 1 before it confirmed"},
      {"hangs once it restored", "export OMBRELIN_TEST_UPGRADE_FAULT=hang-before-confirm\n" + real,
       ") did not confirm within 3000 ms"},
      {"refuses a state it can't read", "exec 9< /dev/null\nexport OMBRELIN_UPGRADE_STATE_FD=9\n" + real,
       ") could not take the room over: "},
      {"refuses sockets it can't take", "export OMBRELIN_UPGRADE_LISTEN_FDS=0,${OMBRELIN_UPGRADE_LISTEN_FDS#*,}\n" + real,
       ") could not take the room over: assign: Socket operation on non-socket"},
  };
  std::size_t failures = 0;
  int next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    room.write_upgrade_binary(room.write_script("fails", check + c.rest));
    // Sent before the signal and read by Bob only after the failure: in order, each once.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(alice->send_message(chat_text(std::to_string(next + i) + " queued")));
    const auto line = room.upgrade(++failures, "ERROR: Upgrade not done: the new image (pid ");
    ASSERT_TRUE(line) << testing::PrintToString(room.log_messages());
    EXPECT_NE(line->find(c.cause), std::string::npos) << *line;
    EXPECT_NE(line->find("; 0.2.0 serves on"), std::string::npos) << *line;
    EXPECT_EQ(room.lines("ERROR:").size(), failures) << testing::PrintToString(room.lines("ERROR:"));
    const std::vector<int> seen = chat_numbers(
        *bob, " queued", [](const std::string&, const std::vector<int>& so_far) { return so_far.size() == 3; });
    EXPECT_EQ(seen, (std::vector<int>{next, next + 1, next + 2}));
    next += 3;
    expect_served_on(room, *alice, *bob, *line, c.name, accounts_before);
  }
  EXPECT_TRUE(room.lines("INFO: Upgrade done:").empty());

  // The real binary still takes the room over, players and accounts with it.
  room.write_upgrade_binary(OMBRELIN_SERVER_BINARY);
  const auto done = room.upgrade(1);
  ASSERT_TRUE(done) << testing::PrintToString(room.log_messages());
  EXPECT_NE(room.server_pid(), room.process().pid());
  expect_chat_both_ways(*alice, *bob, "upgraded at last");
  EXPECT_EQ(join_answer(*bob).value_or(std::map<std::uint32_t, std::uint32_t>{}).count(alice->user_id()), 1u);
  EXPECT_EQ(room.lines("ERROR:").size(), failures);
}

TEST_F(Upgrade, AStateTheNewImageCannotReadLeavesTheRoomServedOnWithItsSessions) {
  Room room;
  ASSERT_TRUE(room.up());
  // Stands in for the new binary: hands it the state spoilt as each case
  // says, on the same descriptor, and lets the check through untouched.
  const std::string prologue = std::string("#!/bin/bash\n") + "if [ \"$1\" = --upgrade-check ]; then exec '" +
                               OMBRELIN_SERVER_BINARY + "' \"$@\"; fi\n" +
                               "fd=$OMBRELIN_UPGRADE_STATE_FD\ncat /proc/self/fd/$fd > state.full\n";
  const std::string epilogue =
      std::string("eval \"exec $fd< state.bad\"\nexec '") + OMBRELIN_SERVER_BINARY + "'\n";
  struct Case {
    const char* name;
    const char* spoil;
    const char* reason;
  };
  const Case cases[] = {
      {"not a state", "echo garbage > state.bad\n", "no magic"},
      {"truncated", "head -c $(( $(wc -c < state.full) / 2 )) state.full > state.bad\n", "length"},
      {"a byte changed",
       "cp state.full state.bad\n"
       "printf '\\x00\\xff\\x00\\xff' | dd of=state.bad bs=1 seek=$(( $(wc -c < state.full) / 2 )) conv=notrunc "
       "2>/dev/null\n",
       "checksum"},
      {"a format this build does not read",
       "cp state.full state.bad\nprintf 'OMBRSTAT\\x00\\x00\\x00\\x63' | dd of=state.bad conv=notrunc 2>/dev/null\n",
       "state format 99"},
  };
  auto alice = join(room.port(), "Alice");
  ASSERT_TRUE(alice);
  auto bob = join(room.port(), "Bob");
  ASSERT_TRUE(bob);
  const auto accounts_before = join_answer(*alice);
  ASSERT_TRUE(accounts_before);
  ASSERT_TRUE(join_answer(*bob));
  std::size_t upgrades = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    room.write_upgrade_binary(room.write_script("spoils", prologue + c.spoil + epilogue));
    const auto line = room.upgrade(++upgrades, "ERROR: Upgrade not done: the new image (pid ");
    ASSERT_TRUE(line) << testing::PrintToString(room.log_messages());
    EXPECT_NE(line->find(") could not take the room over: "), std::string::npos) << *line;
    EXPECT_NE(line->find(c.reason), std::string::npos) << *line;
    // The new image said why too, as a note: the error is the image before's.
    EXPECT_EQ(room.lines("INFO: Upgrade refused: 0.2.0 can't take the room over from 0.2.0: ").size(), upgrades);
    EXPECT_TRUE(room.lines("ERROR: Upgrade done without the room's state").empty());
    expect_served_on(room, *alice, *bob, *line, c.name, accounts_before);
    EXPECT_TRUE(room.answers_status());
  }
}

TEST_F(Upgrade, AnImageThatCannotTakeTheRoomOverSaysWhyAndTheOldServesOnWithItsConsole) {
  // Stands in for the new binary: spoils what it inherits as each case says
  // and starts the server with its standard error kept in stderr.txt.
  const std::string prologue = std::string("#!/bin/bash\n") + "if [ \"$1\" = --upgrade-check ]; then exec '" +
                               OMBRELIN_SERVER_BINARY + "' \"$@\"; fi\n";
  const std::string epilogue = std::string("exec '") + OMBRELIN_SERVER_BINARY + "' 2> stderr.txt\n";
  struct Case {
    const char* name;
    const char* spoil;
    const char* reason;
  };
  const Case cases[] = {
      {"an inherited listening socket closed", "eval \"exec ${OMBRELIN_UPGRADE_LISTEN_FDS%,*}>&-\"\n",
       "assign: Bad file descriptor"},
      {"the listening sockets not named", "unset OMBRELIN_UPGRADE_LISTEN_FDS\n",
       "OMBRELIN_UPGRADE_LISTEN_FDS does not name two descriptors: \"\""},
      {"the state's descriptor not a number", "export OMBRELIN_UPGRADE_STATE_FD=x\n",
       "OMBRELIN_UPGRADE_STATE_FD does not name a descriptor: \"x\""},
      {"a listening socket that is a pipe", "export OMBRELIN_UPGRADE_LISTEN_FDS=0,${OMBRELIN_UPGRADE_LISTEN_FDS#*,}\n",
       "assign: Socket operation on non-socket"},
#ifndef OMBRELIN_SANITIZED
      // Fails as the loop's own descriptors are made. Not under the
      // sanitizers: their runtime needs descriptors of its own for its checks
      // (the dynamic type check opens a pipe), and reports sound objects as
      // broken when it gets none.
      {"no descriptor left to open", "ulimit -n 9\n", "Too many open files"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room room;
    std::unique_ptr<Client> alice, bob;
    ASSERT_NO_FATAL_FAILURE(join_alice_and_bob(room, alice, bob));
    const auto accounts_before = join_answer(*alice);
    ASSERT_TRUE(accounts_before);
    ASSERT_TRUE(join_answer(*bob));
    room.write_upgrade_binary(room.write_script("spoils", prologue + c.spoil + epilogue));
    const auto line = room.upgrade(1, "ERROR: Upgrade not done: the new image (pid ");
    ASSERT_TRUE(line) << testing::PrintToString(room.log_messages());
    EXPECT_NE(line->find(c.reason), std::string::npos) << *line;
    EXPECT_EQ(room.lines("ERROR:").size(), 1u) << testing::PrintToString(room.log_messages());
    expect_served_on(room, *alice, *bob, *line, c.name, accounts_before);
    // The console the image before serves still answers at its file, which
    // the image that gave up left where it was.
    std::string bans;
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          try {
            tools::AdminClient console(room.path() + "/admin.sock");
            bans = console.ask("bans", answer_timeout);
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        answer_timeout));
    EXPECT_NE(bans.find("\"ok\":true"), std::string::npos) << bans;
  }
}

}  // namespace
