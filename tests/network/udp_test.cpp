// The UDP service: status answers, attribution of datagrams to sessions,
// encrypted datagrams, the test packets and recovery from receive errors.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "base/log_budget.hpp"
#include "crypto/cfb_stream.hpp"
#include "network/frame.hpp"
#include "network/server_session.hpp"
#include "network/status_limiter.hpp"
#include "tests/network/server_fixture.hpp"

namespace network_test {
namespace {

const std::string status_query = bytes({0xE0});

TEST(UdpStatus, ExactTextWithTheDefaults) {
  ServerFixture fixture;
  UdpClient udp;
  udp.send(status_query, fixture.port());
  EXPECT_EQ(udp.receive(), std::optional<std::string>(
                               "{\"nam\":\"KAV Server\",\"ver\":\"0.2.0\",\"cnt\":0,\"cap\":20,\"stg\":\"stage:Ostrevin\"}"));
}

TEST(UdpStatus, CountsOnlyOnlineSessions) {
  ServerFixture fixture("\"server_name\": \"Ombre\", \"capacity\": 7, \"stage\": \"s\"");
  std::shared_ptr<network::Session> kept;
  fixture.on_each([&](const network::Command& command) { kept = command.sender().lock(); });
  Client staying(fixture.port());
  {
    Client leaving(fixture.port());
    leaving.write(bytes({0x05, 0x7E}));
    ASSERT_TRUE(fixture.wait_header(5));
  }
  for (int i = 0; i < 500 && fixture.notices() == 0; ++i) std::this_thread::sleep_for(2ms);
  UdpClient udp;
  udp.send(status_query, fixture.port());
  EXPECT_EQ(udp.receive(),
            std::optional<std::string>("{\"nam\":\"Ombre\",\"ver\":\"0.2.0\",\"cnt\":1,\"cap\":7,\"stg\":\"s\"}"));
  fixture.on_loop([&] { kept.reset(); });
}

TEST(UdpStatus, AlwaysValidJson) {
  ServerFixture fixture(R"("server_name": "a\"b\\c\n", "stage": "tab\there")");
  UdpClient udp;
  udp.send(status_query, fixture.port());
  const auto answer = udp.receive();
  ASSERT_TRUE(answer);
  std::istringstream in(*answer);
  boost::property_tree::ptree tree;
  ASSERT_NO_THROW(boost::property_tree::read_json(in, tree)) << *answer;
  EXPECT_EQ(tree.get<std::string>("nam"), "a\"b\\c\n");
  EXPECT_EQ(tree.get<std::string>("stg"), "tab\there");
  EXPECT_EQ(tree.get<int>("cnt"), 0);
}

// Other sources are kept apart in the limiter's own test; here every socket is 127.0.0.1.
TEST(UdpStatus, AnswersArePacedPerSource) {
  ServerFixture fixture;
  UdpClient flooder;
  flooder.set_timeout(300);
  for (int i = 0; i < 200; ++i) flooder.send(status_query, fixture.port());
  EXPECT_EQ(flooder.count_received(200), network::status_answer_burst_per_source);

  fixture.advance_ms(1000);
  for (int i = 0; i < 200; ++i) flooder.send(status_query, fixture.port());
  EXPECT_EQ(flooder.count_received(200), network::status_answers_per_source_per_second);
}

class UdpAttribution : public ::testing::Test {
protected:
  void SetUp() override {
    fixture_.on_each([this](const network::Command& command) {
      if (command.header() == 0x21) command.sender().lock()->set_udp_port(udp_.port());
    });
    client_ = std::make_unique<Client>(fixture_.port());
    client_->write(bytes({0x21, 0x7E}));
    ASSERT_TRUE(fixture_.wait_header(0x21));
  }

