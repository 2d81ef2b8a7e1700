// The server's side of an upgrade in place, through a real server: when the
// sessions count as settled for the handover, and what the export hands
// over of sessions that are being cut meanwhile or have output queued.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/encoding.hpp"
#include "network/session_state.hpp"
#include "tests/network/server_fixture.hpp"
#include "upgrade/session_record.hpp"
#include "upgrade/upgrade_state.hpp"

namespace network_test {
namespace {

// Frames of the test's own: one that cuts its session off as a banishment
// does, one that holds it for an answer, one that is only recorded.
constexpr std::uint8_t cut_header = 0x22;
constexpr std::uint8_t hold_header = 0x23;
constexpr std::uint8_t plain_header = 0x21;

// A server whose handler cuts a session off at cut_header, as a banishment
// does, and holds one for an answer at hold_header; it keeps every session
// it has seen, as a paused server keeps them.
class HandoverServer {
public:
  HandoverServer() {
    fixture.on_each([this](const network::Command& command) {
      auto session = command.sender().lock();
      if (command.header() == cut_header) session->abort_connection();
      if (command.header() == hold_header) session->hold_for_answer();
      if (std::find(sessions.begin(), sessions.end(), session) == sessions.end()) sessions.push_back(session);
    });
  }
  ~HandoverServer() {
    fixture.on_loop([this] { sessions.clear(); });
  }

  network::Server& server() { return fixture.server(); }

  // Polls the server's settling on the loop, as the upgrade does, for a bounded time.
  bool settles() {
    for (int i = 0; i < 200; ++i) {
      bool settled = false;
      fixture.on_loop([&] { settled = server().settled(); });
      if (settled) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  ServerFixture fixture;
  std::vector<std::shared_ptr<network::Session>> sessions;
};

TEST(Handover, APausedServerSettlesOnceNothingOfItsSessionsIsPending) {
  // One cut by a frame with others after it in the same read has a reader
  // that stopped for good; nothing of it is pending.
  struct Case {
    const char* name;
    std::string sent;
    std::size_t handled;  // commands and notices handled before the pause
    bool held;            // held for an answer when the pause comes
    std::size_t kept;     // frames waiting behind the hold
  };
  const std::vector<Case> cases = {
      {"cut by a frame with more after it", bytes({cut_header, 0x7E, plain_header, 0x7E, plain_header, 0x7E}), 2,
       false, 0},
      {"held for an answer, nothing behind it", bytes({hold_header, 0x7E}), 1, true, 0},
      {"held for an answer, a frame behind it", bytes({hold_header, 0x7E, plain_header, 0x7E}), 1, true, 1},
      {"reading paused with bytes unread in the kernel", bytes({plain_header, 0x7E}), 1, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandoverServer room;
    Client client(room.fixture.port());
    client.write(c.sent);
    ASSERT_EQ(room.fixture.wait_seen(c.handled).size(), c.handled);
    room.fixture.on_loop([&] { room.server().pause(); });
    // What the peer sends during the pause stays in the kernel (a cut one's is refused).
    client.write_until_cut_off(bytes({plain_header, 0x7E}));
    std::optional<network::UnsettledSessions> unsettled;
    room.fixture.on_loop([&] { unsettled = room.server().unsettled(); });
    if (c.held) {
      ASSERT_TRUE(unsettled.has_value());
      EXPECT_EQ(unsettled->held, 1u);
      EXPECT_EQ(unsettled->kept_input, 0u);
      room.fixture.on_loop([&] {
        for (const auto& session : room.sessions) {
          if (session->held_for_answer()) session->release_without_answer();
        }
      });
      // The frame behind the hold is handled though the reading is paused.
      ASSERT_EQ(room.fixture.wait_seen(c.handled + c.kept).size(), c.handled + c.kept);
    } else {
      EXPECT_FALSE(unsettled.has_value());
    }
    EXPECT_TRUE(room.settles());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(room.fixture.seen().size(), c.handled + c.kept) << "nothing read during the pause";
    room.fixture.on_loop([&] { room.server().resume(); });
  }
}

// Three sessions; the last one's peer reads nothing.
class HandoverExportTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      clients_.push_back(std::make_unique<Client>(room_.fixture.port()));
      clients_.back()->write(bytes({plain_header, 0x7E}));
      ASSERT_EQ(room_.fixture.wait_seen(static_cast<std::size_t>(i) + 1).size(), static_cast<std::size_t>(i) + 1);
    }
    clients_[2]->socket().set_option(boost::asio::socket_base::receive_buffer_size(4096));
  }

