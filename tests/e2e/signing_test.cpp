// A Register's answer is signed off the loop: the session waits for it and
// nothing of the session's overtakes it, whichever way the signature comes
// back, whenever it comes back.

#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "client/udp.hpp"
#include "game/signing_pool.hpp"
#include "network/frame.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace e2e {
namespace {

/// Signs at once on the loop thread until told to hold; then keeps every job
/// until the test lets it go, and signs it on the test's thread, as a
/// signing thread would, posting the outcome to the loop as SigningPool does.
class HeldSigner {
public:
  game::Signer signer() {
    return [this](std::string message, boost::asio::io_context& loop, game::SignatureDone done) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!holding_) {
        lock.unlock();
        post_outcome(loop, std::move(done), game::SignatureOutcome{server_key().sign(message), {}});
        return;
      }
      jobs_.push_back(Job{std::move(message), &loop, std::move(done)});
      changed_.notify_all();
    };
  }

  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }

  void sign_at_once() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
  }

  /// Waits until `count` jobs are held.
  bool wait_jobs(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(wait_limit), [&] { return jobs_.size() >= count; });
  }

  /// Signs the job that came `index`-th and hands the signature over.
  void release(std::size_t index) {
    Job job = take(index);
    if (job.done) post_outcome(*job.loop, std::move(job.done), game::SignatureOutcome{server_key().sign(job.message), {}});
  }

  /// Hands the job that came `index`-th a failure instead.
  void fail(std::size_t index, const std::string& error) {
    Job job = take(index);
    if (job.done) post_outcome(*job.loop, std::move(job.done), game::SignatureOutcome{{}, error});
  }

  void release_all() {
    std::size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      count = jobs_.size();
    }
    for (std::size_t i = 0; i < count; ++i) release(i);
  }

  /// Forgets every job without answering it.
  void drop_all() {
    std::vector<Job> jobs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs.swap(jobs_);
    }
  }

private:
  struct Job {
    std::string message;
    boost::asio::io_context* loop = nullptr;
    game::SignatureDone done;
  };

  static void post_outcome(boost::asio::io_context& loop, game::SignatureDone done, game::SignatureOutcome outcome) {
    boost::asio::post(loop, [done = std::move(done), outcome = std::move(outcome)]() { done(outcome); });
  }

  Job take(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= jobs_.size()) return Job{};
    Job job;
    std::swap(job, jobs_[index]);
    return job;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::vector<Job> jobs_;
};

/// One frame as a client sends it in the clear.
std::string clear_frame(std::int32_t header, const std::string& body) {
  std::string out;
  network::append_frame(out, network::encode_payload(header, body), nullptr);
  return out;
}

/// The commands `c` receives up to and including the first with `last`; every
/// frame must decode. Stops early on a frame that does not.
Commands receive_through(ombrelin::client::Client& c, std::int32_t last, std::vector<bool>* encrypted = nullptr) {
  Commands out;
  for (int i = 0; i < 64; ++i) {
    const auto frame = c.receive_frame(wait_limit);
    if (!frame || !frame->command) {
      ADD_FAILURE() << "a frame did not come or did not decode after " << out.size() << " commands";
      return out;
    }
    out.push_back(*frame->command);
    if (encrypted) encrypted->push_back(frame->encrypted);
    if (frame->command->header() == last) return out;
  }
  ADD_FAILURE() << "no command " << last << " in 64 frames";
  return out;
}

std::vector<std::int32_t> headers_of(const Commands& commands) {
  std::vector<std::int32_t> out;
  for (const auto& command : commands) out.push_back(command.header());
  return out;
}

/// Waits, bounded, until the store's newest user is `id`.
bool wait_for_user(game::AccountStore& accounts, std::uint32_t id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_limit);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto ids = accounts.user_ids();
    if (!ids.empty() && ids.back() == id) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

/// The line of a session cut off for staying past the soft bound of its queue.
std::string soft_bound_line() {
  return "ERROR: Write queue over " + std::to_string(network::soft_queued_write_bytes) + " bytes for 127.0.0.1";
}

/// Where `line` is first among `lines`; lines.size() when it is not there.
std::size_t position_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