  test_support::LogCapture log_;
  ServerFixture fixture_;
  UdpClient udp_;
  std::unique_ptr<Client> client_;
};

TEST_F(UdpAttribution, DatagramFromTheAnnouncedPortBelongsToTheSession) {
  UdpClient stranger;
  // Unattributed datagrams have no session, so the receive gate drops them.
  stranger.send(bytes({0x06, 'B'}), fixture_.port());
  stranger.send(bytes({0xF1, 0x07}), fixture_.port());
  udp_.send(bytes({0x05, 'A'}), fixture_.port());
  const auto seen = fixture_.wait_seen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header, 5);
  EXPECT_EQ(seen[1].body, "A");
  EXPECT_TRUE(seen[1].has_sender);
  EXPECT_EQ(seen[1].address, "127.0.0.1");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fixture_.seen().size(), 2u);
}

TEST_F(UdpAttribution, SameAddressOtherPortIsNotTheSession) {
  UdpClient other_port;
  other_port.send(bytes({0x06}), fixture_.port());
  udp_.send(bytes({0x07}), fixture_.port());
  ASSERT_TRUE(fixture_.wait_header(7));
  for (const auto& s : fixture_.seen()) EXPECT_NE(s.header, 6);
}

TEST_F(UdpAttribution, EncryptedDatagramsUseTheSessionsInboundStream) {
  const auto key = fixture_.seen()[0].key;
  const auto iv = fixture_.seen()[0].iv;
  crypto::CfbStream encryptor(crypto::CfbStream::Direction::encrypt, key, iv);
  udp_.send("\xF1" + encryptor.process(bytes({0xE0})), fixture_.port());
  const auto answer = udp_.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("{\"nam\":\"KAV Server\"", 0), 0u);

  udp_.send(bytes({0xF1}), fixture_.port());  // nothing to decrypt: dropped
  udp_.send("\xF1" + encryptor.process(bytes({0x08, 'x', 'y'})), fixture_.port());
  const auto seen = fixture_.wait_seen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header, 8);
  EXPECT_EQ(seen[1].body, "xy");
  EXPECT_TRUE(seen[1].has_sender);
}

TEST_F(UdpAttribution, DatagramCommandsAreBoundedPerSessionApartFromTcpMetering) {
  for (int i = 0; i < 150; ++i) udp_.send(bytes({0x07, 0x00}), fixture_.port());
  // Everything sent has arrived once this TCP frame has been handled after it.
  std::this_thread::sleep_for(100ms);
  client_->write(bytes({0x22, 0x7E}));
  ASSERT_TRUE(fixture_.wait_header(0x22));
  auto seen = fixture_.seen();
  const auto moves = std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.header == 7; });
  EXPECT_EQ(moves, network::datagram_command_burst);
  // Datagram bytes are not in the TCP receive count: two 1-byte frames only.
  EXPECT_EQ(seen.back().received_bytes, 2);

  fixture_.advance_ms(1000);
  for (int i = 0; i < 150; ++i) udp_.send(bytes({0x07, 0x01}), fixture_.port());
  std::this_thread::sleep_for(100ms);
  client_->write(bytes({0x23, 0x7E}));
  ASSERT_TRUE(fixture_.wait_header(0x23));
  seen = fixture_.seen();
  const auto later = std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.header == 7 && s.body == bytes({0x01}); });
  EXPECT_EQ(later, network::datagram_commands_per_second);
}

