// The client's readers of server messages: exact shapes only, every known
// property encoding of UserData.

#include <gtest/gtest.h>

#include "client/messages.hpp"
#include "game/messages.hpp"
#include "network/encoding.hpp"

namespace {

// Takes ints so that values above 0x7F, such as 0x9C, can be listed without casts; each is cut
// down to one byte.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Feeds bodies from the server's builders straight to the client's readers, so a layout changed on
// one side alone fails here.
TEST(ClientMessages, ReadersTakeWhatTheServerBuildersMake) {
  const auto accepted = ombrelin::client::parse_login_accepted(game::LoginAccepted("sealed", "signature", 7).body());
  // The readers return an optional, so the test must stop here on failure rather than dereference
  // an empty one.
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->sealed, "sealed");
  EXPECT_EQ(accepted->signature, "signature");
  EXPECT_EQ(accepted->id, 7u);

  // 0xFFFF and 0xFE have their top bit set, so a field wrongly read as signed would come out
  // negative and not match.
  const auto move = ombrelin::client::parse_move_relay(game::MoveRelay(3, 0x1234, 2, 0xFFFF, 4, 0xFE).body());
  ASSERT_TRUE(move);
  EXPECT_EQ(move->id, 3u);
  EXPECT_EQ(move->record.first, 0x1234);
  EXPECT_EQ(move->record.third, 0xFFFF);
  EXPECT_EQ(move->record.fifth, 0xFE);

  const auto relay = ombrelin::client::parse_message_relay(game::MessageRelay("{}", "{\"a\":1}").body());
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->envelope, "{}");
  EXPECT_EQ(relay->message, "{\"a\":1}");

  EXPECT_EQ(ombrelin::client::parse_stage(game::Stage("stage:x").body()), std::optional<std::string>("stage:x"));
  EXPECT_EQ(ombrelin::client::parse_error(game::Error(1).body()), std::optional<std::uint32_t>(1));
  const auto revision = ombrelin::client::parse_revision(game::Revision(7, 3).body());
  ASSERT_TRUE(revision);
  EXPECT_EQ(revision->id, 7u);
  EXPECT_EQ(revision->revision, 3u);
}

// An entry is a two-byte key followed directly by its value, with nothing in between to tell the
// value's type. The reader has to know from the key whether one byte, two bytes or a counted text
// follows, and a wrong choice would shift every later entry.
TEST(ClientMessages, UserDataDecodesEachKeyByItsEncoding) {
  // Id 9 and revision 6 come first, then six entries: key 2 with the single byte 1, four texts,
  // and key 241 (0x00F1) with two bytes.
  const std::string body = network::encode_u32(9) + network::encode_u32(6) + bytes({0x00, 0x02, 0x01}) +
                           network::encode_u16(163) + network::encode_string("???") + network::encode_u16(164) +
                           network::encode_string("TRIPTRIPTRIPTRIPTRIP") + network::encode_u16(165) +
                           network::encode_string("free") + network::encode_u16(240) +
                           network::encode_string("10.0.0.5") + bytes({0x00, 0xF1, 0x9C, 0x40});
  const auto data = ombrelin::client::parse_user_data(body);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->id, 9u);
  EXPECT_EQ(data->revision, 6u);
  ASSERT_EQ(data->properties.size(), 6u);
  EXPECT_EQ(data->number(2), std::optional<std::uint32_t>(1));
  EXPECT_EQ(data->text(163), std::optional<std::string>("???"));
  EXPECT_EQ(data->text(164), std::optional<std::string>("TRIPTRIPTRIPTRIPTRIP"));
  EXPECT_EQ(data->text(165), std::optional<std::string>("free"));
  EXPECT_EQ(data->text(240), std::optional<std::string>("10.0.0.5"));
  // 0x9C40 is 156 * 256 + 64 = 40000; a value read as signed or in the other byte order would
  // differ.
  EXPECT_EQ(data->number(241), std::optional<std::uint32_t>(40000));
  EXPECT_FALSE(data->text(2)) << "a number is not a text";
}

TEST(ClientMessages, MalformedBodiesReadAsNothing) {
  // The readers run while this table is filled, and the loop below only looks at the stored
  // results. Revision takes exactly eight bytes, so both seven and nine are turned down. The Stage
  // count promises nine bytes where one follows. Key 7 has no known encoding, so the length of its
  // value can't be told, and key 241 has one of its two bytes.
  const struct {
    const char* name;
    bool parsed;
  } cases[] = {
      {"Revision one byte short", ombrelin::client::parse_revision(bytes({0, 0, 0, 7, 0, 0, 0})).has_value()},
      {"Revision with a byte left over", ombrelin::client::parse_revision(bytes({0, 0, 0, 7, 0, 0, 0, 3, 9})).has_value()},
      {"Stage whose count runs past the end", ombrelin::client::parse_stage(bytes({0, 0, 0, 9, 'a'})).has_value()},
      {"UserData head cut short", ombrelin::client::parse_user_data(bytes({0, 0, 0, 9, 0, 0})).has_value()},
      {"UserData with a key of unknown encoding",
       ombrelin::client::parse_user_data(network::encode_u32(9) + network::encode_u32(1) + bytes({0x00, 0x07, 0x01}))
           .has_value()},
      {"UserData entry cut short",
       ombrelin::client::parse_user_data(network::encode_u32(9) + network::encode_u32(1) + bytes({0x00, 0xF1, 0x9C}))
           .has_value()},
      {"LoginAccepted without id", ombrelin::client::parse_login_accepted(network::encode_string("s") + network::encode_string("t")).has_value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.parsed);
  }
}

// The expected bytes are spelled out by hand instead of coming from the server's code, so they pin
// down the layout itself.
TEST(ClientMessages, BodyBuildersLayOutTheFieldsInOrder) {
  EXPECT_EQ(ombrelin::client::login_body("AB", 2, 40000), bytes({0, 0, 0, 2, 0x41, 0x42, 0x00, 0x02, 0x9C, 0x40}));
  // The key takes four bytes here (0xA3 is 163), whereas join_body below writes its keys in two.
  EXPECT_EQ(ombrelin::client::set_field_body(163, "Alice"),
            bytes({0, 0, 0, 0xA3, 0, 0, 0, 5, 0x41, 0x6C, 0x69, 0x63, 0x65}));
  // An empty text is still sent, as its key and a count of zero.
  EXPECT_EQ(ombrelin::client::join_body({{163, "abc"}, {165, ""}}),
            bytes({0x00, 0xA3, 0, 0, 0, 3, 0x61, 0x62, 0x63, 0x00, 0xA5, 0, 0, 0, 0}));
  // The first three fields take two bytes each and the last two one byte each, eight in all.
  EXPECT_EQ(ombrelin::client::move_body({1, 2, 3, 4, 5}), bytes({0, 1, 0, 2, 0, 3, 4, 5}));
  EXPECT_EQ(ombrelin::client::user_data_request_body(9, 3), bytes({0, 0, 0, 9, 0, 0, 0, 3}));
}

}  // namespace
