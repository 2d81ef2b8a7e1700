// ombrelin-cli and the client library against the real server binary: the
// status query, a two-player session, the chat tool and the host command.

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "base/shared_memory_probe.hpp"
#include "client/client.hpp"
#include "client/client_key.hpp"
#include "client/messages.hpp"
#include "client/udp.hpp"
#include "game/messages.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/net.hpp"
#include "tests/support/server_dir.hpp"
#include "tests/support/server_start.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::ServerDir;
using test_support::TempDir;

constexpr auto start_timeout = 60s;
constexpr auto exit_timeout = 30s;
constexpr ombrelin::client::Timeout answer_timeout{10000};
constexpr std::uint16_t name_key = 163;

std::shared_ptr<const ombrelin::client::ClientKey> shared_client_key() {
  static const auto key = ombrelin::client::ClientKey::generate();
  return key;
}

// A running server binary in its own directory; killed by the destructor if
// a test fails before stopping it.
class RunningServer {
public:
  explicit RunningServer(const std::string& extra = "",
                         ServerDir::ReceiveLimits limits = ServerDir::ReceiveLimits::lifted)
      : dir_(extra, limits) {
    process_ = test_support::start_server(OMBRELIN_SERVER_BINARY, dir_.path(), dir_.output_path());
    up_ = test_support::wait_until_answers(dir_.port(), start_timeout);
  }
  bool up() const { return up_; }
  std::uint16_t port() const { return dir_.port(); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(dir_.port()); }
  ChildProcess& process() { return *process_; }
  std::vector<std::string> log_messages() const { return dir_.log_messages(); }

private:
  ServerDir dir_;
  std::unique_ptr<ChildProcess> process_;
  bool up_ = false;
};

// Runs ombrelin-cli to its end, bounded; its exit status and output.
struct CliResult {
  std::optional<int> status;
  std::string output;
};
CliResult run_cli(const std::vector<std::string>& arguments) {
  TempDir dir;
  std::vector<std::string> argv{OMBRELIN_CLI_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess cli(argv, dir.path(), dir.path() + "/out.txt");
  cli.close_input();
  CliResult result;
  result.status = cli.wait_exit(exit_timeout);
  result.output = test_support::read_text_file(dir.path() + "/out.txt");
  return result;
}

boost::property_tree::ptree read_json(const std::string& text) {
  std::istringstream in(text);
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

// A player through the client library: logged in, encrypted and joined.
std::unique_ptr<ombrelin::client::Client> join(std::uint16_t port, const std::string& name) {
  auto player = std::make_unique<ombrelin::client::Client>(shared_client_key());
  player->set_pacing(0);  // the receive limits are lifted
  player->connect("127.0.0.1", port);
  if (!player->handshake(0, true, answer_timeout)) return nullptr;
  player->send_join({{name_key, name}});
  return player;
}

// Receives until `match` accepts a command; that command, or nothing in time.
std::optional<ombrelin::client::Command> receive_until(ombrelin::client::Client& player,
                                              const std::function<bool(const ombrelin::client::Command&)>& match) {
  const auto deadline = std::chrono::steady_clock::now() + answer_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto command = player.receive(100ms);
    if (command && match(*command)) return command;
    if (player.peer_closed()) break;
  }
  return std::nullopt;
}

// The user's data as seen after its newest Revision: asks for everything.
std::optional<ombrelin::client::UserDataMessage> user_data(ombrelin::client::Client& player, std::uint32_t id) {
  player.send_user_data_request(id, 0);
  const auto answer = receive_until(player, [&](const ombrelin::client::Command& c) {
    if (c.header() != game::header::UserData) return false;
    const auto data = ombrelin::client::parse_user_data(c.body());
    return data && data->id == id;
  });
  if (!answer) return std::nullopt;
  return ombrelin::client::parse_user_data(answer->body());
}

// The next MessageRelay whose envelope names `sender` (a group message also
// comes back to its own sender).
std::optional<ombrelin::client::MessageRelayMessage> relay_from(ombrelin::client::Client& player, std::uint32_t sender) {
  std::optional<ombrelin::client::MessageRelayMessage> found;
  receive_until(player, [&](const ombrelin::client::Command& c) {
    if (c.header() != game::header::MessageRelay) return false;
    const auto relay = ombrelin::client::parse_message_relay(c.body());
    if (!relay || read_json(relay->envelope).get<std::string>("id", "") != std::to_string(sender)) return false;
    found = relay;
    return true;
  });
  return found;
}

class CliAgainstServer : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(base::probe_client())
        << "a KAV_SERVER_WITH_CLIENT object exists on this machine; these tests need it absent";
  }
};