TEST_F(UdpAttribution, EncryptedDatagramThatDecryptsToNoFrameLeavesTheInboundStreamWhereItWas) {
  const auto key = fixture_.seen()[0].key;
  const auto iv = fixture_.seen()[0].iv;
  crypto::CfbStream client_stream(crypto::CfbStream::Direction::encrypt, key, iv);
  std::string sent;  // every plaintext byte run through the client's stream
  const auto encrypt = [&](const std::string& plain) {
    sent += plain;
    return client_stream.process(plain);
  };
  // What a datagram decrypts to when it is not the client's: the forgery is
  // made at the client's current position, without advancing the client.
  const auto forged = [&](const std::string& decrypts_to) {
    crypto::CfbStream fork(crypto::CfbStream::Direction::encrypt, key, iv);
    fork.process(sent);
    return "\xF1" + fork.process(decrypts_to);
  };
  struct Case {
    const char* name;
    std::string datagram;  // empty: made by forged(decrypts_to)
    std::string decrypts_to;
  };
  const Case cases[] = {
      {"the marker alone", bytes({0xF1}), ""},
      {"an encryption marker inside", "", bytes({0xF1, 0x07})},
      {"a compression marker inside", "", bytes({0xF0, 0x00, 0x05, 0x50, 0x07, 0x61, 0x62, 0x63, 0x64})},
  };
  int frame = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    udp_.send(c.datagram.empty() ? forged(c.decrypts_to) : c.datagram, fixture_.port());
    std::this_thread::sleep_for(50ms);
    // The client's next encrypted TCP frame is still understood.
    const std::string body = "frame " + std::to_string(++frame);
    const std::string plain = bytes({0x24}) + body;
    std::string tcp_frame;
    network::append_frame(tcp_frame, plain, &client_stream);
    sent += plain;
    client_->write(tcp_frame);
    const auto seen = fixture_.wait_seen(static_cast<std::size_t>(frame + 1));
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(frame + 1));
    EXPECT_EQ(seen.back().header, 0x24);
    EXPECT_EQ(seen.back().body, body);
  }
  // And the client's own encrypted datagrams still decrypt.
  udp_.send("\xF1" + encrypt(bytes({0x08, 'o', 'k'})), fixture_.port());
  ASSERT_TRUE(fixture_.wait_header(8));
  EXPECT_EQ(fixture_.seen().back().body, "ok");
}

TEST_F(UdpAttribution, EncryptedDatagramWithAHeaderThatIsNoClientCommandAdvancesTheStreamAndIsDropped) {
  // The client's own datagrams, encrypted at its position: its stream has
  // gone past them, so the server's must too, or nothing it encrypts later
  // would be understood.
  const auto key = fixture_.seen()[0].key;
  const auto iv = fixture_.seen()[0].iv;
  crypto::CfbStream client_stream(crypto::CfbStream::Direction::encrypt, key, iv);
  struct Case {
    const char* name;
    std::string plain;
  };
  const Case cases[] = {
      {"an unknown header", bytes({0x63}) + std::string(40, 'x')},
      {"the internal logout header", bytes({0x01, 0, 0, 0, 1})},
      {"a header the server sends", bytes({0x06, 0, 1, 0, 2, 0, 3, 4, 5})},
      {"bytes whose first one is no command", bytes({0xC3, 0x9A, 0x11, 0x7E, 0x00, 0x42, 0x99})},
  };
  int frame = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    udp_.send("\xF1" + client_stream.process(c.plain), fixture_.port());
    // Made with snprintf rather than the log's formatter: that one's locale
    // cache is filled lazily, and the loop thread formats meanwhile.
    char header[16];
    std::snprintf(header, sizeof header, "0x%08x", static_cast<unsigned>(static_cast<unsigned char>(c.plain[0])));
    const std::string line =
        "ERROR: Dropped datagram " + std::string(header) + " of user 0 from 127.0.0.1: no client command";
    EXPECT_TRUE(log_.wait_for(line));
    // The client's next encrypted TCP frame is understood, and nothing of the datagram reached the handler.
    const std::string body = "frame " + std::to_string(++frame);
    std::string tcp_frame;
    network::append_frame(tcp_frame, bytes({0x24}) + body, &client_stream);
    client_->write(tcp_frame);
    const auto seen = fixture_.wait_seen(static_cast<std::size_t>(frame + 1));
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(frame + 1));
    EXPECT_EQ(seen.back().header, 0x24);
    EXPECT_EQ(seen.back().body, body);
  }
  // One line each, within the line budget of the session.
  fixture_.advance(1);
  for (int i = 0; i < 20; ++i) udp_.send("\xF1" + client_stream.process(bytes({0x63})), fixture_.port());
  udp_.send("\xF1" + client_stream.process(bytes({0x08, 'o', 'k'})), fixture_.port());
  ASSERT_TRUE(fixture_.wait_header(8));
  EXPECT_EQ(fixture_.seen().back().body, "ok");
  int dropped_lines = 0;
  for (const auto& m : log_.messages()) dropped_lines += m.find("Dropped datagram 0x00000063") != std::string::npos;
  EXPECT_LE(dropped_lines, base::peer_lines_per_second + 1);
}

