// The SDK's datagram side: the status query reaches a room on either family.

#include "client/udp.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace {

namespace ip = boost::asio::ip;

// Answers one datagram on `address` with "answer", from a thread of its own.
class OneAnswer {
public:
  explicit OneAnswer(const char* address) : socket_(io_) {
    boost::system::error_code error;
    const ip::udp::endpoint local(ip::make_address(address), 0);
    socket_.open(local.protocol(), error);
    if (!error) socket_.bind(local, error);
    usable_ = !error;
    if (!usable_) return;
    thread_ = std::thread([this] {
      char byte = 0;
      ip::udp::endpoint from;
      boost::system::error_code ignored;
      socket_.receive_from(boost::asio::buffer(&byte, 1), from, 0, ignored);
      if (!ignored) socket_.send_to(boost::asio::buffer(std::string("answer")), from, 0, ignored);
    });
  }
  ~OneAnswer() {
    boost::system::error_code ignored;
    if (thread_.joinable()) {
      // Wakes a receive that got nothing.
      ip::udp::socket poke(io_, socket_.local_endpoint().protocol());
      poke.send_to(boost::asio::buffer(std::string("x")), socket_.local_endpoint(), 0, ignored);
      thread_.join();
    }
    socket_.close(ignored);
  }
  bool usable() const { return usable_; }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

private:
  boost::asio::io_context io_;
  ip::udp::socket socket_;
  bool usable_ = false;
  std::thread thread_;
};

TEST(QueryStatus, AsksARoomOnEitherFamily) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    OneAnswer room(address);
    if (!room.usable()) GTEST_SKIP() << "no " << address << " here";
    EXPECT_EQ(ombrelin::client::query_status(address, room.port(), std::chrono::milliseconds(2000)),
              std::optional<std::string>("answer"));
  }
}

}  // namespace
