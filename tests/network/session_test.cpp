// Framing, reading, writing, metering and the disconnect notice of a session,
// through a real server and a raw client socket.

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "base/logger.hpp"
#include "crypto/cfb_stream.hpp"
#include "network/encoding.hpp"
#include "network/frame.hpp"
#include "tests/network/server_fixture.hpp"

namespace network_test {
namespace {

// Limits high enough that the receive gate never interferes.
const char* const no_gate = "\"receive_limit_1\": 100000000, \"receive_limit_2\": 200000000";

const std::string soft_bound_line =
    base::format_message("ERROR: Write queue over %d bytes for 127.0.0.1", network::soft_queued_write_bytes);
const std::string hard_bound_line =
    base::format_message("ERROR: Write queue over %d bytes for 127.0.0.1", network::max_queued_write_bytes);

// Bytes that LZ4 does not shrink, so that what is queued is what is sent.
std::string incompressible(std::size_t size, std::uint32_t seed) {
  std::string body(size, '\0');
  for (auto& c : body) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return body;
}

class SessionTest : public ::testing::Test {
protected:
  test_support::LogCapture log_;
  ServerFixture fixture_{no_gate};
};

TEST_F(SessionTest, OutgoingFramesByteForByte) {
  struct Case {
    const char* name;
    std::int32_t header;
    std::string body;
    std::string expected;  // empty: checked below as compressed
  };
  const Case cases[] = {
      {"empty body", 3, "", bytes({0x03, 0x7E})},
      {"plain body", 2, "AB", bytes({0x02, 0x41, 0x42, 0x7E})},
      {"header 126, stuffed", 126, "", bytes({0x7D, 0x5E, 0x7E})},
      {"99 bytes never compressed", 5, std::string(99, 'a'), "\x05" + std::string(99, 'a') + "\x7E"},
      {"only the low 8 bits travel", 0x103, "", bytes({0x03, 0x7E})},
  };
  fixture_.on_each([&](const network::Command& command) {
    auto session = command.sender().lock();
    if (!session) return;
    for (const auto& c : cases) session->send(network::Command(c.header, c.body));
    session->send(network::Command(6, std::string(100, 'a')));
  });
  Client client(fixture_.port());
  client.write(bytes({0x32, 0x7E}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.read_frame(), c.expected);
  }
  const auto compressed = client.read_frame();
  ASSERT_GE(compressed.size(), 4u);
  EXPECT_EQ(compressed.substr(0, 3), bytes({0xF0, 0x00, 0x65}));
  EXPECT_LT(compressed.size(), 100u);
  const auto decoded = network::decode_payload(network::unstuff(compressed.substr(0, compressed.size() - 1)), nullptr);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header, 6);
  EXPECT_EQ(decoded->body, std::string(100, 'a'));
}

TEST_F(SessionTest, FramesAreSplitAtTerminatorsWhateverTheReads) {
  Client client(fixture_.port());
  client.write(bytes({0x05, 0x41, 0x7E, 0x06, 0x7D, 0x5E, 0x7E}));  // two frames, one write
  client.write(bytes({0x07, 0x42}));                                // a frame in two writes
  ASSERT_EQ(fixture_.wait_seen(2).size(), 2u);
  client.write(bytes({0x43, 0x7E}));
  const auto seen = fixture_.wait_seen(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header, 5);
  EXPECT_EQ(seen[0].body, "A");
  EXPECT_EQ(seen[1].header, 6);
  EXPECT_EQ(seen[1].body, bytes({0x7E}));
  EXPECT_EQ(seen[2].header, 7);
  EXPECT_EQ(seen[2].body, "BC");
  EXPECT_TRUE(seen[2].has_sender);
  EXPECT_EQ(seen[2].address, "127.0.0.1");
}

TEST_F(SessionTest, EmptyFramesAreReportedAndSkipped) {
  Client client(fixture_.port());
  client.write(bytes({0x7E, 0x7E, 0x09, 0x7E}));
  const auto seen = fixture_.wait_seen(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header, 9);
  EXPECT_EQ(log_.count("ERROR: Too short data"), 2);
}

TEST_F(SessionTest, EmptyFrameFloodIsMeteredAndWritesAFewLinesASecond) {
  Client client(fixture_.port());
  client.write(std::string(10000, '\x7E') + bytes({0x09, 0x7E}));
  auto seen = fixture_.wait_seen(1);
  ASSERT_EQ(seen.size(), 1u);
  // Each empty frame counts as its terminator; the last frame as its one byte.
  EXPECT_EQ(seen[0].received_bytes, 10001);
  EXPECT_EQ(log_.count("ERROR: Too short data"), base::peer_lines_per_second);

  fixture_.advance(1);
  client.write(bytes({0x7E, 0x0A, 0x7E}));
  ASSERT_EQ(fixture_.wait_seen(2).size(), 2u);
  const std::string summary =
      "ERROR: Too short data (" + std::to_string(10000 - base::peer_lines_per_second) + " more)";
  EXPECT_EQ(log_.count(summary), 1);
  EXPECT_EQ(log_.count("ERROR: Too short data"), base::peer_lines_per_second + 1);
  int too_short_lines = 0;
  for (const auto& m : log_.messages()) too_short_lines += m.find("Too short data") != std::string::npos;
  EXPECT_EQ(too_short_lines, base::peer_lines_per_second + 2);
}

TEST_F(SessionTest, UndecodableFrameIsDroppedSilently) {
  Client client(fixture_.port());
  // A compressed frame shorter than its head, then LZ4 data that does not decompress.
  client.write(bytes({0xF0, 0x00, 0x7E, 0xF0, 0x00, 0x20, 0xFF, 0xFF, 0x7E, 0x08, 0x7E}));
  const auto seen = fixture_.wait_seen(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header, 8);
  for (const auto& m : log_.messages()) EXPECT_EQ(m.find("ERROR"), std::string::npos) << m;
}

TEST_F(SessionTest, EncryptedFrameIsReadBeforeTheSessionEncryptsItsOutput) {
  Client client(fixture_.port());
  client.write(bytes({0x05, 0x7E}));
  auto seen = fixture_.wait_seen(1);
  ASSERT_EQ(seen.size(), 1u);
  crypto::CfbStream encryptor(crypto::CfbStream::Direction::encrypt, seen[0].key, seen[0].iv);
  std::string frames;
  network::append_frame(frames, network::encode_payload(20, "{\"secret\":1}"), &encryptor);
  network::append_frame(frames, network::encode_payload(21, std::string(300, 'z')), &encryptor);
  network::append_frame(frames, network::encode_payload(22, "plain again"), nullptr);
  ASSERT_EQ(static_cast<unsigned char>(frames[0]), 0xF1);
  client.write(frames);
  seen = fixture_.wait_seen(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].header, 20);
  EXPECT_EQ(seen[1].body, "{\"secret\":1}");
  EXPECT_EQ(seen[2].header, 21);
  EXPECT_EQ(seen[2].body, std::string(300, 'z'));
  EXPECT_EQ(seen[3].header, 22);
  EXPECT_EQ(seen[3].body, "plain again");
}