TEST_F(CliAgainstServer, StatusPrettyAndRaw) {
  RunningServer server("\"server_name\": \"Room One\", \"capacity\": 7");
  ASSERT_TRUE(server.up());

  const auto raw = run_cli({"status", server.endpoint(), "--raw"});
  EXPECT_EQ(raw.status, std::optional<int>(0));
  EXPECT_EQ(raw.output, "{\"nam\":\"Room One\",\"ver\":\"0.2.0\",\"cnt\":0,\"cap\":7,\"stg\":\"stage:Ostrevin\"}\n");

  const auto pretty = run_cli({"status", server.endpoint()});
  EXPECT_EQ(pretty.status, std::optional<int>(0));
  EXPECT_NE(pretty.output.find("\n    \"nam\": \"Room One\",\n"), std::string::npos) << pretty.output;
  const auto tree = read_json(pretty.output);
  EXPECT_EQ(tree.get<std::string>("cap"), "7");
  EXPECT_EQ(tree.get<std::string>("ver"), "0.2.0");

  // A joined player counts.
  auto player = join(server.port(), "Counted");
  ASSERT_TRUE(player);
  ASSERT_TRUE(player->round_trip(answer_timeout));
  const auto counted = run_cli({"status", server.endpoint(), "--raw"});
  EXPECT_NE(counted.output.find("\"cnt\":1,"), std::string::npos) << counted.output;
}

TEST(CliStatus, NothingAnswersIsAFailure) {
  // A bound socket that never answers: the datagram arrives and is ignored.
  const auto port = test_support::free_port();
  ombrelin::client::UdpSocket silent(port);
  const auto result = run_cli({"status", "127.0.0.1:" + std::to_string(port), "--timeout", "300"});
  EXPECT_EQ(result.status, std::optional<int>(1));
  EXPECT_NE(result.output.find("no status answer from 127.0.0.1:" + std::to_string(port) + " within 300 ms"),
            std::string::npos)
      << result.output;
}

TEST(CliUsage, HelpAndMistakes) {
  for (const char* subcommand : {"status", "chat", "host"}) {
    SCOPED_TRACE(subcommand);
    const auto help = run_cli({subcommand, "--help"});
    EXPECT_EQ(help.status, std::optional<int>(0));
    EXPECT_EQ(help.output.rfind(std::string("usage: ombrelin-cli ") + subcommand, 0), 0u) << help.output;
  }
  const auto wrong = run_cli({"chat", "--name"});
  EXPECT_EQ(wrong.status, std::optional<int>(2));
  EXPECT_NE(wrong.output.find("--name needs a value"), std::string::npos) << wrong.output;
}