class HeldSigningTest : public ServerFixture {
protected:
  game::Signer signer() override { return signer_.signer(); }
  void after_loop_stopped() override { signer_.drop_all(); }

  /// A client whose Login was answered and whose Register's signature is now held.
  std::unique_ptr<ombrelin::client::Client> held_registration() {
    auto c = connect();
    EXPECT_TRUE(c->send_login("account", 0));
    EXPECT_TRUE(c->wait_for(game::header::LoginUnknown, wait_limit));
    signer_.hold();
    EXPECT_TRUE(c->send_register());
    EXPECT_TRUE(signer_.wait_jobs(1)) << "no signature was asked for";
    return c;
  }

  HeldSigner signer_;
};

TEST_F(HeldSigningTest, FramesQueuedForTheSessionMeanwhileLeaveAfterItsAnswer) {
  struct Case {
    const char* name;
    // A second Register after the whole handshake: everything it receives is encrypted.
    bool registered_before;
    std::vector<std::int32_t> expected;
    bool encrypted;
  };
  const Case cases[] = {
      {"first Register, in the clear", false,
       {game::header::LoginAccepted, game::header::Revision, game::header::MessageRelay}, false},
      {"Register again, encrypted", true,
       {game::header::Revision, game::header::LoginAccepted, game::header::Revision, game::header::MessageRelay},
       true},
  };
  // Every client stays connected to the end, so that no logout reaches a later case.
  std::vector<std::unique_ptr<ombrelin::client::Client>> kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signer_.sign_at_once();
    auto sender = player();
    // Joined, so that the others are told of the name it sets.
    join(*sender);
    std::unique_ptr<ombrelin::client::Client> waiting;
    if (c.registered_before) {
      waiting = player();
      join(*waiting);
      signer_.hold();
      // Logs its old user out (a Revision that leaves before the hold) and waits for its signature.
      ASSERT_TRUE(waiting->send_register());
      ASSERT_TRUE(signer_.wait_jobs(1));
    } else {
      waiting = held_registration();
    }
    ASSERT_TRUE(sender->send_set_field(ombrelin::protocol::property::name, "sender " + std::to_string(kept.size())));
    ASSERT_TRUE(sender->send_message("{\"text\":\"while you wait\"}"));
    // Both are handled, so both broadcasts are queued for the waiting session.
    settle(*sender);
    signer_.release(0);

    std::vector<bool> encrypted;
    const Commands got = receive_through(*waiting, game::header::MessageRelay, &encrypted);
    EXPECT_EQ(headers_of(got), c.expected);
    for (std::size_t i = 0; i < encrypted.size(); ++i) EXPECT_EQ(encrypted[i], c.encrypted) << "frame " << i;
    const Commands revisions = with_header(got, game::header::Revision);
    ASSERT_FALSE(revisions.empty());
    const auto revision = ombrelin::client::parse_revision(revisions.back().body());
    ASSERT_TRUE(revision);
    EXPECT_EQ(revision->id, sender->user_id());
    const Commands answers = with_header(got, game::header::LoginAccepted);
    ASSERT_EQ(answers.size(), 1u);
    const auto accepted = ombrelin::client::parse_login_accepted(answers[0].body());
    ASSERT_TRUE(accepted);
    if (!c.registered_before) {
      ASSERT_TRUE(waiting->accept_session_key(accepted->sealed));
    }
    // Both streams are still in step: the session is served again.
    settle(*waiting, sender->user_id());
    signer_.drop_all();
    kept.push_back(std::move(sender));
    kept.push_back(std::move(waiting));
  }
}

