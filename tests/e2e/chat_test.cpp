// Chat messages: to the group, to named users, and their envelope.

#include "network/encoding.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace e2e {
namespace {

using ChatTest = ServerFixture;

// Keeps counts of relays independent of whatever other commands a client received in the meantime.
Commands relays_of(const Commands& commands) { return with_header(commands, game::header::MessageRelay); }

TEST_F(ChatTest, MessageWithoutRecipientsReachesTheWholeGroupSenderIncluded) {
  // An absent list, an empty list and a string that holds no number all count as naming nobody,
  // and the message then goes to the group.
  const char* const texts[] = {
      "{\"text\":\"hi\"}",
      "{\"private\":[],\"text\":\"hi\"}",
      "{\"private\":\"nobody\",\"text\":\"hi\"}",
      // Texts in other character sets than UTF-8 are relayed byte for byte.
      "{\"text\":\"\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD\"}",
      "{\"text\":\"caf\xE9\"}",
  };
  auto sender = player();
  auto other = player();
  // Connected but not registered: it still gets group messages. Having no user id of its own, it
  // needs the sender's for its round trip in settle.
  auto anonymous = connect();
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(sender->send_message(text));
    for (const Commands& seen : {settle(*sender), settle(*other), settle(*anonymous, sender->user_id())}) {
      const Commands relays = relays_of(seen);
      ASSERT_EQ(relays.size(), 1u);
      const auto relay = ombrelin::client::parse_message_relay(relays[0].body());
      ASSERT_TRUE(relay);
      EXPECT_EQ(relay->message, text);
    }
    // Exactly one line however many clients got the relay: the message is logged on receipt, not
    // per recipient.
    EXPECT_EQ(log_.count(std::string("INFO: Receive JSON: ") + text), 1);
  }
  EXPECT_EQ(log_.count(receive_line(game::header::Message, std::string(texts[0]).size())), 0);
}

// Control bytes inside a text's strings are relayed as they came; the log
// line shows them escaped, so that none starts a line of its own.
TEST_F(ChatTest, ControlBytesInsideStringsAreRelayedAndEscapedInTheLog) {
  // The last text passes its length, 16, since it holds a zero byte that would otherwise end it.
  // The relay is compared with the raw text and the log with the escaped one: a tab goes out as a
  // tab and is logged as \x09.
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"{\"text\":\"a\tb\"}", "{\"text\":\"a\\x09b\"}"},
      {"{\"text\":\"two\nlines\r\"}", "{\"text\":\"two\\x0alines\\x0d\"}"},
      {std::string("{\"text\":\"\0\x1b[1m\"}", 16), "{\"text\":\"\\x00\\x1b[1m\"}"},
  };
  auto sender = player();
  auto other = player();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    ASSERT_TRUE(sender->send_message(c.text));
    // The sender's round trip first: it comes back once the message was handled.
    settle(*sender);
    const Commands relays = relays_of(settle(*other));
    ASSERT_EQ(relays.size(), 1u);
    const auto relay = ombrelin::client::parse_message_relay(relays[0].body());
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->message, c.text);
    EXPECT_EQ(log_.count("INFO: Receive JSON: " + c.logged), 1);
  }
}