TEST_F(SessionTest, OutgoingEncryptionOnceEnabled) {
  std::weak_ptr<network::Session> target;
  fixture_.on_each([&](const network::Command& command) {
    auto session = command.sender().lock();
    session->enable_outgoing_encryption();
    session->send(network::Command(30, "hello"));
  });
  Client client(fixture_.port());
  client.write(bytes({0x05, 0x7E}));
  const auto frame = client.read_frame();
  const auto seen = fixture_.wait_seen(1);
  ASSERT_FALSE(frame.empty());
  crypto::CfbStream decryptor(crypto::CfbStream::Direction::decrypt, seen[0].key, seen[0].iv);
  const auto decoded = network::decode_payload(network::unstuff(frame.substr(0, frame.size() - 1)), &decryptor);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header, 30);
  EXPECT_EQ(decoded->body, "hello");
}

TEST_F(SessionTest, MeteringThroughTheInjectedClock) {
  std::shared_ptr<network::Session> session;
  fixture_.on_each([&](const network::Command& command) {
    if (!session) session = command.sender().lock();
  });
  Client client(fixture_.port());
  client.write("\x05" + std::string(89, 'a') + "\x7E");  // a raw frame of 90 bytes
  auto seen = fixture_.wait_seen(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].received_bytes, 90);  // the terminator is not counted
  EXPECT_EQ(seen[0].receive_window_start, start_time_seconds);

  fixture_.advance(40);
  client.write("\x06" + std::string(10, 'b') + "\x7E");  // 11 bytes, 40 s after the window start
  seen = fixture_.wait_seen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].received_bytes, 50);
  EXPECT_EQ(seen[1].receive_window_start, fixture_.now() - 20);

  std::int64_t sent = -1;
  double rate = -1;
  fixture_.on_loop([&] {
    sent = session->sent_bytes();
    rate = session->receive_rate();
    session->reset_received_bytes();
  });
  EXPECT_EQ(sent, 2);  // Admitted, terminator included
  EXPECT_DOUBLE_EQ(rate, 50.0 / 20.0);
  fixture_.on_loop([&] {
    EXPECT_EQ(session->received_bytes(), 0);
    EXPECT_EQ(session->receive_window_start(), fixture_.now() - 20);
  });
  fixture_.on_loop([&] { session.reset(); });
}