TEST_F(CliAgainstServer, TwoPlayersMoveChatAndPart) {
  RunningServer server;
  ASSERT_TRUE(server.up());
  auto alice = join(server.port(), "Alice");
  ASSERT_TRUE(alice);
  auto bob = join(server.port(), "Bob");
  ASSERT_TRUE(bob);
  const auto alice_id = alice->user_id();
  const auto bob_id = bob->user_id();
  ASSERT_NE(alice_id, bob_id);

  // Alice learns of Bob through a Revision, and his data by asking.
  ASSERT_TRUE(receive_until(*alice, [&](const ombrelin::client::Command& c) {
    const auto revision = ombrelin::client::parse_revision(c.body());
    return c.header() == game::header::Revision && revision && revision->id == bob_id;
  }));
  auto bob_seen = user_data(*alice, bob_id);
  ASSERT_TRUE(bob_seen);
  EXPECT_EQ(bob_seen->text(name_key), std::optional<std::string>("Bob"));
  EXPECT_EQ(bob_seen->number(2), std::optional<std::uint32_t>(1));

  // Bob moves: Alice gets the record unchanged, with Bob's id.
  const ombrelin::client::MoveRecord record{1000, 65535, 7, 255, 3};
  ASSERT_TRUE(bob->send_move(record));
  const auto move = receive_until(*alice, [](const ombrelin::client::Command& c) { return c.header() == game::header::MoveRelay; });
  ASSERT_TRUE(move);
  const auto relay = ombrelin::client::parse_move_relay(move->body());
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->id, bob_id);
  EXPECT_EQ(relay->record.first, 1000);
  EXPECT_EQ(relay->record.second, 65535);
  EXPECT_EQ(relay->record.third, 7);
  EXPECT_EQ(relay->record.fourth, 255);
  EXPECT_EQ(relay->record.fifth, 3);

  // Alice chats: Bob gets her text byte for byte, in an envelope with her id.
  const std::string text = "{\"text\":\"hello \\\"Bob\\\" \xc3\xa9\"}";
  ASSERT_TRUE(alice->send_message(text));
  const auto chat = receive_until(*bob, [](const ombrelin::client::Command& c) { return c.header() == game::header::MessageRelay; });
  ASSERT_TRUE(chat);
  const auto message = ombrelin::client::parse_message_relay(chat->body());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message, text);
  const auto envelope = read_json(message->envelope);
  EXPECT_EQ(envelope.get<std::string>("id"), std::to_string(alice_id));
  EXPECT_EQ(envelope.get<std::string>("time").size(), 19u);

  // Bob leaves: Alice sees him offline.
  bob->close();
  ASSERT_TRUE(receive_until(*alice, [&](const ombrelin::client::Command& c) {
    const auto revision = ombrelin::client::parse_revision(c.body());
    return c.header() == game::header::Revision && revision && revision->id == bob_id;
  }));
  bob_seen = user_data(*alice, bob_id);
  ASSERT_TRUE(bob_seen);
  EXPECT_EQ(bob_seen->number(2), std::optional<std::uint32_t>(0));

  server.process().send_signal(SIGTERM);
  EXPECT_EQ(server.process().wait_exit(exit_timeout), std::optional<int>(0));
}

