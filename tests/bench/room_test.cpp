#include <atomic>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "bench/suite/game_connection.hpp"
#include "bench/suite/room.hpp"
#include "bench/suite/worker_pool.hpp"

namespace {

using bench::GameConnection;

/// Whether `connection` is open, asked on its thread (worker 0), where its state lives.
bool open_on_its_thread(bench::WorkerPool& pool, const std::shared_ptr<GameConnection>& connection) {
  std::atomic<bool> open{false};
  EXPECT_TRUE(pool.run_on_each([&](std::size_t) { open = connection->is_open(); }));
  return open;
}

// A scenario that throws leaves its room to the unwinding: the connections'
// callbacks write to counters that go with it, so the room must close them.
TEST(Room, ClosesItsConnectionsWhenEmptiedOrGone) {
  boost::asio::io_context io;
  // A listener nobody accepts on: the kernel completes the connects anyway.
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::address_v4::loopback(), 0});
  const auto endpoint = listener.local_endpoint();
  bench::WorkerPool pool(1);
  const auto connect = [&](bench::Room& room) {
    auto connection = std::make_shared<GameConnection>(pool.context(0), nullptr, bench::Goal::admitted, "r", 0,
                                                       GameConnection::Callbacks{});
    room.add(connection, 0);
    pool.post(0, [connection, endpoint] { connection->start(endpoint); });
    return connection;
  };

  std::shared_ptr<GameConnection> kept;
  std::shared_ptr<GameConnection> emptied;
  {
    bench::Room room(pool);
    emptied = connect(room);
    ASSERT_TRUE(open_on_its_thread(pool, emptied));
    room.empty();
    EXPECT_FALSE(open_on_its_thread(pool, emptied));
    EXPECT_TRUE(room.connections.empty());

    kept = connect(room);
    ASSERT_TRUE(open_on_its_thread(pool, kept));
  }
  EXPECT_FALSE(open_on_its_thread(pool, kept));
}

}  // namespace
