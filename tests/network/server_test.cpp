// The server core and its gates against a real server on 127.0.0.1.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "crypto/cfb_stream.hpp"
#include "network/encoding.hpp"
#include "network/frame.hpp"
#include "network/server_session.hpp"
#include "tests/network/server_fixture.hpp"

namespace network_test {
namespace {

// A config file of its own, so that no ./config.json is read.
std::string empty_config_file(const test_support::TempDir& dir) {
  const std::string file = dir.path() + "/config.json";
  std::ofstream(file) << "{}";
  return file;
}

TEST(ServerConstruction, BindFailureNamesTheOperation) {
  test_support::TempDir dir;
  const auto port = test_support::free_port();
  const base::Config config("{\"port\": " + std::to_string(port) + "}", empty_config_file(dir));
  network::Server first(config);
  try {
    network::Server second(config);
    FAIL() << "the second server bound the same port";
  } catch (const boost::system::system_error& error) {
    EXPECT_STREQ(error.what(), "bind: Address already in use");
  }
}

TEST(ServerStop, BeforeRunAndTwiceEachWriteTheLine) {
  test_support::LogCapture log;
  test_support::TempDir dir;
  const base::Config config("{\"port\": " + std::to_string(test_support::free_port()) + "}", empty_config_file(dir));
  network::Server server(config);
  server.stop();
  server.stop();
  server.run(std::make_shared<network::Handler>([](network::Command) {}));  // returns at once
  EXPECT_EQ(log.count("INFO: stop server"), 2);
}

TEST(Admission, BlockedAddressIsClosedWithNothingSent) {
  test_support::LogCapture log;
  ServerFixture fixture("\"blocking_address_patterns\": [\"10.*\", \"127.0.0.*\"]");
  Client client(fixture.port(), false);
  EXPECT_EQ(client.read_bytes(1), "");
  ASSERT_TRUE(log.wait_for("INFO: Active connection: 0"));
  const auto messages = log.messages();
  const auto blocked = std::find(messages.begin(), messages.end(), "INFO: Blocked IP Address: 127.0.0.1");
  ASSERT_NE(blocked, messages.end());
  ASSERT_NE(blocked + 1, messages.end());
  EXPECT_EQ(*(blocked + 1), "INFO: Active connection: 0");
}

TEST(Admission, CapacityCountsOnlyOnlineSessions) {
  test_support::LogCapture log;
  ServerFixture fixture("\"capacity\": 1");
  std::shared_ptr<network::Session> kept;
  fixture.on_each([&](const network::Command& command) { kept = command.sender().lock(); });

  auto first = std::make_unique<Client>(fixture.port());
  ASSERT_TRUE(log.wait_for("INFO: Active connection: 1"));
  {
    Client refused(fixture.port(), false);
    EXPECT_EQ(refused.read_bytes(3), bytes({0x0F, 0x7E}));
    ASSERT_TRUE(log.wait_for("INFO: Refused Session"));
    ASSERT_TRUE(log.wait_for("INFO: Active connection: 1", 2));
  }
  // The first session ends but stays alive through `kept`, with online false.
  first->write(bytes({0x05, 0x7E}));
  ASSERT_TRUE(fixture.wait_header(5));
  first.reset();
  for (int i = 0; i < 500 && fixture.notices() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(fixture.notices(), 1);
  int active = -1;
  fixture.on_loop([&] { active = fixture.server().count_active(); });
  EXPECT_EQ(active, 0);

  Client third(fixture.port());  // admitted: reads Admitted in its constructor
  EXPECT_EQ(log.count("INFO: Refused Session"), 1);
  fixture.on_loop([&] { kept.reset(); });
}

TEST(ReceiveGate, TwoLimitsStrictlyAndInOrder) {
  test_support::LogCapture log;
  ServerFixture fixture;  // defaults: 60 and 100 bytes per second
  Client client(fixture.port());
  const auto frame = [](std::size_t raw_bytes) { return "\x05" + std::string(raw_bytes - 1, 'a') + "\x7E"; };

  // No whole second has passed since the session was built: taken over one second.
  client.write(frame(60));
  ASSERT_TRUE(fixture.wait_header(5));
  EXPECT_EQ(log.count("INFO: Banished session: 0 from 127.0.0.1"), 0);

  fixture.advance(3);
  client.write(frame(120));  // 180 over 3 s: equal to limit 1, served
  ASSERT_EQ(fixture.wait_seen(2).size(), 2u);
  client.write(frame(40));  // 220 over 3 s
  ASSERT_TRUE(log.wait_for("INFO: Receive limit exceeded: 0: 73.3333 byte/s"));
  client.write(frame(80));  // 300 over 3 s: equal to limit 2, dropped only
  ASSERT_TRUE(log.wait_for("INFO: Receive limit exceeded: 0: 100 byte/s"));
  EXPECT_EQ(fixture.seen().size(), 2u);
  EXPECT_EQ(log.count("INFO: Banished session: 0 from 127.0.0.1"), 0);

  client.write(frame(3));  // 303 over 3 s: banished
  ASSERT_TRUE(log.wait_for("INFO: Banished session: 0 from 127.0.0.1"));
  EXPECT_TRUE(client.closed_by_peer());
  const auto seen = fixture.wait_seen(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[2].notice);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fixture.notices(), 1);
  EXPECT_EQ(log.count("INFO: Banished session: 0 from 127.0.0.1"), 1);
}

TEST(ReceiveGate, LimitTwoBelowLimitOneBanishesBetweenThem) {
  test_support::LogCapture log;
  ServerFixture fixture("\"receive_limit_1\": 100, \"receive_limit_2\": 50");
  Client client(fixture.port());
  client.write("\x05" + std::string(69, 'a') + "\x7E");
  ASSERT_TRUE(log.wait_for("INFO: Banished session: 0 from 127.0.0.1"));
  EXPECT_EQ(log.count("INFO: Receive limit exceeded: 0: 70 byte/s"), 0);
}

// Every frame meets the gate as soon as it is counted, whether it holds a
// command or nothing a handler could take: a stream of any kind is banished
// at the first frame that takes the rate past receive_limit_2, and nothing
// of the read after that frame is counted.
TEST(ReceiveGate, EveryKindOfFrameIsBanishedAfterAsManyBytesAsCommands) {
  struct Kind {
    const char* name;
    // The next frame of the stream, terminator included; `encryptor` is the
    // peer's stream, keyed as the session's inbound one.
    std::function<std::string(crypto::CfbStream& encryptor)> next;
  };
  const Kind kinds[] = {
      {"a good command", [](crypto::CfbStream&) { return bytes({0x05, 0x7E}); }},
      {"a bare terminator", [](crypto::CfbStream&) { return bytes({0x7E}); }},
      {"an escape and the terminator", [](crypto::CfbStream&) { return bytes({0x7D, 0x7E}); }},
      {"a block that does not decompress", [](crypto::CfbStream&) { return bytes({0xF0, 0x00, 0x20, 0xFF, 0xFF, 0x7E}); }},
      {"the encryption marker alone", [](crypto::CfbStream&) { return bytes({0xF1, 0x7E}); }},
      {"an encrypted block that does not decompress",
       [](crypto::CfbStream& encryptor) {
         std::string frame;
         network::append_frame(frame, bytes({0xF0, 0x00, 0x20, 0xFF, 0xFF}), &encryptor);
         return frame;
       }},
  };
  // The frame as the receive window counts it: without its terminator, an empty one as one byte.
  const auto metered = [](const std::string& frame) { return std::max<std::int64_t>(1, frame.size() - 1); };
  test_support::LogCapture log;
  ServerFixture fixture;  // defaults: 60 and 100 bytes per second; the clock stands still
  std::shared_ptr<network::Session> session;
  fixture.on_each([&](const network::Command& command) {
    if (command.header() == 0x21) session = command.sender().lock();
  });
  const auto received = [&] {
    std::int64_t bytes_in = -1;
    fixture.on_loop([&] { bytes_in = session->received_bytes(); });
    return bytes_in;
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    log.clear();
    Client client(fixture.port());
    client.write(bytes({0x21, 0x7E}));  // one byte; keeps the session to look at
    std::string key;
    std::string iv;
    for (int i = 0; i < 2500 && key.empty(); ++i) {
      fixture.on_loop([&] {
        if (!session) return;
        key = session->crypto().key();
        iv = session->crypto().iv();
      });
      if (key.empty()) std::this_thread::sleep_for(2ms);
    }
    ASSERT_FALSE(key.empty());
    crypto::CfbStream encryptor(crypto::CfbStream::Direction::encrypt, key, iv);

    // Up to the limit: 100 bytes in the first second (the rest made up with
    // bare terminators, which every kind's sum can take), not banished.
    std::string stream;
    std::int64_t total = 1;
    std::string over = kind.next(encryptor);
    while (total + metered(over) <= 100) {
      total += metered(over);
      stream += over;
      over = kind.next(encryptor);
    }
    stream += std::string(static_cast<std::size_t>(100 - total), '\x7E');
    client.write(stream);
    std::int64_t counted = 0;
    for (int i = 0; i < 2500 && (counted = received()) < 100; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(counted, 100);
    EXPECT_EQ(log.count("INFO: Banished session: 0 from 127.0.0.1"), 0);

    // The next frame of the kind takes the rate past 100: banished there.
    std::string rest = over;
    for (int i = 0; i < 50; ++i) rest += kind.next(encryptor);
    client.write_until_cut_off(rest);
    ASSERT_TRUE(log.wait_for("INFO: Banished session: 0 from 127.0.0.1"));
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(received(), 100 + metered(over));
    EXPECT_EQ(log.count("INFO: Banished session: 0 from 127.0.0.1"), 1);
    fixture.on_loop([&] { session.reset(); });
  }
}

class BroadcastTest : public ::testing::Test {
protected:
  void SetUp() override {
    fixture_.on_each([this](const network::Command& command) {
      if (command.header() == 0x20) {
        auto session = command.sender().lock();
        session->set_id(static_cast<std::int32_t>(network::BodyReader(command.body()).read_u8()));
      }
    });
    for (int i = 0; i < 3; ++i) clients_.push_back(std::make_unique<Client>(fixture_.port()));
    // Ids 0, 2 and 2: the oldest session carries no user.
    clients_[1]->write(bytes({0x20, 0x02, 0x7E}));
    clients_[2]->write(bytes({0x20, 0x02, 0x7E}));
    ASSERT_EQ(fixture_.wait_seen(2).size(), 2u);
    for (auto& client : clients_) client->set_timeout(100);
  }

  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (auto& client : clients_) out.push_back(client->read_frame());
    return out;
  }

  ServerFixture fixture_;
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(BroadcastTest, GroupExcludedIdAndTarget) {
  const network::Command command(0x33, "hi");
  const std::string frame = bytes({0x33, 'h', 'i', 0x7E});
  struct Case {
    const char* name;
    std::function<void(network::Server&)> send;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"every group", [&](network::Server& s) { s.broadcast(command, -1, false); }, {frame, frame, frame}},
      {"group 0 throttled", [&](network::Server& s) { s.broadcast(command, 0, true); }, {frame, frame, frame}},
      {"group 1 reaches none", [&](network::Server& s) { s.broadcast(command, 1, false); }, {"", "", ""}},
      {"all but id 0", [&](network::Server& s) { s.broadcast_except(command, 0, -1, false); }, {"", frame, frame}},
      {"all but id 2", [&](network::Server& s) { s.broadcast_except(command, 2, -1, false); }, {frame, "", ""}},
      {"first with id 2", [&](network::Server& s) { s.send_to(command, 2); }, {"", frame, ""}},
      {"first with id 0", [&](network::Server& s) { s.send_to(command, 0); }, {frame, "", ""}},
      {"nobody with id 9", [&](network::Server& s) { s.send_to(command, 9); }, {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_.on_loop([&] { c.send(fixture_.server()); });
    EXPECT_EQ(received(), c.expected);
  }
}

TEST_F(BroadcastTest, SendToEachReachesTheFirstSessionOfEveryIdInTurn) {
  const network::Command command(0x33, "hi");
  const std::string frame = bytes({0x33, 'h', 'i', 0x7E});
  fixture_.on_loop([&] { fixture_.server().send_to_each(command, {2, 0, 2, 9}); });
  EXPECT_EQ(received(), (std::vector<std::string>{frame, frame, ""}));
  // Id 2 was listed twice: its first session got the frame twice.
  EXPECT_EQ(clients_[1]->read_frame(), frame);
  EXPECT_EQ(clients_[2]->read_frame(), "");
}

TEST_F(BroadcastTest, SendFromAnotherThreadIsPostedInOrder) {
  std::shared_ptr<network::Session> target;
  fixture_.on_each([&](const network::Command& command) {
    if (command.header() == 0x22) target = command.sender().lock();
  });
  clients_[0]->write(bytes({0x22, 0x7E}));
  ASSERT_TRUE(fixture_.wait_header(0x22));
  clients_[0]->set_timeout(2000);
  constexpr int count = 200;
  for (int i = 0; i < count; ++i) target->send(network::Command(0x34, network::encode_u32(i)));
  for (int i = 0; i < count; ++i) {
    std::string expected;
    network::append_frame(expected, network::encode_payload(0x34, network::encode_u32(i)), nullptr);
    ASSERT_EQ(clients_[0]->read_frame(), expected) << i;
  }
  fixture_.on_loop([&] { target.reset(); });
}

// Incompressible, so that what is queued is what is sent.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t state = 12345;
  for (auto& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

TEST(CutOff, PeersTheServerCutsOffAreResetAndOthersServed) {
  const std::string body = noise(60000);
  struct Case {
    const char* name;
    const char* settings;
    std::function<void(Client&, ServerFixture&)> misbehave;
    const char* line;
  };
  const Case cases[] = {
      {"banished", "", [](Client& c, ServerFixture&) { c.write("\x05" + std::string(199, 'a') + "\x7E"); },
       "INFO: Banished session: 0 from 127.0.0.1"},
      {"unterminated frame", "\"receive_limit_1\": 100000000, \"receive_limit_2\": 200000000",
       [](Client& c, ServerFixture&) {
         c.write_until_cut_off(std::string(network::max_unterminated_frame_bytes + 100, 'a'));
       },
       "ERROR: Frame longer than 65536 bytes from 127.0.0.1"},
      {"never reads", "\"receive_limit_1\": 100000000, \"receive_limit_2\": 200000000",
       [](Client& c, ServerFixture&) {
         // Written at once and never again: a later send would be the one to
         // learn of the reset.
         // 240 KB queued each: past the hard bound and the sockets' buffers.
         std::string triggers;
         for (int i = 0; i < 60; ++i) triggers += bytes({0x11, 0x7E});
         c.write(triggers);
       },
       "ERROR: Write queue over 8388608 bytes for 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    ServerFixture fixture(c.settings);
    fixture.on_each([&](const network::Command& command) {
      if (command.header() != 0x11) return;
      if (auto session = command.sender().lock()) {
        for (int i = 0; i < 4; ++i) session->send(network::Command(0x12, body));
      }
    });
    Client peer(fixture.port());
    Client other(fixture.port());
    c.misbehave(peer, fixture);
    ASSERT_TRUE(log.wait_for(c.line));
    // What was still queued for it on the server is gone: after what had
    // already reached its own socket, the peer sees a reset, not an orderly end.
    EXPECT_TRUE(peer.reset_by_peer());
    for (int i = 0; i < 200 && fixture.notices() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fixture.notices(), 1);
    EXPECT_EQ(log.count(c.line), 1);
    other.write(bytes({0x09, 0x7E}));
    EXPECT_TRUE(fixture.wait_header(9));
  }
}

TEST(AcceptedSocket, KeepaliveAndABoundedSendBuffer) {
  ServerFixture fixture;
  std::shared_ptr<network::Session> session;
  fixture.on_each([&](const network::Command& command) { session = command.sender().lock(); });
  Client client(fixture.port());
  client.write(bytes({0x05, 0x7E}));
  ASSERT_TRUE(fixture.wait_header(5));
  int wmem_max = 0;
  std::ifstream("/proc/sys/net/core/wmem_max") >> wmem_max;
  ASSERT_GT(wmem_max, 0);
  struct Case {
    const char* name;
    int level;
    int option;
    int expected;
  };
  const Case cases[] = {
      {"keepalive on", SOL_SOCKET, SO_KEEPALIVE, 1},
      // The defaults of keepalive_seconds and dead_peer_timeout_seconds.
      {"first probe after 30 s", IPPROTO_TCP, TCP_KEEPIDLE, 30},
      {"probe interval", IPPROTO_TCP, TCP_KEEPINTVL, 10},
      {"probes before the end", IPPROTO_TCP, TCP_KEEPCNT, network::keepalive_probe_count},
      {"unacknowledged data for 30 s ends it", IPPROTO_TCP, TCP_USER_TIMEOUT, 30000},
      // Fixed (no autotuning); the kernel doubles what it is given, up to its maximum.
      {"send buffer", SOL_SOCKET, SO_SNDBUF, 2 * std::min(network::session_send_buffer_bytes, wmem_max)},
  };
  fixture.on_loop([&] {
    const int fd = session->socket().native_handle();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(socket_option(fd, c.level, c.option), c.expected);
    }
    session.reset();
  });
}

// Holds the server's loop inside the handler of a command (header 0x44) sent
// by a client of its own, so that connections made meanwhile wait together
// in the backlog and are found there at once when release() lets the loop go.
class LoopHold {
public:
  explicit LoopHold(ServerFixture& fixture) : holder_(fixture.port()) {}
  ~LoopHold() { release(); }

  /// The handler of `fixture` must call this for every command it sees.
  void on_command(const network::Command& command) {
    if (command.header() != 0x44) return;
    entered_.set_value();
    const auto released = released_;  // its own share of the state, whatever happens to this object
    released.wait_for(wait_limit);
  }
  /// Returns once the loop is held.
  void hold() {
    holder_.write(bytes({0x44, 0x7E}));
    ASSERT_EQ(entered_.get_future().wait_for(wait_limit), std::future_status::ready);
  }
  void release() {
    if (!released_set_) release_.set_value();
    released_set_ = true;
  }

private:
  Client holder_;
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_set_ = false;
};

int count_starting(const std::vector<std::string>& messages, const std::string& prefix) {
  return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                        [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
}

TEST(Crowd, ConnectionsArrivingTogetherAreTakenInOnePassAndCapacityHoldsExactly) {
  constexpr int crowd = 12;
  struct Case {
    const char* name;
    int capacity;  // the loop's holder takes one slot
    int admitted;
  };
  const Case cases[] = {
      {"room for all", 20, crowd},
      {"the crowd fills the last slot exactly", crowd + 1, crowd},
      {"room for five", 6, 5},
      {"room for one", 2, 1},
      {"full", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    ServerFixture fixture("\"capacity\": " + std::to_string(c.capacity));
    LoopHold hold(fixture);
    std::mutex mutex;
    int active_lines_at_first_frame = -1;
    std::vector<std::shared_ptr<network::Session>> admitted;
    fixture.on_each([&](const network::Command& command) {
      hold.on_command(command);
      if (command.header() != 0x05) return;
      std::lock_guard<std::mutex> lock(mutex);
      if (active_lines_at_first_frame < 0) {
        active_lines_at_first_frame = count_starting(log.messages(), "INFO: Active connection: ");
      }
      admitted.push_back(command.sender().lock());
    });
    ASSERT_TRUE(log.wait_for("INFO: Active connection: 1"));
    hold.hold();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < crowd; ++i) {
      clients.push_back(std::make_unique<Client>(fixture.port(), false));
      // Only those that will be admitted write: a refused one is closed with
      // its bytes unread, which resets the connection.
      if (i < c.admitted) clients.back()->write(bytes({0x05, 0x7E}));
    }
    hold.release();

    for (int i = 0; i < crowd; ++i) {
      SCOPED_TRACE(i);
      if (i < c.admitted) {
        EXPECT_EQ(clients[i]->read_bytes(2), bytes({0x0A, 0x7E}));
      } else {
        EXPECT_EQ(clients[i]->read_bytes(2), bytes({0x0F, 0x7E}));
        EXPECT_TRUE(clients[i]->closed_by_peer());
      }
    }
    ASSERT_TRUE(log.wait_for("INFO: Active connection: " + std::to_string(1 + c.admitted), crowd - c.admitted + 1));
    EXPECT_EQ(log.count("INFO: Refused Session"), crowd - c.admitted);
    // One line per connection, the holder's first; counting up, then unchanged for each refusal.
    std::vector<std::string> expected_lines = {"INFO: Active connection: 1"};
    for (int i = 0; i < crowd; ++i) {
      expected_lines.push_back("INFO: Active connection: " + std::to_string(1 + std::min(i + 1, c.admitted)));
    }
    std::vector<std::string> active_lines;
    for (const auto& message : log.messages()) {
      if (message.rfind("INFO: Active connection: ", 0) == 0) active_lines.push_back(message);
    }
    EXPECT_EQ(active_lines, expected_lines);
    if (c.admitted > 0) {
      ASSERT_TRUE(fixture.wait_seen(static_cast<std::size_t>(1 + c.admitted)).size() >= 1u + c.admitted);
      std::lock_guard<std::mutex> lock(mutex);
      // Every connection of the crowd was taken before any of them was read.
      EXPECT_EQ(active_lines_at_first_frame, 1 + crowd);
    }
    fixture.on_loop([&] { admitted.clear(); });
  }
}

TEST(AcceptedSocket, EveryConnectionOfACrowdHasTheSessionOptions) {
  // The first of a crowd is taken by the loop's pending accept, the others by
  // the pass that follows it: all of them must come out the same.
  constexpr int crowd = 6;
  test_support::LogCapture log;
  ServerFixture fixture;
  LoopHold hold(fixture);
  std::vector<std::shared_ptr<network::Session>> sessions;
  fixture.on_each([&](const network::Command& command) {
    hold.on_command(command);
    if (command.header() == 0x05) sessions.push_back(command.sender().lock());
  });
  ASSERT_TRUE(log.wait_for("INFO: Active connection: 1"));
  hold.hold();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < crowd; ++i) {
    clients.push_back(std::make_unique<Client>(fixture.port(), false));
    clients.back()->write(bytes({0x05, 0x7E}));
  }
  hold.release();
  ASSERT_EQ(fixture.wait_seen(1 + crowd).size(), 1u + crowd);
  int rmem_max = 0;
  int wmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  std::ifstream("/proc/sys/net/core/wmem_max") >> wmem_max;
  ASSERT_GT(rmem_max, 0);
  ASSERT_GT(wmem_max, 0);
  struct Case {
    const char* name;
    int level;
    int option;
    int expected;
  };
  const Case cases[] = {
      {"no delay", IPPROTO_TCP, TCP_NODELAY, 1},
      // Fixed (no autotuning); the kernel doubles what it is given, up to its maximum.
      {"receive buffer", SOL_SOCKET, SO_RCVBUF, 2 * std::min(network::session_receive_buffer_bytes, rmem_max)},
      {"send buffer", SOL_SOCKET, SO_SNDBUF, 2 * std::min(network::session_send_buffer_bytes, wmem_max)},
      {"keepalive on", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"first probe", IPPROTO_TCP, TCP_KEEPIDLE, 30},
      {"probe interval", IPPROTO_TCP, TCP_KEEPINTVL, 10},
      {"probes before the end", IPPROTO_TCP, TCP_KEEPCNT, network::keepalive_probe_count},
      {"dead-peer timeout", IPPROTO_TCP, TCP_USER_TIMEOUT, 30000},
  };
  fixture.on_loop([&] {
    ASSERT_EQ(sessions.size(), static_cast<std::size_t>(crowd));
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      SCOPED_TRACE(i);
      const int fd = sessions[i]->socket().native_handle();
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(socket_option(fd, c.level, c.option), c.expected);
      }
      EXPECT_EQ(sessions[i]->address(), "127.0.0.1");
    }
    sessions.clear();
  });
}

TEST(LoginGrace, ConnectionsThatDoNotRegisterInTimeAreResetAndFreeTheirSlot) {
  test_support::LogCapture log;
  constexpr auto grace = 300ms;
  // Header 0x21 stands for Register here: it gives the session a user id.
  ServerFixture fixture("\"capacity\": 3", [&](network::Server& server) { server.set_login_grace_time(grace); });
  fixture.on_each([](const network::Command& command) {
    if (command.header() == 0x21) command.sender().lock()->set_id(7);
  });
  struct Case {
    const char* name;
    std::string sends;
    bool closed;
  };
  const Case cases[] = {
      {"sends nothing", "", true},
      {"sends commands but never registers", bytes({0x08, 0x7E, 0x02, 0x7E}), true},
      {"registers", bytes({0x21, 0x7E}), false},
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<Client>(fixture.port()));
    if (!c.sends.empty()) clients.back()->write(c.sends);
  }
  ASSERT_TRUE(fixture.wait_header(0x21));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    clients[i]->set_timeout(static_cast<int>(grace.count()) * 3);
    if (cases[i].closed) {
      EXPECT_TRUE(clients[i]->reset_by_peer());
    } else {
      EXPECT_EQ(clients[i]->read_bytes(1), "");  // nothing came, and the connection stays
    }
  }
  EXPECT_EQ(log.count("INFO: Login grace time over: 127.0.0.1"), 2);
  for (int i = 0; i < 200 && fixture.notices() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fixture.notices(), 2);
  // Their slots are free again: two more players fit under the capacity of 3.
  Client fourth(fixture.port());
  Client fifth(fixture.port());
  clients[2]->write(bytes({0x05, 0x7E}));
  EXPECT_TRUE(fixture.wait_header(5));
}

TEST(LoginGrace, TheWaitForTheGraceEndsOnceTheSessionHasAUser) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> ids;
    bool ended;
  };
  const Case cases[] = {
      {"no user", {}, false},
      {"an id of 0 is no user", {0}, false},
      {"a user", {7}, true},
      {"a second user changes nothing more", {7, 9}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io_context;
    const auto session = std::make_shared<network::ServerSession>(io_context);
    int waits_ended = 0;
    session->login_grace_timer().expires_after(std::chrono::hours(1));
    session->login_grace_timer().async_wait([&](const boost::system::error_code& error) {
      EXPECT_EQ(error, boost::asio::error::operation_aborted);
      ++waits_ended;
    });
    for (const auto id : c.ids) session->set_id(id);
    io_context.poll();
    EXPECT_EQ(waits_ended, c.ended ? 1 : 0);
  }
}