// Once the peer uses its inbound stream, a plain datagram from its address
// and port is somebody else's (anyone can send from there): it is dropped
// with a line, whichever way the stream came into use; a plain status query
// is still answered, and the peer's encrypted datagrams still decrypt.
TEST_F(UdpAttribution, OnceThePeerEncryptsOnlyEncryptedDatagramsAreItsOwn) {
  struct Case {
    const char* name;
    // Puts the stream to use, with one command (0x08) for the handler.
    std::function<void(Client&, UdpClient&, crypto::CfbStream&)> encrypt;
  };
  const Case cases[] = {
      {"an encrypted frame over the connection",
       [](Client& client, UdpClient&, crypto::CfbStream& stream) {
         std::string frame;
         network::append_frame(frame, bytes({0x08}), &stream);
         client.write(frame);
       }},
      {"an encrypted datagram",
       [this](Client&, UdpClient& udp, crypto::CfbStream& stream) {
         udp.send("\xF1" + stream.process(bytes({0x08})), fixture_.port());
       }},
  };
  // Each case has a session of its own, its datagrams from a port of its
  // own; all stay connected, so that no disconnect notice comes between.
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<UdpClient>> sockets;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    sockets.push_back(std::make_unique<UdpClient>());
    UdpClient& udp = *sockets.back();
    fixture_.on_each([&udp](const network::Command& command) {
      if (command.header() == 0x21) command.sender().lock()->set_udp_port(udp.port());
    });
    clients.push_back(std::make_unique<Client>(fixture_.port()));
    Client& client = *clients.back();
    const std::size_t handled = fixture_.seen().size();
    client.write(bytes({0x21, 0x7E}));
    const auto seen = fixture_.wait_seen(handled + 1);
    ASSERT_EQ(seen.size(), handled + 1);
    ASSERT_EQ(seen.back().header, 0x21);
    crypto::CfbStream stream(crypto::CfbStream::Direction::encrypt, seen.back().key, seen.back().iv);
    const std::size_t before = seen.size();

    udp.send(bytes({0x07, 'p'}), fixture_.port());  // plain before the stream is used: the peer's
    ASSERT_EQ(fixture_.wait_seen(before + 1).size(), before + 1);
    c.encrypt(client, udp, stream);
    ASSERT_EQ(fixture_.wait_seen(before + 2).size(), before + 2);
    EXPECT_EQ(fixture_.seen().back().header, 8);

    udp.send(bytes({0x07, 'f'}), fixture_.port());  // plain now: not the peer's
    EXPECT_TRUE(log_.wait_for("ERROR: Dropped datagram 0x00000007 of user 0 from 127.0.0.1: not encrypted"));
    udp.send(status_query, fixture_.port());
    const auto answer = udp.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("{\"nam\":", 0), 0u);
    udp.send("\xF1" + stream.process(bytes({0x07, 'e'})), fixture_.port());
    const auto after = fixture_.wait_seen(before + 3);
    ASSERT_EQ(after.size(), before + 3);
    EXPECT_EQ(after.back().body, "e");
    fixture_.on_each(nullptr);
  }
}

// While the session is held, forged plain datagrams take none of the places
// kept for the peer's own, which still come through at the hold's end.
TEST_F(UdpAttribution, ForgedPlainDatagramsDoNotCrowdOutTheHeldPeersOwn) {
  const auto key = fixture_.seen()[0].key;
  const auto iv = fixture_.seen()[0].iv;
  crypto::CfbStream stream(crypto::CfbStream::Direction::encrypt, key, iv);
  std::shared_ptr<network::Session> held;
  fixture_.on_each([&](const network::Command& command) {
    if (command.header() != 0x25) return;
    held = command.sender().lock();
    held->hold_for_answer();
  });
  std::string frame;
  network::append_frame(frame, bytes({0x25}), &stream);
  client_->write(frame);
  ASSERT_TRUE(fixture_.wait_header(0x25));
  for (std::size_t i = 0; i < network::max_deferred_datagrams; ++i) udp_.send(bytes({0x07, 'f'}), fixture_.port());
  udp_.send("\xF1" + stream.process(bytes({0x08, 'o', 'k'})), fixture_.port());
  // Everything sent has arrived once the status answer sent after it has.
  udp_.send(status_query, fixture_.port());
  ASSERT_TRUE(udp_.receive());
  fixture_.on_loop([&] { held->release_without_answer(); });
  ASSERT_TRUE(fixture_.wait_header(8));
  for (const auto& s : fixture_.seen()) EXPECT_NE(s.header, 7);
  fixture_.on_loop([&] { held.reset(); });
}

