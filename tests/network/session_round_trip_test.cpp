// A session handed over at an upgrade comes back as it went: what a session
// restored from an export exports again is that export, field for field,
// for a session with traffic both ways, a frame half read and output that
// its peer has not taken.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "crypto/cfb_stream.hpp"
#include "network/command.hpp"
#include "network/encoding.hpp"
#include "network/frame.hpp"
#include "network/session.hpp"
#include "network/session_state.hpp"
#include "network/session_values.hpp"

namespace network_test {
namespace {

using namespace std::chrono_literals;

// A session of the test's own: served from an address it is given, on a
// clock that stands still unless the test moves it.
class RoundTripSession : public network::Session {
public:
  RoundTripSession(boost::asio::io_context& io_context, network::SessionServices services)
      : network::Session(io_context, std::move(services)) {}
  void start() override {}
  void serve(std::string address) { begin_serving(std::move(address)); }
};

// What a session needs of a room, for one on its own: a handler that keeps
// what it is handed, and a clock the test holds.
struct SessionRoom {
  network::SessionServices services() {
    network::SessionServices services;
    services.handler = std::make_shared<network::Handler>([this](network::Command command) {
      commands.push_back(command.header());
    });
    services.clock = [this] { return std::chrono::seconds(now_seconds); };
    return services;
  }

  std::int64_t now_seconds = 100'000;
  std::vector<std::uint8_t> commands;
};

// The indexes of the fields that hold the same in both tuples.
template <typename Tuple, std::size_t... I>
std::vector<std::size_t> same_fields(const Tuple& a, const Tuple& b, std::index_sequence<I...>) {
  std::vector<std::size_t> same;
  ((std::get<I>(a) == std::get<I>(b) ? same.push_back(I) : void()), ...);
  return same;
}

class SessionRoundTripTest : public ::testing::Test {
protected:
  void SetUp() override {
    boost::asio::ip::tcp::acceptor acceptor(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    // Small buffers both ways, so that a peer that does not read leaves a
    // write in flight with little queued.
    peer_.open(boost::asio::ip::tcp::v4());
    peer_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    peer_.connect(acceptor.local_endpoint());
    session_ = std::make_shared<RoundTripSession>(io_, room_.services());
    acceptor.accept(session_->socket());
    session_->socket().set_option(boost::asio::socket_base::send_buffer_size(4096));
    session_->serve("127.0.0.1");
  }

  // Runs the loop until `done` holds, for a bounded time.
  template <typename Done>
  bool run_until(Done done) {
    for (int i = 0; i < 400 && !done(); ++i) {
      io_.poll();
      io_.restart();
      if (!done()) std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  // The session as a room leaves it after a handshake and some play: both
  // streams used, a frame of the peer half read, a write in flight that the
  // peer has not taken and frames queued behind it.
  void play() {
    session_->set_id(7);
    session_->set_udp_port(40123);
    session_->count_account_created();
    const std::string key = session_->crypto().key();
    crypto::CfbStream peer_encryptor(crypto::CfbStream::Direction::encrypt, key, session_->crypto().iv());
    std::string sent;
    network::append_frame(sent, network::encode_payload(0x15, "an encrypted command"), &peer_encryptor);
    sent += std::string("\x16half a frame", 13);
    boost::asio::write(peer_, boost::asio::buffer(sent));
    session_->read_next();
    ASSERT_TRUE(run_until([&] { return room_.commands.size() == 1 && session_->total_received_bytes() == sent.size(); }))
        << room_.commands.size() << " commands, " << session_->total_received_bytes() << " bytes";
    session_->enable_outgoing_encryption();
    // Bytes that do not compress, so that the frames are as long as their bodies.
    std::uint32_t seed = 1;
    for (int i = 0; i < 40; ++i) {
      std::string body(10'000, '\0');
      for (auto& c : body) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
      }
      session_->send(network::Command(0x30, body));
    }
    // A few passes of the loop: the socket takes what it can, the rest stays in flight.
    for (int pass = 0; pass < 20; ++pass) {
      io_.poll();
      io_.restart();
    }
    room_.now_seconds += 3;
    session_->send(network::Command(0x31, "queued behind the write"));
    session_->send(network::Command(0x32, "and another"));
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket peer_{io_};
  SessionRoom room_;
  std::shared_ptr<RoundTripSession> session_;
};

TEST_F(SessionRoundTripTest, ARestoredSessionExportsWhatItWasRestoredFrom) {
  ASSERT_NO_FATAL_FAILURE(play());
  const std::int64_t now_ms = 5'000'000;
  network::SessionState exported;
  ASSERT_TRUE(session_->export_state(exported, now_ms));
  ASSERT_FALSE(exported.unterminated.empty()) << "a frame half read";
  ASSERT_FALSE(exported.unwritten.empty()) << "output the peer has not taken";
  EXPECT_GT(exported.received_bytes, 0);
  EXPECT_GT(exported.sent_bytes, 0);
  EXPECT_NE(exported.inbound.last_block, exported.outgoing.last_block);
  // Every plain value stands away from its default, so that one a restore
  // drops shows.
  const network::SessionValues unset;
  EXPECT_EQ(same_fields(exported.values.fields(), unset.fields(),
                        std::make_index_sequence<std::tuple_size_v<decltype(unset.fields())>>()),
            std::vector<std::size_t>{});

  // The next image takes the descriptor over; here a copy of it, as the
  // first session still holds its own.
  network::SessionState handed = exported;
  handed.descriptor = ::dup(exported.descriptor);
  ASSERT_GE(handed.descriptor, 0);
  SessionRoom next_room;
  next_room.now_seconds = room_.now_seconds;
  auto restored = std::make_shared<RoundTripSession>(io_, next_room.services());
  restored->restore_state(handed, now_ms);
  restored->resume_restored();
  network::SessionState again;
  ASSERT_TRUE(restored->export_state(again, now_ms));
  EXPECT_EQ(again, handed);
  EXPECT_EQ(again.values, exported.values);
}

}  // namespace
}  // namespace network_test
