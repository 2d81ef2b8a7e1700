// The hand-over between a sender and a standby over real TLS connections on
// 127.0.0.1 and ::1, ports chosen by the kernel at run time: what is handed
// over, what is refused and why, who owns the room after each failure, and
// the timeouts of each step (set small).
#include "move/handover_channel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "move/handover_sender.hpp"
#include "move/handover_standby.hpp"
#include "tests/move/handover_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/net.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using handover_test::RecordingRoom;
using handover_test::run_until;
using handover_test::SendRecord;
using move::HandoverCredentials;
using move::HandoverSender;
using move::HandoverStandby;
using move::HandoverTls;
using Outcome = HandoverSender::Outcome;

move::HandoverTimeouts quick_timeouts() {
  move::HandoverTimeouts timeouts;
  timeouts.connect = 5s;
  timeouts.handshake = 5s;
  timeouts.message = 5s;
  timeouts.state = 10s;
  timeouts.confirmation = 5s;
  timeouts.go = 5s;
  return timeouts;
}

HandoverSender::Offer offer(std::vector<std::uint32_t> formats = {1}) {
  HandoverSender::Offer o;
  o.build_version = "0.2.0+test";
  o.formats = std::move(formats);
  o.room_name = "Lobby";
  return o;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool any_contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& line : lines) {
    if (contains(line, part)) return true;
  }
  return false;
}

// One test's world: a loop, a temporary directory, and the two ends' set-ups.
class HandoverTest : public ::testing::TestWithParam<const char*> {
protected:
  void SetUp() override {
    address_ = boost::asio::ip::make_address(GetParam());
    boost::system::error_code error;
    tcp::acceptor probe(io_);
    probe.open(tcp::endpoint(address_, 0).protocol(), error);
    if (!error) probe.bind(tcp::endpoint(address_, 0), error);
    if (error) GTEST_SKIP() << "no " << GetParam() << " here: " << error.message();
    use_psk(handover_test::key_a, handover_test::key_a);
  }

  void use_psk(const std::string& sender_key, const std::string& standby_key,
               const std::string& sender_identity = "room-move") {
    sender_tls_ = std::make_shared<HandoverTls>(
        HandoverTls::Role::sender,
        handover_test::psk_credentials(dir_.path(), "sender.psk", sender_identity, sender_key));
    standby_tls_ = std::make_shared<HandoverTls>(
        HandoverTls::Role::standby,
        handover_test::psk_credentials(dir_.path(), "standby.psk", "room-move", standby_key));
  }

  std::shared_ptr<HandoverStandby> listen(RecordingRoom& room, move::HandoverTimeouts timeouts = quick_timeouts()) {
    return HandoverStandby::listen(io_, standby_tls_, tcp::endpoint(address_, 0), timeouts, room.hooks());
  }

  std::shared_ptr<HandoverSender> send(const tcp::endpoint& to, SendRecord& record,
                                       std::vector<std::uint32_t> formats = {1},
                                       move::HandoverTimeouts timeouts = quick_timeouts()) {
    return HandoverSender::start(io_, sender_tls_, to, offer(std::move(formats)), timeouts, record.hooks());
  }

  bool finish(SendRecord& record) {
    return run_until(io_, [&] { return record.result.has_value(); });
  }

  // A channel of our own, connected and through its handshake with `tls`:
  // a peer that writes whatever bytes a test wants.
  std::shared_ptr<move::HandoverChannel> raw_channel(const tcp::endpoint& to, std::shared_ptr<HandoverTls> tls) {
    auto channel = std::make_shared<move::HandoverChannel>(tcp::socket(io_), std::move(tls));
    std::optional<std::string> connected;
    channel->async_connect(to, 5s, [&](const std::string& error) { connected = error; });
    EXPECT_TRUE(run_until(io_, [&] { return connected.has_value(); }));
    EXPECT_EQ(connected.value_or("?"), "");
    std::optional<std::string> shaken;
    channel->async_handshake(5s, [&](const std::string& error) { shaken = error; });
    EXPECT_TRUE(run_until(io_, [&] { return shaken.has_value(); }));
    EXPECT_EQ(shaken.value_or("?"), "");
    return channel;
  }

  void write(const std::shared_ptr<move::HandoverChannel>& channel, const std::string& bytes) {
    std::optional<std::string> written;
    channel->async_write(bytes, 5s, [&](const std::string& error) { written = error; });
    ASSERT_TRUE(run_until(io_, [&] { return written.has_value(); }));
    ASSERT_EQ(*written, "");
  }