TEST_F(HeldSigningTest, FramesQueuedWhileWaitingCountTowardTheQueueBound) {
  // Nothing is written to a waiting session, so what is queued for it grows;
  // past soft_queued_write_bytes for soft_queued_write_seconds it is cut off
  // like any session that does not read, and the others are served.
  auto sender = player();
  auto waiting = held_registration();
  // Text that LZ4 hardly shrinks, so that each relay is about as long as its message.
  std::string text;
  std::uint32_t state = 12345;
  for (int i = 0; i < 60000; ++i) {
    state = state * 1103515245u + 12345u;
    text.push_back(static_cast<char>('a' + (state >> 16) % 26));
  }
  const std::string message = "{\"text\":\"" + text + "\"}";
  // 18 relays of 60 KB: past the 1 MiB soft bound for the waiting session;
  // the sender reads its own copies, and its kernel buffers take the rest.
  for (int i = 0; i < 18; ++i) ASSERT_TRUE(sender->send_message(message)) << i;
  settle(*sender);
  advance_session_clock(network::soft_queued_write_seconds);
  ASSERT_TRUE(sender->send_message(message));
  EXPECT_TRUE(log_.wait_for(soft_bound_line(), 1, wait_limit));
  settle(*sender);
  signer_.release(0);
  settle(*sender);
}

TEST_F(HeldSigningTest, RegisterHelloAndJoinInOneWriteAreAnsweredInOrder) {
  auto other = player();
  auto c = connect();
  ASSERT_TRUE(c->send_login("account", 0));
  ASSERT_TRUE(c->wait_for(game::header::LoginUnknown, wait_limit));
  signer_.hold();
  const std::string join = ombrelin::client::join_body({{ombrelin::protocol::property::name, std::string("pipe")}});
  ASSERT_TRUE(c->send_raw(clear_frame(game::header::Register, c->key().public_key_der()) +
                          clear_frame(game::header::Hello, "") + clear_frame(game::header::Join, join)));
  ASSERT_TRUE(signer_.wait_jobs(1));
  signer_.release(0);

  const auto accepted_command = c->wait_for(game::header::LoginAccepted, wait_limit);
  ASSERT_TRUE(accepted_command);
  const auto accepted = ombrelin::client::parse_login_accepted(accepted_command->body());
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(c->accept_session_key(accepted->sealed));
  std::vector<bool> encrypted;
  const Commands got = receive_through(*c, game::header::Revision, &encrypted);
  ASSERT_EQ(headers_of(got), (std::vector<std::int32_t>{game::header::Stage, game::header::CipherStart,
                                                         game::header::Revision}));
  EXPECT_EQ(encrypted, (std::vector<bool>{false, false, true}));
  // The Join was handled after Hello: its answer and the others' news of it.
  const auto revision = ombrelin::client::parse_revision(got.back().body());
  ASSERT_TRUE(revision);
  EXPECT_EQ(revision->id, other->user_id());
  const Commands news = with_header(settle(*other), game::header::Revision);
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(ombrelin::client::parse_revision(news[0].body())->id, accepted->id);
}

TEST_F(HeldSigningTest, DatagramsOfAWaitingSessionAreHandledAfterTheFramesItReadBefore) {
  auto watcher = player();
  ombrelin::client::UdpSocket udp;
  auto mover = connect();
  ASSERT_TRUE(mover->send_login("account", udp.port()));
  ASSERT_TRUE(mover->wait_for(game::header::LoginUnknown, wait_limit));
  signer_.hold();
  ASSERT_TRUE(mover->send_raw(clear_frame(game::header::Register, mover->key().public_key_der()) +
                              clear_frame(game::header::SetField,
                                          ombrelin::client::set_field_body(ombrelin::protocol::property::name, "mover"))));
  ASSERT_TRUE(signer_.wait_jobs(1));
  ASSERT_TRUE(udp.send_to(mover->datagram(game::header::Move, ombrelin::client::move_body({1, 2, 3, 4, 5}), false),
                          "127.0.0.1", port_));
  // The server takes datagrams in the order they came: once another peer's
  // query is answered, the Move has been seen.
  ASSERT_TRUE(ombrelin::client::query_status("127.0.0.1", port_, wait_limit));
  signer_.release(0);

  const Commands got = receive_through(*watcher, game::header::MoveRelay);
  EXPECT_EQ(headers_of(got), (std::vector<std::int32_t>{game::header::Revision, game::header::MoveRelay}));
}