// Leaves `left` descriptors free (none by default), so that the accept after
// them fails with EMFILE, then restores the limit.
class DescriptorLimit {
public:
  explicit DescriptorLimit(int left = 0) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest_free = 0;
    while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free + left);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { restore(); }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
  rlimit saved_{};
};

TEST(AcceptFailure, OutOfDescriptorsPausesWritesOneLineAndRecovers) {
  test_support::LogCapture log;
  ServerFixture fixture;
  Client first(fixture.port());
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket second(io);
  second.open(boost::asio::ip::tcp::v4());  // its descriptor exists before the limit
  {
    DescriptorLimit limit;
    second.connect({boost::asio::ip::make_address_v4("127.0.0.1"), fixture.port()});
    ASSERT_TRUE(log.wait_for("ERROR: accept: Too many open files"));
    std::this_thread::sleep_for(350ms);  // several retries at 100 ms
  }
  timeval tv{2, 0};
  ::setsockopt(second.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char admitted[2] = {};
  EXPECT_EQ(::recv(second.native_handle(), admitted, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(admitted, 2), bytes({0x0A, 0x7E}));
  EXPECT_EQ(log.count("ERROR: accept: Too many open files"), 1);
  first.write(bytes({0x05, 0x7E}));
  EXPECT_TRUE(fixture.wait_header(5));
}

TEST(AcceptFailure, OutOfDescriptorsInTheMiddleOfACrowdWritesOneLineAndAdmitsTheRest) {
  constexpr int crowd = 4;
  constexpr int descriptors_left = 2;
  test_support::LogCapture log;
  ServerFixture fixture;
  LoopHold hold(fixture);
  fixture.on_each([&](const network::Command& command) { hold.on_command(command); });
  ASSERT_TRUE(log.wait_for("INFO: Active connection: 1"));
  hold.hold();
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> clients;
  for (int i = 0; i < crowd; ++i) {
    clients.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
    clients.back()->open(boost::asio::ip::tcp::v4());  // their descriptors exist before the limit
    timeval tv{2, 0};
    ::setsockopt(clients.back()->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  const auto admitted = [&](int i) {
    char received[2] = {};
    const auto n = ::recv(clients[i]->native_handle(), received, 2, MSG_WAITALL);
    return n == 2 && std::string(received, 2) == bytes({0x0A, 0x7E});
  };
  {
    DescriptorLimit limit(descriptors_left);
    for (auto& client : clients) client->connect({boost::asio::ip::make_address_v4("127.0.0.1"), fixture.port()});
    hold.release();
    ASSERT_TRUE(log.wait_for("ERROR: accept: Too many open files"));
    for (int i = 0; i < descriptors_left; ++i) EXPECT_TRUE(admitted(i)) << i;
  }
  for (int i = descriptors_left; i < crowd; ++i) EXPECT_TRUE(admitted(i)) << i;
  ASSERT_TRUE(log.wait_for("INFO: Active connection: " + std::to_string(1 + crowd)));
  EXPECT_EQ(log.count("ERROR: accept: Too many open files"), 1);
}

TEST(AcceptFailure, PeerGoneBeforeTheAcceptIsHandledDoesNotStopTheServer) {
  test_support::LogCapture log;
  ServerFixture fixture;
  // Holding the loop in the handler lets a connection arrive and reset before its accept completes.
  fixture.on_each([](const network::Command& command) {
    if (command.header() == 0x44) std::this_thread::sleep_for(200ms);
  });
  Client first(fixture.port());
  first.write(bytes({0x44, 0x7E}));
  std::this_thread::sleep_for(20ms);
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket gone(io);
    gone.connect({boost::asio::ip::make_address_v4("127.0.0.1"), fixture.port()});
    gone.set_option(boost::asio::socket_base::linger(true, 0));
  }
  ASSERT_TRUE(fixture.wait_header(0x44));
  Client third(fixture.port());
  third.write(bytes({0x05, 0x7E}));
  EXPECT_TRUE(fixture.wait_header(5));
}

}  // namespace
}  // namespace network_test