  // The next message on `channel`, or the read's error text.
  std::pair<std::optional<move::HandoverMessage>, std::string> read(
      const std::shared_ptr<move::HandoverChannel>& channel, std::chrono::milliseconds timeout = 5s) {
    bool done = false;
    std::pair<std::optional<move::HandoverMessage>, std::string> result;
    channel->async_read("the reply", timeout,
                        [&](std::optional<move::HandoverMessage> message, const std::string& error) {
                          result = {std::move(message), error};
                          done = true;
                        });
    EXPECT_TRUE(run_until(
        io_, [&] { return done; }, timeout + 5s));
    return result;
  }

  // A move of our own that gets as far as the standby's "serving": the
  // channel, for a test to stop there.
  std::shared_ptr<move::HandoverChannel> raw_move_to_serving(const tcp::endpoint& to) {
    auto channel = raw_channel(to, sender_tls_);
    move::Hello hello;
    hello.formats = {1};
    write(channel, move::encode_message(hello));
    auto answer = read(channel);
    EXPECT_TRUE(answer.first && std::holds_alternative<move::Accept>(*answer.first)) << answer.second;
    if (!answer.first || !std::holds_alternative<move::Accept>(*answer.first)) return channel;
    move::State state;
    state.nonce = std::get<move::Accept>(*answer.first).nonce;
    state.format = 1;
    write(channel, move::encode_message(state));
    auto serving = read(channel);
    EXPECT_TRUE(serving.first && std::holds_alternative<move::Serving>(*serving.first)) << serving.second;
    return channel;
  }

  boost::asio::io_context io_;
  boost::asio::ip::address address_;
  test_support::TempDir dir_;
  std::shared_ptr<HandoverTls> sender_tls_;
  std::shared_ptr<HandoverTls> standby_tls_;
};

INSTANTIATE_TEST_SUITE_P(Addresses, HandoverTest, ::testing::Values("127.0.0.1", "::1"));

// Whatever was restored and served matches the state the sender wrote.
void expect_handed_over(const SendRecord& record, const RecordingRoom& room, const HandoverStandby& standby,
                        std::uint32_t format) {
  ASSERT_TRUE(record.result.has_value());
  EXPECT_EQ(record.result->outcome, Outcome::handed_over) << record.result->reason;
  EXPECT_FALSE(record.result->sender_owns());
  EXPECT_EQ(record.paused_with, std::vector<std::uint32_t>{format});
  ASSERT_EQ(room.restored.size(), 1u);
  EXPECT_EQ(room.restored[0].state, record.state);
  EXPECT_EQ(room.restored[0].format, format);
  EXPECT_EQ(room.restored[0].room_name, "Lobby");
  EXPECT_EQ(room.restored[0].build_version, "0.2.0+test");
  EXPECT_EQ(room.served, 1);
  EXPECT_TRUE(room.discarded.empty());
  EXPECT_EQ(standby.holding(), HandoverStandby::Holding::room);
}

TEST_P(HandoverTest, ARoomMovesWithAPreSharedKeyOfEitherHash) {
  for (const auto& key : {handover_test::key_a, handover_test::key_384}) {
    SCOPED_TRACE(key.size() * 4);
    use_psk(key, key);
    RecordingRoom room;
    room.formats = {1, 2};
    auto standby = listen(room);
    SendRecord record;
    // Several MiB, so the state spans many TLS records and reads.
    record.state = std::string(5 * 1024 * 1024, 's') + "end";
    send(standby->local_endpoint(), record, {1, 2, 3});
    ASSERT_TRUE(finish(record));
    ASSERT_TRUE(run_until(io_, [&] { return room.served == 1; }));
    // The newest format both ends know.
    expect_handed_over(record, room, *standby, 2);
    standby->stop();
  }
}

TEST_P(HandoverTest, ARoomMovesWithCertificatesCheckedBothWays) {
  handover_test::Certificates certificates(dir_.path());
  if (!certificates.available()) GTEST_SKIP() << "no openssl command to make the certificates";
  certificates.make_ca("ca");
  certificates.make_host("sender", "sender.move.test", "ca");
  certificates.make_host("standby", "standby.move.test", "ca");
  sender_tls_ = std::make_shared<HandoverTls>(HandoverTls::Role::sender,
                                              certificates.credentials("sender", "ca", "standby.move.test"));
  standby_tls_ = std::make_shared<HandoverTls>(HandoverTls::Role::standby,
                                               certificates.credentials("standby", "ca", "sender.move.test"));
  RecordingRoom room;
  auto standby = listen(room);
  SendRecord record;
  send(standby->local_endpoint(), record);
  ASSERT_TRUE(finish(record));
  ASSERT_TRUE(run_until(io_, [&] { return room.served == 1; }));
  expect_handed_over(record, room, *standby, 1);
}