TEST_F(CliAgainstServer, ChatToolSpeaksAndShowsTheRoom) {
  RunningServer server;
  ASSERT_TRUE(server.up());
  auto alice = join(server.port(), "Alice");
  ASSERT_TRUE(alice);
  const auto alice_id = alice->user_id();
  ASSERT_TRUE(alice->round_trip(answer_timeout));

  TempDir dir;
  const std::string output_path = dir.path() + "/chat.txt";
  // The server's receive limits are lifted here, so the tool need not pace itself.
  ChildProcess chat({OMBRELIN_CLI_BINARY, "chat", server.endpoint(), "--name", "Bob", "--rate", "0"}, dir.path(),
                    output_path);
  const auto output_has = [&](const std::string& part) {
    return test_support::wait_until(
        [&] { return test_support::read_text_file(output_path).find(part) != std::string::npos; }, answer_timeout);
  };
  const std::string alice_name = "Alice (#" + std::to_string(alice_id) + ")";
  ASSERT_TRUE(output_has("* connected as Bob (#")) << test_support::read_text_file(output_path);
  // Alice was there first: she is listed once as present, not announced as one who joined.
  EXPECT_TRUE(output_has("* present: " + alice_name + ", Bob (#")) << test_support::read_text_file(output_path);
  EXPECT_EQ(test_support::read_text_file(output_path).find(alice_name + " joined"), std::string::npos)
      << test_support::read_text_file(output_path);

  // Alice learns Bob's id from his Revision.
  std::uint32_t bob_id = 0;
  ASSERT_TRUE(receive_until(*alice, [&](const ombrelin::client::Command& c) {
    const auto revision = ombrelin::client::parse_revision(c.body());
    if (c.header() != game::header::Revision || !revision || revision->id == alice_id) return false;
    bob_id = revision->id;
    return true;
  }));

  // What Alice says shows up as a readable line with her name.
  ASSERT_TRUE(alice->send_message("{\"text\":\"hi Bob\"}"));
  EXPECT_TRUE(output_has("] " + alice_name + ": hi Bob\n")) << test_support::read_text_file(output_path);

  // What Bob types reaches Alice as a chat message, quotes escaped.
  ASSERT_TRUE(chat.write_input("hi \"Alice\"\n"));
  auto message = relay_from(*alice, bob_id);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message, "{\"text\":\"hi \\\"Alice\\\"\"}");

  // A private line names Alice as its one recipient.
  ASSERT_TRUE(chat.write_input("/to " + std::to_string(alice_id) + " just you\n"));
  message = relay_from(*alice, bob_id);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message, "{\"text\":\"just you\",\"private\":[" + std::to_string(alice_id) + "]}");
  // The server relays it to Alice only, so the tool shows what it sent.
  EXPECT_TRUE(output_has("] Bob (#" + std::to_string(bob_id) + ") to " + alice_name + " (private): just you\n"))
      << test_support::read_text_file(output_path);

  // A private line by name goes to the one of that name, in any case.
  ASSERT_TRUE(chat.write_input("/to alice by name\n"));
  message = relay_from(*alice, bob_id);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message, "{\"text\":\"by name\",\"private\":[" + std::to_string(alice_id) + "]}");
  ASSERT_TRUE(chat.write_input("/to Nobody hello?\n"));
  EXPECT_TRUE(output_has("ombrelin-cli: nobody named Nobody is here (try /who); not sent\n"))
      << test_support::read_text_file(output_path);
  ASSERT_TRUE(chat.write_input("/who\n"));
  EXPECT_TRUE(output_has("* here: " + alice_name + ", Bob (#")) << test_support::read_text_file(output_path);
  ASSERT_TRUE(chat.write_input("/help\n"));
  EXPECT_TRUE(output_has("* /to NAME TEXT   say TEXT to NAME only")) << test_support::read_text_file(output_path);

  // A private line to nobody, and a name the server would ignore, are refused with a word.
  ASSERT_TRUE(chat.write_input("/to 99999 anyone?\n"));
  EXPECT_TRUE(output_has("ombrelin-cli: no user #99999 is known here; not sent\n"))
      << test_support::read_text_file(output_path);
  ASSERT_TRUE(chat.write_input("/name " + std::string(33, 'x') + "\n"));
  EXPECT_TRUE(output_has("ombrelin-cli: a name has at most 32 bytes, this one has 33; the name stays as it is\n"))
      << test_support::read_text_file(output_path);

  // A rename changes what others read.
  ASSERT_TRUE(chat.write_input("/name Robert\n"));
  ASSERT_TRUE(receive_until(*alice, [&](const ombrelin::client::Command& c) {
    const auto revision = ombrelin::client::parse_revision(c.body());
    return c.header() == game::header::Revision && revision && revision->id == bob_id;
  }));
  const auto bob_seen = user_data(*alice, bob_id);
  ASSERT_TRUE(bob_seen);
  EXPECT_EQ(bob_seen->text(name_key), std::optional<std::string>("Robert"));

  // Alice renames: the tool says so.
  ASSERT_TRUE(alice->send_set_field(name_key, "Alicia"));
  EXPECT_TRUE(output_has("* " + alice_name + " is now Alicia\n")) << test_support::read_text_file(output_path);

  // /quit ends the tool normally and the server sees Bob leave.
  ASSERT_TRUE(chat.write_input("/quit\n"));
  EXPECT_EQ(chat.wait_exit(exit_timeout), std::optional<int>(0));
  ASSERT_TRUE(receive_until(*alice, [&](const ombrelin::client::Command& c) {
    const auto revision = ombrelin::client::parse_revision(c.body());
    return c.header() == game::header::Revision && revision && revision->id == bob_id;
  }));
  EXPECT_EQ(user_data(*alice, bob_id)->number(2), std::optional<std::uint32_t>(0));
}

