// UserData bodies: exactly the properties newer than the revision asked with.

#include "client/udp.hpp"
#include "network/encoding.hpp"
#include "tests/e2e/server_fixture.hpp"

namespace e2e {
namespace {

// Strings cost a two-byte key plus a counted value, while the online flag costs a key and one
// byte, so the expected body is 4 + 4 + 2 + 1 = 11 bytes.
TEST(UserDataBody, HoldsOnlyTheEntriesNewerThanTheRevisionAskedWith) {
  test_support::TempDir dir;
  game::AccountStore accounts(dir.path() + "/account.db");
  std::uint32_t id = 0;
  // Ids count up from one, so nine accounts are needed to get id 9 at the head of the body.
  for (int i = 0; i < 9; ++i) id = accounts.create_account("");
  ASSERT_EQ(id, 9u);
  accounts.set_name(id, "Bob");                // revision 2: property 163
  accounts.set_address(id, "10.0.0.5");        // revision 3: property 240
  accounts.set_online(id);                     // revision 4: property 2
  // Newer means strictly greater: the address, stored at revision 3 itself, is left out.
  EXPECT_EQ(accounts.updates_since(id, 3),
            bytes({0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x04, 0x00, 0x02, 0x01}));
}

using UserDataTest = ServerFixture;

// The body gives revision 4 with the port as its one entry, so registration must set the port
// last.
TEST_F(UserDataTest, AnswerSinceThreeAfterRegistrationHoldsOnlyTheUdpPort) {
  ombrelin::client::UdpSocket udp;
  auto c = connect();
  const auto accepted = c->log_in(udp.port(), wait_limit);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(c->send_user_data_request(accepted->id, 3));
  const auto answer = c->wait_for(game::header::UserData, wait_limit);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), network::encode_u32(accepted->id) + network::encode_u32(4) +
                                network::encode_u16(game::property::udp_port) + network::encode_u16(udp.port()));
}

}  // namespace
}  // namespace e2e