// A peer that can't prove itself is refused on both ends with a reason, and
// nothing pauses or is handed over.
TEST_P(HandoverTest, APeerWithoutTheRightKeyOrCertificateIsRefusedOnBothEnds) {
  handover_test::Certificates certificates(dir_.path());
  const bool have_openssl = certificates.available();
  if (have_openssl) {
    certificates.make_ca("ca");
    certificates.make_ca("other");
    certificates.make_host("sender", "sender.move.test", "ca");
    certificates.make_host("standby", "standby.move.test", "ca");
    certificates.make_host("stranger", "sender.move.test", "other");
  }
  // Each end as host certificate, CA file and the name it expects of the peer.
  using End = std::array<const char*, 3>;
  struct Case {
    const char* name;
    std::function<void()> set_up;
    bool needs_certificates;
    std::string standby_reason;  // in the standby's log line
  };
  const auto with = [&](End sender, End standby) {
    return [&certificates, this, sender, standby] {
      sender_tls_ = std::make_shared<HandoverTls>(HandoverTls::Role::sender,
                                                  certificates.credentials(sender[0], sender[1], sender[2]));
      standby_tls_ = std::make_shared<HandoverTls>(HandoverTls::Role::standby,
                                                   certificates.credentials(standby[0], standby[1], standby[2]));
    };
  };
  const End good_sender = {"sender", "ca", "standby.move.test"};
  const End good_standby = {"standby", "ca", "sender.move.test"};
  const std::vector<Case> cases = {
      {"another key", [&] { use_psk(handover_test::key_b, handover_test::key_a); }, false,
       "TLS handshake: binder does not verify"},
      {"another identity", [&] { use_psk(handover_test::key_a, handover_test::key_a, "somebody"); }, false,
       "(the sender's key identity is not this standby's)"},
      {"a key of another hash", [&] { use_psk(handover_test::key_384, handover_test::key_a); }, false,
       "TLS handshake: no shared cipher"},
      {"a sender from an unknown CA", with({"stranger", "ca", "standby.move.test"}, good_standby), true,
       "TLS handshake: certificate verify failed (unable to get local issuer certificate)"},
      {"a standby from an unknown CA", with({"sender", "other", "standby.move.test"}, good_standby), true,
       "TLS handshake: tlsv1 alert unknown ca"},
      {"a standby of another name", with({"sender", "ca", "elsewhere.move.test"}, good_standby), true,
       "TLS handshake: sslv3 alert bad certificate"},
      {"a sender of another name", with(good_sender, {"standby", "ca", "elsewhere.move.test"}), true,
       "TLS handshake: certificate verify failed (hostname mismatch)"},
      {"a key against certificates",
       [&] {
         with(good_sender, good_standby)();
         sender_tls_ = std::make_shared<HandoverTls>(
             HandoverTls::Role::sender,
             handover_test::psk_credentials(dir_.path(), "sender.psk", "room-move", handover_test::key_a));
       },
       true, "TLS handshake: tlsv1 alert unknown ca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_certificates && !have_openssl) continue;
    c.set_up();
    test_support::LogCapture log;
    RecordingRoom room;
    auto standby = listen(room);
    SendRecord record;
    send(standby->local_endpoint(), record);
    ASSERT_TRUE(finish(record));
    EXPECT_EQ(record.result->outcome, Outcome::refused);
    EXPECT_TRUE(record.result->sender_owns());
    // The sender's handshake ends before the standby checks its certificate
    // (TLS 1.3): the standby's alert then ends the wait for the answer.
    EXPECT_TRUE(contains(record.result->reason, "TLS handshake: ") ||
                contains(record.result->reason, "the answer: TLS: "))
        << record.result->reason;
    ASSERT_TRUE(run_until(io_, [&] { return any_contains(log.messages(), "refused a connection from"); }));
    const auto lines = log.messages();
    EXPECT_TRUE(any_contains(lines, c.standby_reason)) << ::testing::PrintToString(lines);
    EXPECT_TRUE(record.paused_with.empty());
    EXPECT_TRUE(room.restored.empty());
    EXPECT_EQ(standby->holding(), HandoverStandby::Holding::nothing);
    standby->stop();
  }
}

TEST_P(HandoverTest, AStandbyThatCantReadTheFormatRefusesBeforeAnythingPauses) {
  test_support::LogCapture log;
  RecordingRoom room;
  room.formats = {3};
  auto standby = listen(room);
  SendRecord record;
  send(standby->local_endpoint(), record, {1, 2});
  ASSERT_TRUE(finish(record));
  EXPECT_EQ(record.result->outcome, Outcome::refused);
  EXPECT_EQ(record.result->reason, "the standby refused: this standby reads state formats 3, the room writes 1, 2");
  EXPECT_TRUE(record.paused_with.empty());
  EXPECT_TRUE(room.restored.empty());
  EXPECT_EQ(standby->holding(), HandoverStandby::Holding::nothing);
  EXPECT_TRUE(any_contains(log.messages(), "refused a room from"));
}

// A standby takes one room: a second sender, during the first move or after
// it, is refused with the reason, and the first move goes on unchanged.
TEST_P(HandoverTest, AStandbyTakesOneRoomAndRefusesASecondSender) {
  RecordingRoom room;
  room.hold_restore = true;
  auto standby = listen(room);
  SendRecord first;
  send(standby->local_endpoint(), first);
  ASSERT_TRUE(run_until(io_, [&] { return room.pending != nullptr; }));
  EXPECT_EQ(standby->holding(), HandoverStandby::Holding::receiving);

  SendRecord during;
  send(standby->local_endpoint(), during);
  ASSERT_TRUE(finish(during));
  EXPECT_EQ(during.result->outcome, Outcome::refused);
  EXPECT_TRUE(contains(during.result->reason, "this standby is already receiving a room from "))
      << during.result->reason;
  EXPECT_TRUE(during.paused_with.empty());
  EXPECT_FALSE(first.result.has_value());

  room.finish_restore();
  ASSERT_TRUE(finish(first));
  ASSERT_TRUE(run_until(io_, [&] { return room.served == 1; }));
  expect_handed_over(first, room, *standby, 1);

  SendRecord after;
  send(standby->local_endpoint(), after);
  ASSERT_TRUE(finish(after));
  EXPECT_EQ(after.result->outcome, Outcome::refused);
  EXPECT_EQ(after.result->reason, "the standby refused: this standby already has a room");
  EXPECT_TRUE(after.paused_with.empty());
  EXPECT_EQ(room.restored.size(), 1u);
  EXPECT_EQ(room.served, 1);
  EXPECT_TRUE(room.discarded.empty());
  EXPECT_EQ(standby->holding(), HandoverStandby::Holding::room);
}

// A failed restore, or a sender that can't write its state, leaves the room
// with the sender; the standby drops what it built and can take a room later.
TEST_P(HandoverTest, AFailedRestoreOrStateGivesTheRoomBackAndTheStandbyStaysFree) {
  RecordingRoom room;
  room.restore_failure = "the accounts did not decode";
  auto standby = listen(room);
  SendRecord record;
  send(standby->local_endpoint(), record);
  ASSERT_TRUE(finish(record));
  EXPECT_EQ(record.result->outcome, Outcome::taken_back);
  EXPECT_TRUE(record.result->sender_owns());
  EXPECT_EQ(record.result->reason, "the standby failed: the room could not be restored: the accounts did not decode");
  EXPECT_EQ(room.discarded.size(), 1u);
  EXPECT_EQ(room.served, 0);
  EXPECT_EQ(standby->holding(), HandoverStandby::Holding::nothing);

  // The sender could not write its state: it tells the standby and keeps the room.
  SendRecord unwritten;
  auto hooks = unwritten.hooks();
  hooks.pause_and_write_state = [&](std::uint32_t format) -> std::optional<std::string> {
    unwritten.paused_with.push_back(format);
    return std::nullopt;
  };
  test_support::LogCapture log;
  HandoverSender::start(io_, sender_tls_, standby->local_endpoint(), offer(), quick_timeouts(), hooks);
  ASSERT_TRUE(finish(unwritten));
  EXPECT_EQ(unwritten.result->outcome, Outcome::taken_back);
  ASSERT_TRUE(run_until(io_, [&] { return any_contains(log.messages(), "the sender keeps the room"); }));
  EXPECT_EQ(room.restored.size(), 1u);
  EXPECT_EQ(standby->holding(), HandoverStandby::Holding::nothing);

  room.restore_failure.clear();
  SendRecord later;
  send(standby->local_endpoint(), later);
  ASSERT_TRUE(finish(later));
  ASSERT_TRUE(run_until(io_, [&] { return room.served == 1; }));
  EXPECT_EQ(later.result->outcome, Outcome::handed_over);
}

// Bad, cut, oversize, out-of-order and other-move messages from a peer that
// proved the key: the standby refuses each with its reason, restores and
// serves nothing, and stays free for a real sender.
TEST_P(HandoverTest, TheStandbyRefusesBadMessagesWithTheirReason) {
  using namespace std::string_literals;
  move::Hello hello;
  hello.build_version = "0.2.0+raw";
  hello.formats = {1};
  hello.room_name = "Raw";
  const std::string hello_frame = move::encode_message(hello);
  struct Case {
    const char* name;
    bool hello_first;                                              // send a good hello and read the accept first
    std::function<std::string(const move::HandoverNonce&)> bytes;  // what to send then
    bool close_after;                                              // cut the connection after the bytes
    std::string reason;                                            // in the standby's log line
  };
  const std::vector<Case> cases = {
      {"a state before the hello", false,
       [](const move::HandoverNonce&) { return move::encode_message(move::State{}); }, false,
       "the hello: a state message, not a hello"},
      {"an unknown type", false, [](const move::HandoverNonce&) { return "\x63\x00\x00\x00\x00"s; }, false,
       "the hello: unknown message type 99"},
      {"an oversize hello", false, [](const move::HandoverNonce&) { return "\x01\x00\x10\x00\x00"s; }, false,
       "the hello: hello message of 1048576 bytes, more than its bound of 65536"},
      {"a cut hello", false, [&](const move::HandoverNonce&) { return hello_frame.substr(0, 12); }, true,
       "the hello: the peer closed the channel (the channel ended after 7 of the"},
      {"a state of another move", true,
       [](const move::HandoverNonce&) {
         move::State state;
         state.format = 1;
         state.bytes = "recorded earlier";
         return move::encode_message(state);
       },
       false, "a state that is not of this move"},
      {"a state in another format", true,
       [](const move::HandoverNonce& nonce) {
         move::State state;
         state.nonce = nonce;
         state.format = 7;
         return move::encode_message(state);
       },
       false, "a state in format 7, not the format 1 agreed"},
      {"a go before the state", true,
       [](const move::HandoverNonce& nonce) {
         move::Go go;
         go.nonce = nonce;
         return move::encode_message(go);
       },
       false, "the state: a go message, not a state"},
      {"an oversize state", true, [](const move::HandoverNonce&) { return "\x04\x20\x00\x00\x00"s; }, false,
       "the state: state message of 536870912 bytes, more than its bound of 268435456"},
      {"a cut state", true,
       [](const move::HandoverNonce& nonce) {
         move::State state;
         state.nonce = nonce;
         state.format = 1;
         state.bytes = std::string(100000, 'x');
         return move::encode_message(state).substr(0, 50000);
       },
       true,
       "the state: the peer closed the channel (the channel ended after 49995 of the 100020 bytes of a state message)"},
  };
  RecordingRoom room;
  auto standby = listen(room);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    auto channel = raw_channel(standby->local_endpoint(), sender_tls_);
    move::HandoverNonce nonce{};
    if (c.hello_first) {
      write(channel, hello_frame);
      auto answer = read(channel);
      ASSERT_TRUE(answer.first.has_value()) << answer.second;
      ASSERT_TRUE(std::holds_alternative<move::Accept>(*answer.first));
      nonce = std::get<move::Accept>(*answer.first).nonce;
      EXPECT_EQ(standby->holding(), HandoverStandby::Holding::receiving);
    }
    write(channel, c.bytes(nonce));
    if (c.close_after) {
      channel->close();
    } else {
      // The reason comes back in a refusal (before the accept) or a failure.
      auto reply = read(channel);
      ASSERT_TRUE(reply.first.has_value()) << reply.second;
      if (c.hello_first) {
        ASSERT_TRUE(std::holds_alternative<move::Failed>(*reply.first));
        EXPECT_TRUE(contains(std::get<move::Failed>(*reply.first).reason, c.reason));
      } else {
        ASSERT_TRUE(std::holds_alternative<move::Refuse>(*reply.first));
        EXPECT_TRUE(contains(std::get<move::Refuse>(*reply.first).reason, c.reason));
      }
    }
    ASSERT_TRUE(run_until(io_, [&] { return any_contains(log.messages(), c.reason); }))
        << ::testing::PrintToString(log.messages());
    ASSERT_TRUE(run_until(io_, [&] { return standby->holding() == HandoverStandby::Holding::nothing; }));
    EXPECT_TRUE(room.restored.empty());
    EXPECT_EQ(room.served, 0);
    channel->close();
  }
  SendRecord record;
  send(standby->local_endpoint(), record);
  ASSERT_TRUE(finish(record));
  ASSERT_TRUE(run_until(io_, [&] { return room.served == 1; }));
  expect_handed_over(record, room, *standby, 1);
}

