// The room's log of broadcasts on its own, and the sessions that read it
// through a real server: what each gets, in which order, when, and what the
// server reports meanwhile.

#include "network/broadcast_log.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.hpp"
#include "network/encoding.hpp"
#include "network/frame.hpp"
#include "tests/network/server_fixture.hpp"

namespace network_test {
namespace {

using network::BroadcastEntry;
using network::BroadcastLog;

// A reader that keeps what it takes; one that is `stalled` takes only when
// the log makes it, as a session that does not write.
class RecordingReader : public BroadcastLog::Reader {
public:
  explicit RecordingReader(BroadcastLog& log) : log_(log) { log_.attach(*this); }
  ~RecordingReader() { log_.detach(*this); }

  void take_broadcasts() override {
    ++takes;
    log_.read(*this, [this](const BroadcastEntry& entry, std::string_view payload) {
      taken.emplace_back(payload);
      headers.push_back(entry.header);
    });
    if (wait_again) log_.wait_next(*this);
  }

  std::vector<std::string> taken;
  std::vector<std::uint8_t> headers;
  int takes = 0;
  bool wait_again = false;

private:
  BroadcastLog& log_;
};

BroadcastEntry entry_of(std::uint8_t header) {
  BroadcastEntry entry;
  entry.header = header;
  return entry;
}

TEST(BroadcastLog, AReaderGetsWhatCameAfterItJoinedInOrderAndOnlyOnce) {
  BroadcastLog log;
  RecordingReader early(log);
  log.append("one", entry_of(1));
  RecordingReader late(log);
  log.append("two", entry_of(2));
  log.append("three", entry_of(3));
  early.take_broadcasts();
  late.take_broadcasts();
  EXPECT_EQ(early.taken, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(early.headers, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(late.taken, (std::vector<std::string>{"two", "three"}));
  early.take_broadcasts();
  EXPECT_EQ(early.taken.size(), 3u) << "taken once";
  EXPECT_TRUE(log.caught_up(early));
}

TEST(BroadcastLog, AWaitingReaderIsToldOfTheNextAppendOnly) {
  BroadcastLog log;
  RecordingReader once(log);
  RecordingReader always(log);
  always.wait_again = true;
  log.wait_next(once);
  log.wait_next(once);  // asking twice is asking once
  log.wait_next(always);
  log.append("a", entry_of(1));
  EXPECT_EQ(once.takes, 1);
  EXPECT_EQ(once.taken, std::vector<std::string>{"a"});
  log.append("b", entry_of(1));
  log.append("c", entry_of(1));
  EXPECT_EQ(once.takes, 1) << "not asked again";
  EXPECT_EQ(always.taken, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(always.takes, 3);
}

TEST(BroadcastLog, AReaderThatGoesAwayWhileWaitingIsNotTold) {
  BroadcastLog log;
  RecordingReader kept(log);
  auto gone = std::make_unique<RecordingReader>(log);
  log.wait_next(*gone);
  log.wait_next(kept);
  gone.reset();
  log.append("x", entry_of(1));
  EXPECT_EQ(kept.taken, std::vector<std::string>{"x"});
}

TEST(BroadcastLog, AStalledReaderDoesNotPinTheLogAndIsMadeToTakeWhatItMissed) {
  // Bounds of 100 bytes: a reader that never takes on its own is made to
  // take once it is in the older half, and the log then forgets what all
  // have taken; one that takes at every append is never made to.
  constexpr std::size_t bound_bytes = 100;
  BroadcastLog log(bound_bytes, 1000);
  RecordingReader stalled(log);
  RecordingReader writing(log);
  std::size_t most_held = 0;
  const std::string payload(10, 'p');
  for (int i = 0; i < 1000; ++i) {
    log.append(payload, entry_of(static_cast<std::uint8_t>(i)));
    writing.take_broadcasts();
    most_held = std::max(most_held, log.held_bytes());
  }
  EXPECT_LE(most_held, bound_bytes + payload.size());
  EXPECT_GT(stalled.takes, 0);
  EXPECT_GE(stalled.taken.size(), 1000u - bound_bytes / payload.size());
  EXPECT_EQ(writing.takes, 1000);
  // Nothing was lost or repeated on the way.
  stalled.take_broadcasts();
  ASSERT_EQ(stalled.headers.size(), 1000u);
  for (std::size_t i = 0; i < stalled.headers.size(); ++i) ASSERT_EQ(stalled.headers[i], static_cast<std::uint8_t>(i));
}

TEST(BroadcastLog, ASweepMakesOnlyReadersBehindTheLastSweepTake) {
  BroadcastLog log;
  RecordingReader stalled(log);
  RecordingReader recent(log);
  log.append("old", entry_of(1));
  EXPECT_TRUE(log.sweep()) << "the first sweep only marks where the log stood";
  EXPECT_EQ(stalled.takes, 0);
  log.append("new", entry_of(2));
  recent.take_broadcasts();
  const int recent_takes = recent.takes;
  EXPECT_FALSE(log.sweep()) << "everything taken: the log holds nothing, the sweeps may stop";
  EXPECT_EQ(stalled.taken, (std::vector<std::string>{"old", "new"})) << "behind the last sweep: made to take";
  EXPECT_EQ(recent.takes, recent_takes) << "caught up: left alone";
  EXPECT_EQ(log.held_bytes(), 0u);
}

TEST(BroadcastLog, CatchingUpEveryoneEmptiesTheLog) {
  BroadcastLog log;
  RecordingReader a(log);
  RecordingReader b(log);
  log.append("one", entry_of(1));
  log.append("two", entry_of(2));
  a.take_broadcasts();
  log.catch_up_all();
  EXPECT_EQ(b.taken, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(log.held_bytes(), 0u);
  EXPECT_EQ(log.begin(), log.end());
  log.append("three", entry_of(3));
  log.catch_up_all();
  EXPECT_EQ(a.taken, (std::vector<std::string>{"one", "two", "three"}));
}

// Three clients, ids 0, 2 and 2 as BroadcastTest has them, and the session
// of each for the steps to reach.
class BroadcastLogServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    fixture_.on_each([this](const network::Command& command) {
      auto session = command.sender().lock();
      if (command.header() == 0x20) {
        session->set_id(static_cast<std::int32_t>(network::BodyReader(command.body()).read_u8()));
      }
      sessions_.push_back(session);
    });
    for (int i = 0; i < 3; ++i) clients_.push_back(std::make_unique<Client>(fixture_.port()));
    clients_[0]->write(bytes({0x21, 0x7E}));
    ASSERT_EQ(fixture_.wait_seen(1).size(), 1u);
    clients_[1]->write(bytes({0x20, 0x02, 0x7E}));
    ASSERT_EQ(fixture_.wait_seen(2).size(), 2u);
    clients_[2]->write(bytes({0x20, 0x02, 0x7E}));
    ASSERT_EQ(fixture_.wait_seen(3).size(), 3u);
    fixture_.on_each(nullptr);
    for (auto& client : clients_) client->set_timeout(100);
  }

  void TearDown() override {
    fixture_.on_loop([this] { sessions_.clear(); });
  }

  network::Session& session(std::size_t i) { return *sessions_[i]; }
  network::Server& server() { return fixture_.server(); }

  static std::string frame(std::int32_t header, const std::string& body) {
    std::string out;
    network::append_frame(out, network::encode_payload(header, body), nullptr);
    return out;
  }

  test_support::LogCapture log_;
  ServerFixture fixture_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::shared_ptr<network::Session>> sessions_;
};

TEST_F(BroadcastLogServerTest, BroadcastsAndDirectSendsKeepTheirOrderForEachSession) {
  const network::Command a(0x31, "a"), b(0x32, "b"), c(0x33, "c"), d(0x34, "d");
  struct Case {
    const char* name;
    std::function<void()> steps;
    std::vector<std::string> expected;  // of client 0, in order
  };
  const std::vector<Case> cases = {
      {"broadcast, send_to, broadcast, send",
       [&] {
         server().broadcast(a, -1, false);
         server().send_to(b, 0);
         server().broadcast(c, -1, false);
         session(0).send(d);
       },
       {frame(0x31, "a"), frame(0x32, "b"), frame(0x33, "c"), frame(0x34, "d")}},
      {"a held session's answer goes before what was broadcast meanwhile, after what came before",
       [&] {
         server().broadcast(a, -1, false);
         session(0).hold_for_answer();
         server().broadcast(b, -1, false);
         session(0).send(c);
         session(0).release_with_answer(d);
       },
       {frame(0x31, "a"), frame(0x34, "d"), frame(0x32, "b"), frame(0x33, "c")}},
      {"sent at once after broadcasts of the same pass: the direct write goes first",
       [&] {
         server().broadcast(a, -1, false);
         session(0).send_now(b);
         server().broadcast(c, -1, false);
       },
       {frame(0x32, "b"), frame(0x31, "a"), frame(0x33, "c")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_.on_loop(c.steps);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.expected.size(); ++i) got.push_back(clients_[0]->read_frame());
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(clients_[0]->read_frame(), "") << "nothing more";
  }
}

TEST_F(BroadcastLogServerTest, EachBroadcastIsFilteredByWhatTheSessionWasWhenItCame) {
  // The id and the encryption a session had when a broadcast came decide,
  // though they change in the same pass before the session takes it.
  const network::Command relay(0x35, "r");
  fixture_.on_loop([&] {
    server().broadcast_except(relay, 7, -1, false);  // session 0 is id 0 now: it gets this one
    session(0).set_id(7);
    server().broadcast_except(relay, 7, -1, false);  // and not this one
    server().broadcast_except(relay, 0, -1, false);  // but this
    session(0).set_id(0);
    server().broadcast(relay, -1, false);
    session(0).enable_outgoing_encryption();
  });
  EXPECT_EQ(clients_[0]->read_frame(), frame(0x35, "r"));
  EXPECT_EQ(clients_[0]->read_frame(), frame(0x35, "r"));
  EXPECT_EQ(clients_[0]->read_frame(), frame(0x35, "r")) << "queued plain before the session encrypted";
  EXPECT_EQ(clients_[0]->read_frame(), "");
}

TEST_F(BroadcastLogServerTest, TheThrottleAndTheMeteringTakeTheTimeOfTheBroadcast) {
  // Just under the soft bound at one time: the window then reads above the
  // send limit, so a throttled broadcast at that time is skipped, however
  // long the session waits before it takes it; one at a later time is not.
  std::string filler(499'000, '\0');
  std::uint32_t state = 99;
  for (auto& c : filler) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  const network::Command big(0x36, filler);
  const network::Command skipped(0x37, "skipped"), later(0x38, "later");
  std::int64_t window_start = 0;
  fixture_.on_loop([&] {
    server().broadcast(big, 1, false);  // group 1: nobody
    server().broadcast_except(big, 2, -1, false);
    server().broadcast_except(big, 2, -1, false);
    server().broadcast_except(skipped, 2, -1, true);
    fixture_.advance(100);
    window_start = session(0).send_window_start();
    server().broadcast_except(later, 2, -1, true);
  });
  EXPECT_EQ(window_start, start_time_seconds) << "metered at the broadcasts' time: not aged";
  const std::string big_frame = frame(0x36, filler);
  clients_[0]->set_timeout(2000);
  EXPECT_EQ(clients_[0]->read_bytes(2 * big_frame.size()), big_frame + big_frame);
  EXPECT_EQ(clients_[0]->read_frame(), frame(0x38, "later"));
  EXPECT_EQ(clients_[1]->read_frame(), "");
}

TEST_F(BroadcastLogServerTest, ASessionAdmittedAfterABroadcastDoesNotGetIt) {
  const network::Command before(0x39, "before"), after(0x3A, "after");
  fixture_.on_loop([&] { server().broadcast(before, -1, false); });
  for (auto& client : clients_) EXPECT_EQ(client->read_frame(), frame(0x39, "before"));
  // Its Admitted has come: it is in the registry, and reads the log from here.
  Client newcomer(fixture_.port());
  newcomer.set_timeout(100);
  fixture_.on_loop([&] { server().broadcast(after, -1, false); });
  EXPECT_EQ(newcomer.read_frame(), frame(0x3A, "after"));
  EXPECT_EQ(newcomer.read_frame(), "");
}

TEST_F(BroadcastLogServerTest, CountersQueuesAndExportsSeeBroadcastsNotTakenYet) {
  const network::Command relay(0x3B, "counted");
  std::uint64_t relays = 0;
  std::size_t queued_total = 0;
  std::size_t queued_one = 0;
  std::vector<network::SessionState> states;
  fixture_.on_loop([&] {
    server().broadcast_except(relay, 2, -1, false);  // 1
    server().broadcast(relay, -1, false);            // 3
    server().broadcast(relay, 0, true);              // 3
    relays = server().stats().relays_by_header[0x3B];
    queued_total = server().queued_bytes();
    queued_one = session(1).queued_bytes();
    server().broadcast(relay, -1, false);
    states = server().export_sessions();
  });
  const std::size_t frame_bytes = frame(0x3B, "counted").size();
  EXPECT_EQ(relays, 7u);
  EXPECT_EQ(queued_total, 7 * frame_bytes);
  EXPECT_EQ(queued_one, 2 * frame_bytes);
  ASSERT_EQ(states.size(), 3u);
  const std::size_t expected_queued[] = {4, 3, 3};
  // Queued frames go over framed, after the rest of the write in flight.
  for (std::size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(states[i].queued.empty());
    std::string expected;
    for (std::size_t n = 0; n < expected_queued[i]; ++n) expected += frame(0x3B, "counted");
    EXPECT_EQ(states[i].unwritten, expected);
  }
}

TEST_F(BroadcastLogServerTest, ASessionThatDoesNotReadIsCutOffByBroadcastsAndOthersServed) {
  // The sleeper's socket fills and its write waits; what is broadcast then
  // waits in the log until the log makes it take, and its queue's hard bound
  // cuts it off with the line a queued send gets.
  const std::string hard_line =
      base::format_message("ERROR: Write queue over %d bytes for 127.0.0.1", network::max_queued_write_bytes);
  clients_[2]->socket().set_option(boost::asio::socket_base::receive_buffer_size(4096));
  std::string body(60000, '\0');
  std::uint32_t state = 4242;
  for (auto& c : body) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  const network::Command big(0x3C, body);
  clients_[0]->set_timeout(2000);
  bool cut_off = false;
  for (int round = 0; round < 400 && !cut_off; ++round) {
    // Only to clients 1 and 2: client 0 reads what it gets in between.
    fixture_.on_loop([&] { server().broadcast_except(big, 0, -1, false); });
    EXPECT_EQ(clients_[1]->count_frames(1), 1) << round;
    cut_off = log_.count(hard_line) > 0;
  }
  EXPECT_TRUE(cut_off);
  EXPECT_EQ(log_.count(hard_line), 1);
  fixture_.on_loop([&] { server().broadcast(network::Command(0x3D, "still"), -1, false); });
  EXPECT_EQ(clients_[0]->read_frame(), frame(0x3D, "still"));
}

}  // namespace
}  // namespace network_test