TEST_F(SessionTest, OneNoticeAfterAReadErrorAndAWriteError) {
  std::shared_ptr<network::Session> session;
  fixture_.on_each([&](const network::Command& command) {
    if (auto s = command.sender().lock()) {
      session = s;
      s->set_id(7);
    }
  });
  {
    Client client(fixture_.port());
    client.write(bytes({0x05, 0x7E}));
    ASSERT_EQ(fixture_.wait_seen(1).size(), 1u);
    // Reset rather than a clean close, so that later writes fail at once.
    client.socket().set_option(boost::asio::socket_base::linger(true, 0));
  }
  auto seen = fixture_.wait_seen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].notice);
  EXPECT_EQ(seen[1].header, 1);
  EXPECT_EQ(seen[1].body, network::encode_u32(7));
  EXPECT_FALSE(seen[1].has_sender);

  fixture_.on_loop([&] {
    EXPECT_FALSE(session->online());
    for (int i = 0; i < 3; ++i) session->send(network::Command(3, "x"));
  });
  for (int i = 0; i < 5; ++i) fixture_.on_loop([] {});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fixture_.notices(), 1);
  fixture_.on_loop([&] { session.reset(); });
}

TEST_F(SessionTest, ManySendsInOneHandlerCallArriveInOrder) {
  constexpr std::uint32_t frame_count = 2000;
  fixture_.on_each([&](const network::Command& command) {
    auto session = command.sender().lock();
    for (std::uint32_t i = 0; i < frame_count; ++i) session->send(network::Command(40, network::encode_u32(i)));
  });
  Client client(fixture_.port());
  client.write(bytes({0x05, 0x7E}));
  for (std::uint32_t i = 0; i < frame_count; ++i) {
    std::string expected = "\x28";
    std::string out;
    network::append_frame(out, expected + network::encode_u32(i), nullptr);
    ASSERT_EQ(client.read_frame(), out) << i;
  }
}