// A standby of our own that answers as a test tells it: the sender refuses
// what is bad, and keeps serving (refused before the pause, taken back after).
TEST_P(HandoverTest, TheSenderRefusesBadAnswersAndKeepsTheRoom) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::function<std::string(const move::HandoverNonce&)> answer;
    bool pauses;  // the answer is an accept, so the room pauses and a confirmation is awaited
    std::function<std::string(const move::HandoverNonce&)> confirmation;
    Outcome outcome;
    std::string reason;
  };
  const auto accept = [](std::uint32_t format) {
    return [format](const move::HandoverNonce& nonce) {
      move::Accept a;
      a.format = format;
      a.nonce = nonce;
      return move::encode_message(a);
    };
  };
  const std::vector<Case> cases = {
      {"garbage", [](const move::HandoverNonce&) { return "\x00garbage"s; }, false, nullptr, Outcome::refused,
       "the answer: unknown message type 0"},
      {"a go for an answer", [](const move::HandoverNonce&) { return move::encode_message(move::Go{}); }, false,
       nullptr, Outcome::refused, "the answer: a go message, not an answer"},
      {"a format never offered", accept(9), false, nullptr, Outcome::refused,
       "the standby chose state format 9, which this build does not write"},
      {"a confirmation of another move", accept(1), true,
       [](const move::HandoverNonce&) { return move::encode_message(move::Serving{}); }, Outcome::taken_back,
       "the standby's confirmation is not of this move"},
      {"a cut confirmation", accept(1), true,
       [](const move::HandoverNonce& nonce) {
         move::Serving serving;
         serving.nonce = nonce;
         return move::encode_message(serving).substr(0, 9);
       },
       Outcome::taken_back, "the standby's confirmation: the peer closed the channel"},
      {"an oversize confirmation", accept(1), true, [](const move::HandoverNonce&) { return "\x05\x01\x00\x00\x00"s; },
       Outcome::taken_back,
       "the standby's confirmation: serving message of 16777216 bytes, more than its bound of 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::acceptor acceptor(io_, tcp::endpoint(address_, 0));
    std::shared_ptr<move::HandoverChannel> peer;
    acceptor.async_accept([&](const boost::system::error_code& error, tcp::socket socket) {
      ASSERT_FALSE(error);
      peer = std::make_shared<move::HandoverChannel>(std::move(socket), standby_tls_);
    });
    SendRecord record;
    send(acceptor.local_endpoint(), record);
    ASSERT_TRUE(run_until(io_, [&] { return peer != nullptr; }));
    std::optional<std::string> shaken;
    peer->async_handshake(5s, [&](const std::string& error) { shaken = error; });
    ASSERT_TRUE(run_until(io_, [&] { return shaken.has_value(); }));
    ASSERT_EQ(*shaken, "");
    auto hello = read(peer);
    ASSERT_TRUE(hello.first && std::holds_alternative<move::Hello>(*hello.first)) << hello.second;
    const move::HandoverNonce nonce = {7, 7, 7};
    write(peer, c.answer(nonce));
    if (c.pauses) {
      auto state = read(peer);
      ASSERT_TRUE(state.first && std::holds_alternative<move::State>(*state.first)) << state.second;
      EXPECT_EQ(std::get<move::State>(*state.first).nonce, nonce);
      write(peer, c.confirmation(nonce));
      if (c.outcome == Outcome::taken_back && contains(c.reason, "closed")) peer->close();
    }
    ASSERT_TRUE(finish(record));
    EXPECT_EQ(record.result->outcome, c.outcome);
    EXPECT_TRUE(record.result->sender_owns());
    EXPECT_TRUE(contains(record.result->reason, c.reason)) << record.result->reason;
    EXPECT_EQ(record.paused_with.size(), c.pauses ? 1u : 0u);
    peer->close();
  }
}