  static std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (auto& c : out) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 24);
    }
    return out;
  }

  network::Server& server() { return room_.server(); }

  HandoverServer room_;
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(HandoverExportTest, ASessionCutOffByTheBroadcastsItTakesAtTheExportIsLeftOut) {
  // The sleeper's queue is just under its hard bound; a broadcast it has not
  // taken yet takes it past the bound as the export takes it.
  const std::string body = noise(100'000, 7);
  const std::size_t frame_bytes = network::queued_frame_bytes(network::encode_payload(0x30, body), false);
  std::vector<network::SessionState> states;
  room_.fixture.on_loop([&] {
    network::Session& sleeper = *room_.sessions[2];
    while (sleeper.queued_bytes() + 2 * frame_bytes < network::max_queued_write_bytes) {
      sleeper.send_payload(network::encode_payload(0x30, body));
    }
    server().broadcast(network::Command(0x31, body), -1, false);
    server().broadcast(network::Command(0x31, body), -1, false);
    states = server().export_sessions();
    server().resume();
  });
  ASSERT_EQ(states.size(), 2u) << "the one cut off is not handed over";
  std::string encoded;
  for (const auto& state : states) {
    EXPECT_GE(state.descriptor, 0);
    upgrade::encode_session_record(encoded, state);
  }
  upgrade::RecordReader reader(encoded);
  for (std::size_t i = 0; i < states.size(); ++i) {
    EXPECT_TRUE(upgrade::read_session_record(reader, upgrade::state_format_version)) << i;
  }
}

TEST_F(HandoverExportTest, QueuedFramesGoOverFramedAsTheSessionWritesThem) {
  // The export leaves the session as it was: what it then writes is what the
  // state carries, byte for byte, plain and encrypted, and the state's
  // outgoing stream stands where the session's does after the write.
  std::vector<network::SessionState> states;
  const std::vector<std::string> bodies = {noise(300, 1), std::string(40, '\x7E'), noise(5000, 2), "tail"};
  room_.fixture.on_loop([&] {
    network::Session& session = *room_.sessions[0];
    session.send_payload(network::encode_payload(0x40, bodies[0]));
    server().broadcast(network::Command(0x41, bodies[1]), -1, false);
    session.enable_outgoing_encryption();
    session.send_payload(network::encode_payload(0x42, bodies[2]));
    server().broadcast(network::Command(0x43, bodies[3]), -1, false);
    states = server().export_sessions();
  });
  ASSERT_EQ(states.size(), 3u);
  const network::SessionState& state = states[0];
  EXPECT_TRUE(state.queued.empty()) << "framed into the rest of the write";
  ASSERT_FALSE(state.unwritten.empty());
  EXPECT_EQ(clients_[0]->read_bytes(state.unwritten.size()), state.unwritten);
  crypto::CfbStream::Position after{};
  room_.fixture.on_loop([&] { after = room_.sessions[0]->crypto().encryptor().position(); });
  EXPECT_EQ(after.last_block, state.outgoing.last_block);
  EXPECT_EQ(after.partial_size, state.outgoing.partial_size);
  // The plain frames are the ones the frame codec makes.
  std::string plain;
  network::append_frame(plain, network::encode_payload(0x40, bodies[0]), nullptr);
  network::append_frame(plain, network::encode_payload(0x41, bodies[1]), nullptr);
  EXPECT_EQ(state.unwritten.substr(0, plain.size()), plain);
}

TEST_F(HandoverExportTest, QueuesOfMegabytesFramedOnSeveralThreadsAreEachTheSessionsOwnWrite) {
  // Past a MiB queued in all the queues are framed on a few threads at once:
  // each state still carries its own session's bytes, in its own stream,
  // and the session stays as it was.
  std::vector<network::SessionState> states;
  std::vector<std::vector<std::string>> bodies(2);
  room_.fixture.on_loop([&] {
    for (std::size_t i = 0; i < 2; ++i) {
      network::Session& session = *room_.sessions[i];
      session.enable_outgoing_encryption();
      for (std::uint32_t n = 0; n < 24; ++n) {
        bodies[i].push_back(noise(40'000 + 7 * n, static_cast<std::uint32_t>(100 * i + n)));
        session.send_payload(network::encode_payload(0x50, bodies[i].back()));
      }
    }
    server().broadcast(network::Command(0x51, noise(3000, 9)), -1, false);
    states = server().export_sessions();
  });
  ASSERT_EQ(states.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const network::SessionState& state = states[i];
    EXPECT_TRUE(state.queued.empty());
    ASSERT_GT(state.unwritten.size(), 24u * 40'000u);
    EXPECT_EQ(clients_[i]->read_bytes(state.unwritten.size()), state.unwritten);
    crypto::CfbStream::Position after{};
    room_.fixture.on_loop([&] { after = room_.sessions[i]->crypto().encryptor().position(); });
    EXPECT_EQ(after.last_block, state.outgoing.last_block);
    EXPECT_EQ(after.partial_size, state.outgoing.partial_size);
  }
}

TEST(Handover, AStateWhoseFramesAreQueuedApartIsStillWrittenInOrderAfterTheRestOfTheWrite) {
  // As the build before wrote a session: the rest of its write framed, the
  // frames behind it as payloads. The server that adopts it writes both, in
  // order, once it runs.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  boost::asio::ip::tcp::socket accepted(io);
  acceptor.accept(accepted);
  network::SessionState state;
  state.descriptor = accepted.release();
  state.values.id = 5;
  state.values.address = "127.0.0.1";
  state.key = std::string(16, 'k');
  state.iv = std::string(16, 'i');
  state.outgoing.last_block.fill('i');
  state.inbound.last_block.fill('i');
  state.login_sent = true;
  std::string rest;
  network::append_frame(rest, network::encode_payload(0x50, "rest of the write"), nullptr);
  state.unwritten = rest.substr(3);
  state.queued = {{network::encode_payload(0x51, "queued"), false}, {network::encode_payload(0x52, "after"), false}};
  std::size_t failed = 0;
  ServerFixture fixture("", [&](network::Server& server) { server.adopt_sessions({state}, failed); });
  EXPECT_EQ(failed, 0u);
  std::string expected = rest.substr(3);
  network::append_frame(expected, network::encode_payload(0x51, "queued"), nullptr);
  network::append_frame(expected, network::encode_payload(0x52, "after"), nullptr);
  timeval timeout{2, 0};
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string got(expected.size(), '\0');
  boost::system::error_code error;
  boost::asio::read(peer, boost::asio::buffer(got), error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace network_test