TEST_F(SessionTest, FramesQueuedOverManyPassesArriveInOrderAndAreMeteredAsWritten) {
  // Clear frames, then encrypted ones, queued over many passes of the loop:
  // a busy session gathers them into fewer writes and encrypts each write's
  // frames in one go. The peer must read every frame, in order, on one
  // stream; and what the session metered must be exactly what it wrote,
  // stuffing of the ciphertext included.
  constexpr int clear_frames = 3;
  constexpr int passes = 40;
  constexpr int frames_per_pass = 25;
  std::shared_ptr<network::Session> session;
  auto payload_of = [](int n) { return "frame " + std::to_string(n) + std::string(static_cast<std::size_t>(n % 37), '~'); };
  fixture_.on_each([&](const network::Command& command) {
    session = command.sender().lock();
    for (int n = 0; n < clear_frames; ++n) session->send(network::Command(50, payload_of(n)));
    session->enable_outgoing_encryption();
    auto next_pass = std::make_shared<std::function<void(int)>>();
    *next_pass = [&, next_pass](int pass) {
      for (int i = 0; i < frames_per_pass; ++i) {
        const int n = clear_frames + pass * frames_per_pass + i;
        session->send(network::Command(51, payload_of(n)));
      }
      if (pass + 1 < passes) {
        boost::asio::post(fixture_.server().io_context(), [next_pass, pass] { (*next_pass)(pass + 1); });
      } else {
        *next_pass = nullptr;
      }
    };
    (*next_pass)(0);
  });
  Client client(fixture_.port());
  client.write(bytes({0x05, 0x7E}));
  const auto seen = fixture_.wait_seen(1);
  ASSERT_EQ(seen.size(), 1u);
  crypto::CfbStream decryptor(crypto::CfbStream::Direction::decrypt, seen[0].key, seen[0].iv);
  std::int64_t read_bytes = 2;  // Admitted
  const int total = clear_frames + passes * frames_per_pass;
  for (int n = 0; n < total; ++n) {
    const auto frame = client.read_frame();
    ASSERT_FALSE(frame.empty()) << "frame " << n;
    read_bytes += static_cast<std::int64_t>(frame.size());
    EXPECT_EQ(static_cast<unsigned char>(frame[0]) == 0xF1, n >= clear_frames) << "frame " << n;
    const auto decoded = network::decode_payload(network::unstuff(frame.substr(0, frame.size() - 1)), &decryptor);
    ASSERT_TRUE(decoded) << "frame " << n;
    EXPECT_EQ(decoded->header, n < clear_frames ? 50 : 51);
    ASSERT_EQ(decoded->body, payload_of(n));
  }
  std::int64_t metered = 0;
  fixture_.on_loop([&] {
    metered = session->sent_bytes();
    session.reset();
  });
  EXPECT_EQ(metered, read_bytes);
}

TEST(SessionAnswers, AnAnswerLeavesAtOnceHoweverRecentlyTheSessionWrote) {
  // The write interval never passes and the clock stands still, so a frame
  // that waited for the scheduler's tick would never come. The session wrote
  // Admitted just before; the answer to its peer's command must not wait,
  // nor must what was queued for the session before it.
  struct Case {
    const char* name;
    bool held;
    bool news_waiting;
  };
  const Case cases[] = {
      {"queued while its command is handled", false, false},
      {"queued when a hold ends", true, false},
      {"behind news that waits for the tick", false, true},
      {"when a hold ends, behind news that waits for the tick", true, true},
  };
  const std::string news = "\x33" "news" "\x7E";
  const std::string answer = "\x32" "answer" "\x7E";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture fixture(no_gate, [](network::Server& server) { server.set_write_interval(std::chrono::hours(1)); });
    fixture.on_each([&](const network::Command& command) {
      auto session = command.sender().lock();
      if (!c.held) {
        session->send(network::Command(50, "answer"));
        return;
      }
      session->hold_for_answer();
      boost::asio::post(fixture.server().io_context(),
                        [session] { session->release_with_answer(network::Command(50, "answer")); });
    });
    Client client(fixture.port());
    if (c.news_waiting) fixture.on_loop([&] { fixture.server().broadcast(network::Command(51, "news"), -1, false); });
    client.write(bytes({0x05, 0x7E}));
    if (c.news_waiting) {
      EXPECT_EQ(client.read_frame(), news);
    }
    EXPECT_EQ(client.read_frame(), answer);
  }
}

TEST_F(SessionTest, UnterminatedFloodDisconnectsThatPeerOnly) {
  Client flooder(fixture_.port());
  Client other(fixture_.port());
  // Just under the bound and then its terminator is still a frame.
  flooder.write("\x05" + std::string(network::max_unterminated_frame_bytes - 2, 'a') + "\x7E");
  ASSERT_EQ(fixture_.wait_seen(1).size(), 1u);
  boost::system::error_code ignored;
  boost::asio::write(flooder.socket(), boost::asio::buffer(std::string(network::max_unterminated_frame_bytes + 100, 'a')),
                     ignored);
  EXPECT_TRUE(flooder.closed_by_peer());
  const auto seen = fixture_.wait_seen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].notice);
  EXPECT_EQ(log_.count("ERROR: Frame longer than 65536 bytes from 127.0.0.1"), 1);

  other.write(bytes({0x09, 0x7E}));
  const auto later = fixture_.wait_seen(3);
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[2].header, 9);
}