// Each step gives up after its own timeout, and the room ends where the
// rule puts it: with the sender before the go, with nobody doubled.
TEST_P(HandoverTest, AStallingPeerEndsEachStepAtItsTimeout) {
  auto short_timeouts = quick_timeouts();
  short_timeouts.handshake = 200ms;
  short_timeouts.message = 200ms;
  short_timeouts.confirmation = 200ms;
  short_timeouts.go = 200ms;

  // A standby that accepts the TCP connection and never speaks: the sender's
  // handshake times out, nothing paused.
  {
    SCOPED_TRACE("a silent standby");
    tcp::acceptor silent(io_, tcp::endpoint(address_, 0));
    tcp::socket held(io_);
    silent.async_accept(held, [](const boost::system::error_code&) {});
    SendRecord record;
    send(silent.local_endpoint(), record, {1}, short_timeouts);
    ASSERT_TRUE(finish(record));
    EXPECT_EQ(record.result->outcome, Outcome::refused);
    EXPECT_EQ(record.result->reason, "TLS handshake timed out after 200 ms");
    EXPECT_TRUE(record.paused_with.empty());
  }

  RecordingRoom room;
  room.hold_restore = true;
  auto standby = listen(room, short_timeouts);

  // A client that connects and never starts its handshake: the standby drops it.
  {
    SCOPED_TRACE("a silent client");
    test_support::LogCapture log;
    tcp::socket silent(io_);
    silent.connect(standby->local_endpoint());
    ASSERT_TRUE(run_until(io_, [&] { return any_contains(log.messages(), "TLS handshake timed out after 200 ms"); }));
    EXPECT_EQ(standby->holding(), HandoverStandby::Holding::nothing);
  }

  // A sender that proves the key and sends no hello.
  {
    SCOPED_TRACE("a sender without a hello");
    test_support::LogCapture log;
    auto channel = raw_channel(standby->local_endpoint(), sender_tls_);
    // The timeout closed the connection, so the reason is the standby's alone.
    auto reply = read(channel);
    EXPECT_FALSE(reply.first.has_value());
    EXPECT_TRUE(any_contains(log.messages(), "the hello timed out after 200 ms"));
    EXPECT_EQ(standby->holding(), HandoverStandby::Holding::nothing);
  }

  // A standby whose restore never ends: the sender takes the room back at the
  // confirmation's timeout, the standby gives the move up after the same
  // time, and drops what it restored when its restore ends.
  {
    SCOPED_TRACE("a restore that never ends");
    SendRecord record;
    send(standby->local_endpoint(), record, {1}, short_timeouts);
    ASSERT_TRUE(finish(record));
    EXPECT_EQ(record.result->outcome, Outcome::taken_back);
    EXPECT_EQ(record.result->reason, "the standby's confirmation timed out after 200 ms");
    ASSERT_EQ(room.restored.size(), 1u);
    ASSERT_TRUE(run_until(io_, [&] { return standby->holding() == HandoverStandby::Holding::nothing; }))
        << "the standby's bound on the restore";
    room.finish_restore();
    EXPECT_EQ(room.discarded.size(), 1u);
    EXPECT_EQ(room.served, 0);
  }

  // A sender that stops after the standby said it serves: no go comes, and
  // the standby drops the room at the go's timeout.
  {
    SCOPED_TRACE("a sender without a go");
    room.hold_restore = false;
    test_support::LogCapture log;
    auto channel = raw_move_to_serving(standby->local_endpoint());
    ASSERT_TRUE(run_until(io_, [&] { return room.discarded.size() == 2; }));
    EXPECT_EQ(room.discarded.back(), "the go timed out after 200 ms");
    EXPECT_EQ(room.served, 0);
    EXPECT_EQ(standby->holding(), HandoverStandby::Holding::nothing);
  }

  // None of that kept the standby from taking a room.
  SendRecord record;
  send(standby->local_endpoint(), record);
  ASSERT_TRUE(finish(record));
  ASSERT_TRUE(run_until(io_, [&] { return room.served == 1; }));
  EXPECT_EQ(record.result->outcome, Outcome::handed_over);
}