TEST_F(ChatTest, PrivateRecipientsEachGetTheRelayAsOftenAsListed) {
  auto sender = player();
  auto second = player();
  auto third = player();
  // The lists below name users by number, so they depend on ids being given in order of
  // registration: 1 for the sender, then 2 and 3.
  ASSERT_EQ(third->user_id(), 3u);
  const struct {
    const char* text;
    int to_second;
    int to_third;
  } cases[] = {
      {"{\"private\":[3,3],\"text\":\"psst\"}", 0, 2},
      {"{\"private\":{\"to\":\"2\"},\"text\":\"psst\"}", 1, 0},
      {"{\"private\":[2,3,99],\"text\":\"psst\"}", 1, 1},
      // Comments are allowed between tokens, as in config.json, and relayed untouched.
      {"{\"private\":[3 /* the third */], // who\n\"text\":\"psst\"}", 0, 1},
      {"{\"private\":[2,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,"
       "3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3,3],\"text\":\"as long as allowed\"}",
       1, 63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(sender->send_message(c.text));
    // Unlike a group message, a private one does not come back to its sender.
    EXPECT_TRUE(relays_of(settle(*sender)).empty()) << "the sender is not listed";
    EXPECT_EQ(relays_of(settle(*second)).size(), static_cast<std::size_t>(c.to_second));
    EXPECT_EQ(relays_of(settle(*third)).size(), static_cast<std::size_t>(c.to_third));
  }
}

TEST_F(ChatTest, MessageFromASessionWithoutUserIsRefused) {
  auto anonymous = connect();
  auto listener = player();
  ASSERT_TRUE(anonymous->send_message("{\"text\":\"who am I\"}"));
  // The sender's round trip comes first, so the message has been handled by the time the listener
  // is asked; otherwise an empty result could just mean it was too early.
  settle(*anonymous, listener->user_id());
  EXPECT_TRUE(relays_of(settle(*listener)).empty());
  EXPECT_EQ(log_.count("ERROR: Invalid session id"), 1);
  // The refusal comes before the text is logged, so an unregistered client cannot put its words in
  // the log this way.
  EXPECT_EQ(log_.count("INFO: Receive JSON: {\"text\":\"who am I\"}"), 0);
}

TEST_F(ChatTest, EnvelopeCarriesTheSenderIdAndUtcTimeToTheSecond) {
  // User 42: forty-one connections register and go before the sender comes.
  for (std::uint32_t id = 1; id < 42; ++id) {
    // The connection closes at the end of each pass, yet its id is not handed out again: the next
    // one gets the following number.
    auto earlier = connect();
    const auto accepted = earlier->log_in(0, wait_limit);
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->id, id);
  }
  auto sender = connect();
  const std::optional<ombrelin::client::LoginAcceptedMessage> accepted = sender->log_in(0, wait_limit);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->id, 42u);
  ASSERT_TRUE(sender->say_hello(wait_limit));
  sender->set_encrypt_outgoing(true);

  // The 789 milliseconds must be cut off, not rounded: the envelope says 12:34:56, where rounding
  // would give 12:34:57.
  pin_clock(boost::posix_time::ptime(boost::gregorian::date(2013, 5, 1),
                                     boost::posix_time::time_duration(12, 34, 56) +
                                         boost::posix_time::milliseconds(789)));
  const std::string text = "{\"text\":\"hello, world!!\"}";
  ASSERT_EQ(text.size(), 25u);
  ASSERT_TRUE(sender->send_message(text));
  const auto relay = sender->wait_for(game::header::MessageRelay, wait_limit);
  ASSERT_TRUE(relay);
  const std::string envelope = "{\"id\":\"42\",\"time\":\"2013-05-01T12:34:56\"}";
  ASSERT_EQ(envelope.size(), 40u);
  // Compared as raw bytes instead of parsed: the body is the encoded envelope followed directly by
  // the encoded text, with the id as a JSON string. Changing key order or spacing in the envelope
  // would fail here.
  EXPECT_EQ(relay->body(), network::encode_string(envelope) + network::encode_string(text));
  EXPECT_EQ(log_.count("INFO: Receive JSON: " + text), 1);
}

TEST_F(ChatTest, TheReceiveLineShowsTheHeadOfALongMessageAndRelaysItWhole) {
  auto sender = player();
  auto listener = player();
  // About 40 KB once unpacked, a few hundred bytes on the wire: the line may
  // not grow with it.
  const std::string text = "{\"text\":\"" + std::string(40000, 'a') + "\"}";
  ASSERT_TRUE(sender->send_message(text));
  const auto relay = listener->wait_for(game::header::MessageRelay, wait_limit);
  ASSERT_TRUE(relay);
  const auto parsed = ombrelin::client::parse_message_relay(relay->body());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->message, text);
  // The text is 40000 + 11 = 40011 bytes. The line keeps the first max_logged_message_bytes of
  // them and states how many were left out, so its length stays bounded.
  const std::string expected = "INFO: Receive JSON: " + text.substr(0, game::max_logged_message_bytes) + "... (" +
                               std::to_string(text.size() - game::max_logged_message_bytes) + " more bytes)";
  EXPECT_EQ(log_.count(expected), 1);
}

TEST_F(ChatTest, LargeRelayIsCompressedInsideTheEncryptedLayer) {
  auto sender = player();
  auto listener = player();
  // A run of one letter shrinks well, so the 211-byte text leaves ample room for the size
  // comparison below.
  const std::string text = "{\"text\":\"" + std::string(200, 'a') + "\"}";
  ASSERT_TRUE(sender->send_message(text));
  // Other commands may arrive before the relay, so up to ten frames are looked through, and
  // running out of them is a failure.
  for (int i = 0; i < 10; ++i) {
    const auto frame = listener->receive_frame(wait_limit);
    ASSERT_TRUE(frame && frame->command);
    if (frame->command->header() != game::header::MessageRelay) continue;
    ASSERT_FALSE(frame->unstuffed.empty());
    // The outermost byte marks the encrypted layer. Compression has to happen before encryption,
    // because ciphertext hardly shrinks.
    EXPECT_EQ(static_cast<unsigned char>(frame->unstuffed[0]), 0xF1);
    EXPECT_TRUE(frame->encrypted);
    EXPECT_TRUE(frame->compressed) << "the plaintext starts with 0xF0";
    EXPECT_LT(frame->unstuffed.size(), text.size()) << "smaller than the message it carries";
    const auto relay = ombrelin::client::parse_message_relay(frame->command->body());
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->message, text);
    return;
  }
  FAIL() << "no MessageRelay";
}

}  // namespace
}  // namespace e2e