TEST_F(HeldSigningTest, SigningFailureDropsTheRegisterWithOneLineAndTheSessionGoesOn) {
  auto other = player();
  log_.clear();
  auto c = held_registration();
  ASSERT_TRUE(wait_for_user(*accounts_, other->user_id() + 1));
  signer_.fail(0, "no signature today");
  ASSERT_TRUE(log_.wait_for(base::format_message("ERROR: Dropped command 0x00000004 of user %d from 127.0.0.1: %s",
                                                other->user_id() + 1, "no signature today")));
  // The Register was handled, and its line written then; its answer was not made.
  const std::string register_line = receive_line(game::header::Register, c->key().public_key_der().size());
  EXPECT_EQ(log_.count(register_line), 1);
  // Nothing is held any more: the next command is answered.
  const Commands before = settle(*c, other->user_id());
  EXPECT_TRUE(with_header(before, game::header::LoginAccepted).empty());
}

TEST_F(HeldSigningTest, SessionThatEndsWhileItsAnswerIsSignedLogsItsUserOut) {
  struct Case {
    const char* name;
    // The peer hangs up; otherwise private messages to it fill its write queue.
    bool peer_hangs_up;
  };
  const Case cases[] = {{"the peer hangs up", true}, {"the server cuts it off", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signer_.sign_at_once();
    auto sender = player();
    // From here on the only Register is the waiting one's.
    log_.clear();
    auto waiting = held_registration();
    const std::uint32_t id = sender->user_id() + 1;
    ASSERT_TRUE(wait_for_user(*accounts_, id));
    if (c.peer_hangs_up) {
      waiting->close();
    } else {
      // Nearly incompressible bodies, each far below the frame bound, sent
      // to the waiting user alone until its queue is past the soft bound,
      // and then one more once that has lasted the bound's seconds.
      std::mt19937 random(7);
      const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      const std::size_t messages = network::soft_queued_write_bytes / 40000 + 2;
      for (std::size_t m = 0; m <= messages; ++m) {
        if (m == messages) {
          settle(*sender);
          advance_session_clock(network::soft_queued_write_seconds);
        }
        std::string text(50000, 'x');
        for (auto& ch : text) ch = alphabet[random() % alphabet.size()];
        ASSERT_TRUE(sender->send_message("{\"private\":[\"" + std::to_string(id) + "\"],\"t\":\"" + text + "\"}"));
      }
      settle(*sender);
      ASSERT_TRUE(log_.wait_for(soft_bound_line()));
      ASSERT_TRUE(log_.wait_for(base::format_message("INFO: Logout User: %d", id)));
    }
    signer_.release(0);
    const std::string logout_line = base::format_message("INFO: Logout User: %d", id);
    const std::string register_line = receive_line(game::header::Register, waiting->key().public_key_der().size());
    ASSERT_TRUE(log_.wait_for(logout_line));
    EXPECT_TRUE(log_.wait_for(register_line));
    EXPECT_EQ(log_.count(logout_line), 1);
    // The Register was handled before the session ended, whenever its answer came.
    const auto lines = log_.messages();
    EXPECT_LT(position_of(lines, register_line), position_of(lines, logout_line));
    if (!c.peer_hangs_up) {
      EXPECT_FALSE(waiting->wait_for(game::header::LoginAccepted, wait_limit)) << "the answer was discarded";
    }
    // No other client was ever given the id: the account went with the session.
    EXPECT_EQ(accounts_->revision(id), 0);
    signer_.drop_all();
  }
}

TEST_F(HeldSigningTest, TheRegistersLineIsWrittenWhenItIsHandledNotWhenItsAnswerIsSigned) {
  auto other = player();
  log_.clear();
  auto waiting = held_registration();
  const std::uint32_t id = other->user_id() + 1;
  ASSERT_TRUE(wait_for_user(*accounts_, id));
  // Another player asks about the new account while its answer is signed.
  ASSERT_TRUE(user_data(*other, id));
  const std::string request_line = receive_line(game::header::UserDataRequest, 8);
  ASSERT_TRUE(log_.wait_for(request_line));
  signer_.release(0);
  ASSERT_TRUE(waiting->wait_for(game::header::LoginAccepted, wait_limit));
  const std::string register_line = receive_line(game::header::Register, waiting->key().public_key_der().size());
  const auto lines = log_.messages();
  EXPECT_EQ(log_.count(register_line), 1);
  EXPECT_LT(position_of(lines, register_line), position_of(lines, request_line));
}

TEST_F(HeldSigningTest, AStatusQueryFromAWaitingSessionsPortIsAnsweredAtOnce) {
  ombrelin::client::UdpSocket udp;
  auto c = connect();
  ASSERT_TRUE(c->send_login("account", udp.port()));
  ASSERT_TRUE(c->wait_for(game::header::LoginUnknown, wait_limit));
  // The Login's test packets come first.
  for (int i = 0; i < ombrelin::protocol::udp_test_packet_count; ++i) ASSERT_TRUE(udp.receive(wait_limit));
  signer_.hold();
  ASSERT_TRUE(c->send_register());
  ASSERT_TRUE(signer_.wait_jobs(1));
  ASSERT_TRUE(udp.send_to(std::string(1, static_cast<char>(ombrelin::protocol::header::StatusQuery)), "127.0.0.1",
                          port_));
  const auto answer = udp.receive(wait_limit);
  ASSERT_TRUE(answer) << "the status query waited for the signature";
  EXPECT_EQ(answer->rfind("{\"nam\":", 0), 0u) << *answer;
  signer_.release(0);
  EXPECT_TRUE(c->wait_for(game::header::LoginAccepted, wait_limit));
}

/// Jobs still held when the server stops are answered after its loop has
/// ended: the answers go to a stopped loop and are discarded with it.
class LateSignatureTest : public HeldSigningTest {
protected:
  void after_loop_stopped() override { signer_.release_all(); }
};

TEST_F(LateSignatureTest, SignaturesThatComeAfterTheStopAreDiscarded) {
  auto first = held_registration();
  auto second = connect();
  ASSERT_TRUE(second->send_login("account", 0));
  ASSERT_TRUE(second->wait_for(game::header::LoginUnknown, wait_limit));
  ASSERT_TRUE(second->send_register());
  ASSERT_TRUE(signer_.wait_jobs(2));
}

/// The server's own arrangement: a pool of signing threads.
class PooledSigningTest : public ServerFixture {
protected:
  game::Signer signer() override {
    pool_ = std::make_unique<game::SigningPool>(server_key(), 2);
    return pool_->signer();
  }
  void after_loop_stopped() override { pool_.reset(); }

  std::unique_ptr<game::SigningPool> pool_;
};

TEST_F(PooledSigningTest, PipelinedHandshakesOfManyClientsAllDecrypt) {
  constexpr int clients = 6;
  std::vector<std::unique_ptr<ombrelin::client::Client>> players;
  for (int i = 0; i < clients; ++i) {
    players.push_back(connect());
    ASSERT_TRUE(players.back()->send_login("account", 0));
  }
  for (auto& p : players) ASSERT_TRUE(p->wait_for(game::header::LoginUnknown, wait_limit));
  // All at once, so that several signatures are made at the same time.
  const std::string join = ombrelin::client::join_body({{ombrelin::protocol::property::name, std::string("many")}});
  for (auto& p : players) {
    ASSERT_TRUE(p->send_raw(clear_frame(game::header::Register, p->key().public_key_der()) +
                            clear_frame(game::header::Hello, "") + clear_frame(game::header::Join, join)));
  }
  std::vector<std::uint32_t> ids;
  for (auto& p : players) {
    // The others' news may come first, to a session that has no user yet.
    const auto accepted_command = p->wait_for(game::header::LoginAccepted, wait_limit);
    ASSERT_TRUE(accepted_command);
    const auto accepted = ombrelin::client::parse_login_accepted(accepted_command->body());
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(p->accept_session_key(accepted->sealed));
    ids.push_back(accepted->id);
    // Revisions queued during the signature come between the answer and Hello's.
    const Commands got = receive_through(*p, game::header::CipherStart);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2].header(), game::header::Stage);
    for (std::size_t i = 0; i + 2 < got.size(); ++i) EXPECT_EQ(got[i].header(), game::header::Revision);
    p->set_encrypt_outgoing(true);
    settle(*p, accepted->id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "every client has a user of its own";
}

}  // namespace
}  // namespace e2e