// A standby stopped during a move drops the room, whether it was restoring
// or waiting for the go, and the sender keeps it.
TEST_P(HandoverTest, AStandbyStoppedDuringAMoveDropsTheRoom) {
  for (const bool while_restoring : {true, false}) {
    SCOPED_TRACE(while_restoring ? "while restoring" : "while waiting for the go");
    RecordingRoom room;
    room.hold_restore = true;
    auto standby = listen(room);
    SendRecord record;
    if (while_restoring) {
      send(standby->local_endpoint(), record);
      ASSERT_TRUE(run_until(io_, [&] { return room.pending != nullptr; }));
      standby->stop();
      EXPECT_EQ(standby->holding(), HandoverStandby::Holding::nothing);
      EXPECT_TRUE(room.discarded.empty()) << "dropped before the restore ended";
      room.finish_restore();
      ASSERT_TRUE(finish(record));
      EXPECT_EQ(record.result->outcome, Outcome::taken_back);
    } else {
      room.hold_restore = false;
      auto channel = raw_move_to_serving(standby->local_endpoint());
      standby->stop();
      EXPECT_EQ(standby->holding(), HandoverStandby::Holding::nothing);
    }
    EXPECT_EQ(room.discarded,
              std::vector<std::string>{while_restoring ? "the move ended while the room was being restored"
                                                       : "the standby stopped"});
    EXPECT_EQ(room.served, 0);
  }
}