// A newcomer's first line comes right behind its Revision, before the tool
// could have its name: the line waits for the name instead of showing "#N".
TEST_F(CliAgainstServer, ChatToolNamesANewcomersFirstLine) {
  RunningServer server;
  ASSERT_TRUE(server.up());
  TempDir dir;
  const std::string output_path = dir.path() + "/chat.txt";
  ChildProcess chat({OMBRELIN_CLI_BINARY, "chat", server.endpoint(), "--name", "Bob", "--rate", "0"}, dir.path(),
                    output_path);
  const auto output_has = [&](const std::string& part) {
    return test_support::wait_until(
        [&] { return test_support::read_text_file(output_path).find(part) != std::string::npos; }, answer_timeout);
  };
  ASSERT_TRUE(output_has("* connected as Bob (#")) << test_support::read_text_file(output_path);
  ASSERT_TRUE(output_has("* present: Bob (#")) << test_support::read_text_file(output_path);

  auto carol = join(server.port(), "Carol");
  ASSERT_TRUE(carol);
  ASSERT_TRUE(carol->send_message("{\"text\":\"first words\"}"));
  const std::string carol_name = "Carol (#" + std::to_string(carol->user_id()) + ")";
  EXPECT_TRUE(output_has("] " + carol_name + ": first words\n")) << test_support::read_text_file(output_path);
  const std::string shown = test_support::read_text_file(output_path);
  EXPECT_EQ(shown.find("] #" + std::to_string(carol->user_id()) + ": first words"), std::string::npos) << shown;
  EXPECT_LT(shown.find("* " + carol_name + " joined\n"), shown.find("] " + carol_name + ": first words")) << shown;

  ASSERT_TRUE(chat.write_input("/quit\n"));
  EXPECT_EQ(chat.wait_exit(exit_timeout), std::optional<int>(0));
}

TEST_F(CliAgainstServer, ChatToolSaysWhenTheServerIsFull) {
  RunningServer server("\"capacity\": 0");
  ASSERT_TRUE(server.up());
  const auto result = run_cli({"chat", server.endpoint(), "--name", "Late", "--rate", "0"});
  EXPECT_EQ(result.status, std::optional<int>(1));
  EXPECT_NE(result.output.find("ombrelin-cli: the server is full: " + server.endpoint() + " refused the connection\n"),
            std::string::npos)
      << result.output;
}

// Out of the box the server drops the commands of a connection that sends more
// than 60 bytes/s and closes one above 100, measured from when its session was
// made; a client's 294-byte key sent at once would get it closed. The tool
// paces itself, so two people starting it together can talk.
TEST_F(CliAgainstServer, TwoChatToolsTalkWithinTheDefaultReceiveLimits) {
  RunningServer server("", ServerDir::ReceiveLimits::defaults);
  ASSERT_TRUE(server.up());
  TempDir dir;
  const std::string alice_path = dir.path() + "/alice.txt";
  const std::string bob_path = dir.path() + "/bob.txt";
  ChildProcess alice({OMBRELIN_CLI_BINARY, "chat", server.endpoint(), "--name", "alice"}, dir.path(), alice_path);
  ChildProcess bob({OMBRELIN_CLI_BINARY, "chat", server.endpoint(), "--name", "bob"}, dir.path(), bob_path);
  const auto shows = [&](const std::string& path, const std::string& part) {
    return test_support::wait_until(
        [&] { return test_support::read_text_file(path).find(part) != std::string::npos; }, 20s);
  };
  ASSERT_TRUE(shows(alice_path, "* connected as alice (#")) << test_support::read_text_file(alice_path);
  ASSERT_TRUE(shows(bob_path, "* connected as bob (#")) << test_support::read_text_file(bob_path);
  // Each sees the other in the room before speaking: present, or joined later.
  ASSERT_TRUE(shows(alice_path, "bob (#")) << test_support::read_text_file(alice_path);
  ASSERT_TRUE(shows(bob_path, "alice (#")) << test_support::read_text_file(bob_path);

  // Which of the two registered first decides the ids; the names are what count.
  ASSERT_TRUE(alice.write_input("hello bob\n"));
  EXPECT_TRUE(shows(bob_path, "): hello bob\n")) << test_support::read_text_file(bob_path);
  EXPECT_NE(test_support::read_text_file(bob_path).find("] alice (#"), std::string::npos);
  ASSERT_TRUE(bob.write_input("hi alice\n"));
  EXPECT_TRUE(shows(alice_path, "): hi alice\n")) << test_support::read_text_file(alice_path);
  EXPECT_NE(test_support::read_text_file(alice_path).find("] bob (#"), std::string::npos);

  ASSERT_TRUE(alice.write_input("/quit\n"));
  ASSERT_TRUE(bob.write_input("/quit\n"));
  EXPECT_EQ(alice.wait_exit(exit_timeout), std::optional<int>(0));
  EXPECT_EQ(bob.wait_exit(exit_timeout), std::optional<int>(0));
  for (const auto& message : server.log_messages()) {
    EXPECT_EQ(message.find("Banished session"), std::string::npos) << message;
    EXPECT_EQ(message.find("Receive limit exceeded"), std::string::npos) << message;
  }
}

