// The handler called directly, for inputs a real peer cannot produce: a
// session whose address is not a number, and the disconnect notices.

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/config.hpp"
#include "crypto/server_key.hpp"
#include "game/account_store.hpp"
#include "game/command_handler.hpp"
#include "game/messages.hpp"
#include "network/encoding.hpp"
#include "network/server.hpp"
#include "network/session.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/net.hpp"

namespace {

/// A session that was never connected, with an address of the test's choosing.
class DetachedSession : public network::Session {
public:
  DetachedSession(boost::asio::io_context& io_context, std::string address) : network::Session(io_context) {
    begin_serving(std::move(address));
  }
  void start() override {}
};

class CommandHandlerTest : public ::testing::Test {
protected:
  CommandHandlerTest()
      : config_("{\"port\": " + std::to_string(test_support::free_port()) + "}", dir_.path() + "/config.json"),
        accounts_(dir_.path() + "/account.db"),
        server_(config_),
        key_(1024),
        handler_(server_, accounts_, key_, config_) {}

  test_support::LogCapture log_;
  test_support::TempDir dir_;
  base::Config config_;
  game::AccountStore accounts_;
  network::Server server_;
  crypto::ServerKey key_;
  game::CommandHandler handler_;
  boost::asio::io_context session_loop_;
};

TEST_F(CommandHandlerTest, LoginFromAnAddressThatIsNoIpAddressSendsNoTestPacketsAndGoesOn) {
  // Peer addresses are numbers; a name is never looked up, so nothing is sent
  // to it, and the login itself is not held up by the test packets.
  const std::string address = "client.invalid";
  auto session = std::make_shared<DetachedSession>(session_loop_, address);
  const std::string body = network::encode_string("") + network::encode_u16(2) + network::encode_u16(40000);
  log_.clear();
  handler_(network::Command(game::header::Login, body, session));

  const auto messages = log_.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "INFO: UDP destination is " + address + ":40000");
  EXPECT_EQ(messages[1], "ERROR: UDP test packet: not an IPv4 address: " + address);
  session_loop_.poll();  // the session meters what it queues on its own loop
  EXPECT_GT(session->sent_bytes(), 0) << "LoginUnknown";
}

TEST_F(CommandHandlerTest, DisconnectNoticeWithoutUserWritesOnlyTheReceiveLine) {
  log_.clear();
  handler_(network::Command::disconnect_notice(""));
  EXPECT_EQ(log_.messages(), std::vector<std::string>{"INFO: Receive: 0x00000001 0byte"});
}

TEST_F(CommandHandlerTest, DisconnectNoticeSetsTheUserOffline) {
  const std::uint32_t id = accounts_.create_account("");
  accounts_.set_online(id);
  accounts_.announce(id);
  log_.clear();
  handler_(network::Command::disconnect_notice(network::encode_u32(id)));
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{"INFO: Logout User: 1", "INFO: Receive: 0x00000001 4byte"}));
  EXPECT_EQ(accounts_.revision(id), 3);
  EXPECT_EQ(accounts_.updates_since(id, 2),
            network::encode_u32(id) + network::encode_u32(3) + network::encode_u16(2) + network::encode_u8(0));
}

TEST_F(CommandHandlerTest, DisconnectNoticeOfAUserNobodyWasToldOfRemovesItsAccountAtOnce) {
  const std::uint32_t id = accounts_.create_account("");
  accounts_.set_online(id);
  accounts_.set_name(id, "never joined");
  log_.clear();
  handler_(network::Command::disconnect_notice(network::encode_u32(id)));
  // The same lines as for any user.
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{"INFO: Logout User: 1", "INFO: Receive: 0x00000001 4byte"}));
  EXPECT_TRUE(accounts_.user_ids().empty());
}

TEST_F(CommandHandlerTest, EnvelopeIsCutToWholeSeconds) {
  const boost::posix_time::ptime time(boost::gregorian::date(2013, 5, 1),
                                      boost::posix_time::time_duration(12, 34, 56) +
                                          boost::posix_time::microseconds(999999));
  EXPECT_EQ(game::message_envelope(42, time), "{\"id\":\"42\",\"time\":\"2013-05-01T12:34:56\"}");
}

}  // namespace