// A move its caller cancels keeps the room with the sender, before the pause
// and after it; the standby drops what it restored.
TEST_P(HandoverTest, ACancelledMoveLeavesTheRoomWithTheSender) {
  RecordingRoom room;
  room.hold_restore = true;
  auto standby = listen(room);

  SendRecord early;
  auto first = send(standby->local_endpoint(), early);
  first->cancel();
  ASSERT_TRUE(early.result.has_value());
  EXPECT_EQ(early.result->outcome, Outcome::refused);
  EXPECT_TRUE(early.paused_with.empty());

  SendRecord paused;
  auto second = send(standby->local_endpoint(), paused);
  ASSERT_TRUE(run_until(io_, [&] { return room.pending != nullptr; }));
  second->cancel();
  ASSERT_TRUE(paused.result.has_value());
  EXPECT_EQ(paused.result->outcome, Outcome::taken_back);
  EXPECT_TRUE(paused.result->sender_owns());
  room.finish_restore();
  ASSERT_TRUE(run_until(io_, [&] { return room.discarded.size() == 1; }));
  EXPECT_EQ(room.served, 0);
  ASSERT_TRUE(run_until(io_, [&] { return standby->holding() == HandoverStandby::Holding::nothing; }));
}

// Bytes recorded on the wire during a whole move, played again to a standby
// of the same key, hand it nothing: its handshake is fresh.
TEST_P(HandoverTest, AReplayOfARecordedMoveHandsNothingOver) {
  RecordingRoom first_room;
  auto first = listen(first_room);
  // A relay between the sender and the standby that records what the sender writes.
  tcp::acceptor relay(io_, tcp::endpoint(address_, 0));
  tcp::socket from_sender(io_);
  tcp::socket to_standby(io_);
  std::string recorded;
  std::vector<char> up(65536);
  std::vector<char> down(65536);
  std::function<void()> pump_up = [&] {
    from_sender.async_read_some(boost::asio::buffer(up), [&](const boost::system::error_code& error, std::size_t n) {
      if (error) return to_standby.shutdown(tcp::socket::shutdown_send);
      recorded.append(up.data(), n);
      boost::asio::write(to_standby, boost::asio::buffer(up.data(), n));
      pump_up();
    });
  };
  std::function<void()> pump_down = [&] {
    to_standby.async_read_some(boost::asio::buffer(down), [&](const boost::system::error_code& error, std::size_t n) {
      if (error) return from_sender.shutdown(tcp::socket::shutdown_send);
      boost::asio::write(from_sender, boost::asio::buffer(down.data(), n));
      pump_down();
    });
  };
  relay.async_accept(from_sender, [&](const boost::system::error_code& error) {
    ASSERT_FALSE(error);
    to_standby.connect(first->local_endpoint());
    pump_up();
    pump_down();
  });
  SendRecord record;
  send(relay.local_endpoint(), record);
  ASSERT_TRUE(finish(record));
  ASSERT_TRUE(run_until(io_, [&] { return first_room.served == 1; }));
  ASSERT_EQ(record.result->outcome, Outcome::handed_over);
  ASSERT_FALSE(recorded.empty());

  // The same bytes, at once, to a fresh standby with the same key.
  test_support::LogCapture log;
  RecordingRoom second_room;
  auto second = listen(second_room);
  tcp::socket replay(io_);
  replay.connect(second->local_endpoint());
  boost::asio::write(replay, boost::asio::buffer(recorded));
  ASSERT_TRUE(run_until(io_, [&] { return any_contains(log.messages(), "refused a connection from"); }))
      << ::testing::PrintToString(log.messages());
  EXPECT_TRUE(any_contains(log.messages(), "TLS handshake"));
  EXPECT_TRUE(second_room.restored.empty());
  EXPECT_EQ(second_room.served, 0);
  EXPECT_EQ(second->holding(), HandoverStandby::Holding::nothing);
}

}  // namespace