TEST_F(CliAgainstServer, HostRunsTheServerAndSignalsReachIt) {
  ServerDir dir;
  ChildProcess host({OMBRELIN_CLI_BINARY, "host", "--", OMBRELIN_SERVER_BINARY}, dir.path(), dir.output_path());
  ASSERT_TRUE(test_support::wait_until([] { return base::probe_client(); }, 10s));
  ASSERT_TRUE(test_support::wait_until_answers(dir.port(), start_timeout));
  EXPECT_TRUE(dir.wait_for_log("INFO: Ombrelin Server 0.2.0 Build 32 ", 1s));

  host.send_signal(SIGTERM);
  // The server stops on the forwarded signal; the host passes its status on.
  EXPECT_EQ(host.wait_exit(exit_timeout), std::optional<int>(0));
  EXPECT_FALSE(base::probe_client()) << "the host must remove its object";
  const auto messages = dir.log_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "INFO: stop server");
  for (const auto& m : messages) EXPECT_NE(m, "INFO: Stand-alone Mode");
}

TEST_F(CliAgainstServer, HostPassesOnTheCommandsExitStatusAndCleansUp) {
  struct Case {
    std::vector<std::string> command;
    int status;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "test -e /dev/shm/KAV_SERVER_WITH_CLIENT && exit 3"}, 3},
      {{"/bin/sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
      {{"/nonexistent/program"}, 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0] + " " + (c.command.size() > 2 ? c.command[2] : ""));
    std::vector<std::string> arguments{"host", "--"};
    arguments.insert(arguments.end(), c.command.begin(), c.command.end());
    const auto result = run_cli(arguments);
    EXPECT_EQ(result.status, std::optional<int>(c.status)) << result.output;
    EXPECT_FALSE(base::probe_client());
  }
}

TEST_F(CliAgainstServer, HostRefusesWhenTheObjectAlreadyExists) {
  TempDir dir;
  ChildProcess first({OMBRELIN_CLI_BINARY, "host", "--", "/bin/sleep", "30"}, dir.path(), dir.path() + "/first.txt");
  ASSERT_TRUE(test_support::wait_until([] { return base::probe_client(); }, 10s));
  const auto second = run_cli({"host", "--", "/bin/true"});
  EXPECT_EQ(second.status, std::optional<int>(1));
  EXPECT_NE(second.output.find("already exists"), std::string::npos) << second.output;
  // The refused second host must leave the first one's object alone.
  EXPECT_TRUE(base::probe_client());
  first.send_signal(SIGINT);
  EXPECT_EQ(first.wait_exit(exit_timeout), std::optional<int>(128 + SIGINT));
  EXPECT_FALSE(base::probe_client());
}

}  // namespace
