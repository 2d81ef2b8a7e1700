/*
 * Sets up what the scenarios share. The constructor starts the worker pool, makes the client keys
 * on temporary threads and leaves a UDP receive loop running on worker 0's context. The server
 * methods then either start a server from the configured binary or, where the scenario allows it,
 * use the connected one.
 */
#include "bench/suite/generator.hpp"

#include <array>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "bench/suite/worker_pool.hpp"

namespace bench {

struct Generator::UdpSink {
  // Port 0 lets the system pick a free port, which udp_sink_port() reads back from the socket.
  explicit UdpSink(boost::asio::io_context& context)
      : socket(context, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
  void do_receive() {
    socket.async_receive(boost::asio::buffer(buffer), [this](const boost::system::error_code& error, std::size_t) {
      // Only an aborted receive or a closed socket ends the loop; after any other error it goes on
      // receiving.
      if (error == boost::asio::error::operation_aborted || !socket.is_open()) return;
      do_receive();
    });
  }
  boost::asio::ip::udp::socket socket;
  std::array<char, 2048> buffer{};
};

Generator::Generator(const Options& options)
    : options_(options), pool_(std::make_unique<WorkerPool>(std::max<std::size_t>(1, options.threads))) {
  // One key per thread, made in parallel: nothing shares a key between threads.
  keys_.resize(pool_->size());
  std::vector<std::thread> makers;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    // Each thread writes only its own element, and keys_ already has its final size, so no lock is
    // needed before the joins.
    makers.emplace_back([this, i] { keys_[i] = ombrelin::client::ClientKey::generate(client_key_bits); });
  }
  for (auto& maker : makers) maker.join();
  sink_ = std::make_unique<UdpSink>(pool_->context(0));
  pool_->post(0, [this] { sink_->do_receive(); });
}

Generator::~Generator() {
  // The socket is closed through worker 0, whose context also runs its receive handlers.
  pool_->run_on_each([this](std::size_t i) {
    if (i == 0) {
      boost::system::error_code ignored;
      sink_->socket.close(ignored);
    }
  });
  pool_.reset();
}

std::uint16_t Generator::udp_sink_port() const { return sink_->socket.local_endpoint().port(); }

std::unique_ptr<ServerUnderTest> Generator::server(int capacity, ReceiveLimits limits) const {
  if (options_.connected()) return std::make_unique<ServerUnderTest>(options_);
  return std::make_unique<ServerUnderTest>(options_.server_binary, capacity, limits);
}

std::unique_ptr<ServerUnderTest> Generator::configured_server(int capacity, ReceiveLimits limits,
                                                              const std::string& extra_members) const {
  if (options_.connected()) throw std::runtime_error("this scenario writes its server's config.json: not with --connect");
  return std::make_unique<ServerUnderTest>(options_.server_binary, capacity, limits, extra_members);
}

}  // namespace bench