TEST_F(SessionTest, PeerThatNeverReadsIsDisconnectedOthersServed) {
  // Incompressible bodies, so that the bytes queued are what is sent.
  std::string body(60000, '\0');
  std::uint32_t state = 12345;
  for (auto& c : body) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  fixture_.on_each([&](const network::Command& command) {
    if (command.header() != 0x11) return;
    if (auto session = command.sender().lock()) {
      for (int i = 0; i < 4; ++i) session->send(network::Command(0x12, body));
    }
  });
  Client sleeper(fixture_.port());
  Client other(fixture_.port());
  bool notice = false;
  for (int i = 0; i < 400 && !notice; ++i) {
    boost::system::error_code error;
    boost::asio::write(sleeper.socket(), boost::asio::buffer(bytes({0x11, 0x7E})), error);
    if (error) break;
    fixture_.wait_seen(static_cast<std::size_t>(i + 1), 1000ms);
    notice = fixture_.notices() > 0;
  }
  // The clock stands still: it is the hard bound that cuts it off.
  ASSERT_TRUE(log_.wait_for(hard_bound_line));
  EXPECT_EQ(log_.count(hard_bound_line), 1);
  for (int i = 0; i < 100 && fixture_.notices() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fixture_.notices(), 1);

  other.write(bytes({0x09, 0x7E}));
  EXPECT_TRUE(fixture_.wait_header(9));
}

TEST_F(SessionTest, AReaderBehindForAMomentIsServedOneThatStaysBehindIsCutOff) {
  // 60 incompressible frames of 60000 bytes at once: past the soft bound,
  // under the hard one, and more than the sockets' buffers hold.
  constexpr int burst_frames = 60;
  const std::string body = incompressible(60000, 777);
  fixture_.on_each([&](const network::Command& command) {
    const auto session = command.sender().lock();
    if (command.header() == 0x11) {
      for (int i = 0; i < burst_frames; ++i) session->send(network::Command(0x12, body));
    }
    if (command.header() == 0x13) session->send(network::Command(0x14, "small"));
  });
  Client reader(fixture_.port());
  Client sleeper(fixture_.port());
  // A small fixed receive buffer, so that the kernel does not take in what
  // the sleeper never reads.
  sleeper.socket().set_option(boost::asio::socket_base::receive_buffer_size(4096));
  reader.write(bytes({0x11, 0x7E}));
  EXPECT_EQ(reader.count_frames(burst_frames), burst_frames);
  sleeper.write(bytes({0x11, 0x7E}));
  ASSERT_TRUE(fixture_.wait_header(0x11));
  for (int i = 0; i < 20; ++i) fixture_.on_loop([] {});
  EXPECT_EQ(fixture_.notices(), 0);
  EXPECT_EQ(log_.count(soft_bound_line), 0);

  // Both still behind or caught up a moment before the soft bound's seconds are over.
  fixture_.advance(network::soft_queued_write_seconds - 1);
  reader.write(bytes({0x13, 0x7E}));
  EXPECT_EQ(reader.count_frames(1), 1);
  sleeper.write(bytes({0x13, 0x7E}));
  ASSERT_TRUE(fixture_.wait_seen(4).size() >= 4);
  EXPECT_EQ(fixture_.notices(), 0);

  // Past the soft bound for its seconds, the one that does not read is cut
  // off, though nothing more is queued for it; the reader, whose queue
  // emptied, is served.
  fixture_.advance(1);
  ASSERT_TRUE(log_.wait_for(soft_bound_line));
  for (int i = 0; i < 100 && fixture_.notices() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fixture_.notices(), 1);
  reader.write(bytes({0x13, 0x7E}));
  EXPECT_EQ(reader.count_frames(1), 1);
  EXPECT_EQ(log_.count(soft_bound_line), 1);
}