TEST(UdpAnswers, AnAnswerToADatagramCommandLeavesAtOnceHoweverRecentlyTheSessionWrote) {
  // The write interval never passes and the clock stands still: an answer
  // that waited for the scheduler's tick would never come. The session has
  // just written the answer to its TCP command.
  ServerFixture fixture("", [](network::Server& server) { server.set_write_interval(std::chrono::hours(1)); });
  UdpClient udp;
  fixture.on_each([&](const network::Command& command) {
    auto session = command.sender().lock();
    if (command.header() == 0x21) session->set_udp_port(udp.port());
    session->send(network::Command(command.header() + 1, "answer"));
  });
  Client client(fixture.port());
  client.write(bytes({0x21, 0x7E}));
  EXPECT_EQ(client.read_frame(), "\x22" "answer\x7E");
  udp.send(bytes({0x30}), fixture.port());
  EXPECT_EQ(client.read_frame(), "\x31" "answer\x7E");
}

TEST_F(UdpAttribution, HeaderOneDatagramNeverReachesTheHandler) {
  udp_.send(bytes({0x01, 0x00, 0x00, 0x00, 0x01}), fixture_.port());
  udp_.send(bytes({0x05}), fixture_.port());
  ASSERT_TRUE(fixture_.wait_header(5));
  for (const auto& s : fixture_.seen()) EXPECT_NE(s.header, 1);
}

TEST(UdpTestPacket, FiveDatagramsToTheAnnouncedEndpoint) {
  ServerFixture fixture;
  UdpClient udp;
  fixture.on_loop([&] { fixture.server().send_udp_test("127.0.0.1", udp.port()); });
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(udp.receive(), std::optional<std::string>("KAV UDP Test Packet"));
  }
}

TEST(UdpTestPacket, EndpointIsBuiltFromTheNumericAddressWithoutALookup) {
  struct Case {
    const char* address;
    bool built;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"192.168.0.5", true}, {"10.255.0.1", true}, {"0.0.0.0", true},
      // Names are never looked up; other texts are no address.
      {"localhost", false}, {"", false}, {"::1", false}, {"1.2.3", false}, {"127.0.0.1:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto endpoint = network::numeric_udp_endpoint(c.address, 40000);
    ASSERT_EQ(endpoint.has_value(), c.built);
    if (!c.built) continue;
    EXPECT_EQ(endpoint->address().to_string(), c.address);
    EXPECT_EQ(endpoint->port(), 40000);
  }
}

// Finds the server's UDP socket among our descriptors and asks the kernel to
// report ICMP errors on it, so that a datagram sent to a closed port makes the
// pending receive fail.
void report_icmp_errors(std::uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    int type = 0;
    socklen_t type_size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_in address{};
    socklen_t address_size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) != 0) continue;
    if (address.sin_family != AF_INET || ntohs(address.sin_port) != port || address.sin_addr.s_addr != INADDR_ANY)
      continue;
    const int on = 1;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    return;
  }
  FAIL() << "server's UDP socket not found";
}

TEST(UdpReceiveError, IsReportedAndReceptionGoesOn) {
  test_support::LogCapture log;
  ServerFixture fixture;
  report_icmp_errors(fixture.port());
  const auto closed_port = test_support::free_port();
  fixture.on_loop([&] {
    fixture.server().send_datagram("x", {boost::asio::ip::make_address_v4("127.0.0.1"), closed_port});
  });
  ASSERT_TRUE(log.wait_for("ERROR: Connection refused"));
  UdpClient udp;
  udp.send(status_query, fixture.port());
  const auto answer = udp.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("{\"nam\"", 0), 0u);
}

}  // namespace
}  // namespace network_test