TEST_F(SessionTest, ABurstOfChatCutsOffOnlyThePeerThatNeverReads) {
  // One sender's 4000 messages of 3 KB, relayed to everybody (the sender
  // too) as fast as it sends them: the readers fall behind for a moment, and
  // only the peer that reads nothing is cut off.
  constexpr int messages = 4000;
  const std::string body = incompressible(3000, 4242);
  fixture_.on_each([&](const network::Command& command) {
    if (command.header() == 0x20) fixture_.server().broadcast(network::Command(0x21, command.body()), -1, false);
  });
  Client sender(fixture_.port());
  Client reader(fixture_.port());
  Client sleeper(fixture_.port());
  sleeper.socket().set_option(boost::asio::socket_base::receive_buffer_size(4096));
  std::string frame;
  network::append_frame(frame, network::encode_payload(0x20, body), nullptr);
  int sender_got = 0;
  int reader_got = 0;
  std::thread sender_reads([&] { sender_got = sender.count_frames(messages); });
  std::thread reader_reads([&] { reader_got = reader.count_frames(messages); });
  std::string burst;
  for (int i = 0; i < messages; ++i) burst += frame;
  sender.write_until_cut_off(burst);
  sender_reads.join();
  reader_reads.join();
  EXPECT_EQ(sender_got, messages);
  EXPECT_EQ(reader_got, messages);
  ASSERT_TRUE(log_.wait_for(hard_bound_line));
  EXPECT_EQ(log_.count(hard_bound_line), 1);
  for (int i = 0; i < 100 && fixture_.notices() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fixture_.notices(), 1);
}

TEST_F(SessionTest, AnswerOfTheServersStateIsNotCutByTheQueueBoundOnce) {
  // Incompressible, so that the bytes queued are what is sent: 200 frames of
  // 60000 bytes, more than the queue bound and than the sockets' buffers hold.
  std::string body(60000, '\0');
  std::uint32_t state = 54321;
  for (auto& c : body) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  const std::vector<network::Command> answer(200, network::Command(0x12, body));
  static_assert(200 * 60000 > network::max_queued_write_bytes, "the answer is over the hard bound");
  fixture_.on_each([&](const network::Command& command) {
    const auto session = command.sender().lock();
    if (command.header() == 0x11) session->send_state_answer(answer);
    if (command.header() == 0x13) session->send(network::Command(0x14, "small"));
  });
  Client sleeper(fixture_.port());
  sleeper.write(bytes({0x11, 0x7E}));
  ASSERT_TRUE(fixture_.wait_header(0x11));
  // While it drains, ordinary frames are queued as before.
  sleeper.write(bytes({0x13, 0x7E}));
  ASSERT_TRUE(fixture_.wait_header(0x13));
  EXPECT_EQ(log_.count(hard_bound_line), 0);
  EXPECT_EQ(fixture_.notices(), 0);

  // A second answer asked for before the first was read counts in full.
  sleeper.write(bytes({0x11, 0x7E}));
  ASSERT_TRUE(log_.wait_for(hard_bound_line));
  for (int i = 0; i < 100 && fixture_.notices() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fixture_.notices(), 1);
}

TEST_F(SessionTest, HeaderOneFromAPeerNeverReachesTheHandler) {
  Client client(fixture_.port());
  client.write(bytes({0x01, 0x7E, 0x01, 0x00, 0x00, 0x00, 0x05, 0x7E, 0x05, 0x7E}));
  const auto seen = fixture_.wait_seen(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header, 5);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fixture_.seen().size(), 1u);
}

class TestSession : public network::Session {
public:
  using network::Session::Session;
  void start() override {}
};

TEST(CommandSender, LocksToNothingOnceTheSessionIsDestroyed) {
  boost::asio::io_context io;
  auto session = std::make_shared<TestSession>(io);
  const network::Command command(5, "body", session);
  EXPECT_EQ(command.sender().lock(), session);
  session.reset();
  EXPECT_FALSE(command.sender().lock());
  EXPECT_EQ(command.header(), 5);
  EXPECT_EQ(command.body(), "body");
}

TEST(SessionClose, RaisesNothingTwiceAndSendNowReportsOnStandardOutput) {
  boost::asio::io_context io;
  auto session = std::make_shared<TestSession>(io);
  EXPECT_NO_THROW(session->close());
  testing::internal::CaptureStdout();
  session->send_now(network::Command(3, ""));
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("write: ", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
}  // namespace network_test
