#include "app/config_reloader.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "tests/support/net.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;

// A read that waits until the test lets it finish, and counts how often it ran.
class GatedRead {
public:
  explicit GatedRead(std::string path) : path_(std::move(path)) {}

  base::Config operator()() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [this] { return opened_ >= started_; });
    return base::Config("{}", path_, base::Config::Report::keep);
  }
  void open_one() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++opened_;
    changed_.notify_all();
  }
  bool wait_started(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return started_ >= count; });
  }
  int started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

private:
  std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int opened_ = 0;
};

class ConfigReloaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = temp_.path() + "/config.json";
    write(R"({"capacity": 3})");
    loop_thread_ = std::thread([this] { loop_.run(); });
  }
  void TearDown() override {
    work_.reset();
    loop_.stop();
    loop_thread_.join();
  }
  void write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  // Runs `f` on the loop thread and waits for it.
  template <typename F>
  void on_loop(F f) {
    std::promise<void> done;
    boost::asio::post(loop_, [&] {
      f();
      done.set_value();
    });
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(10s));
  }

  test_support::TempDir temp_;
  std::string path_;
  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(loop_);
  std::thread loop_thread_;
};

TEST_F(ConfigReloaderTest, ReadsOffTheLoopAndAppliesOnIt) {
  GatedRead read(path_);
  std::mutex mutex;
  std::vector<std::int32_t> applied;
  std::vector<std::thread::id> applied_on;
  std::thread::id loop_id;
  on_loop([&] { loop_id = std::this_thread::get_id(); });
  {
    app::ConfigReloader reloader(
        loop_, [&] { return read(); },
        [&](const base::Config& config) {
          std::lock_guard<std::mutex> lock(mutex);
          applied.push_back(config.capacity());
          applied_on.push_back(std::this_thread::get_id());
        });
    on_loop([&] { reloader.request(); });
    ASSERT_TRUE(read.wait_started(1));
    // The read is held: the loop still runs other work meanwhile.
    on_loop([] {});
    // Two more requests while the first read runs fold into one more read,
    // which sees the file as it is after them.
    on_loop([&] { reloader.request(); });
    on_loop([&] { reloader.request(); });
    write(R"({"capacity": 7})");
    read.open_one();
    ASSERT_TRUE(read.wait_started(2));
    read.open_one();
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return applied.size() == 2;
        },
        10s));
    on_loop([] {});  // would see a third apply, had there been one
    EXPECT_EQ(2, read.started());
  }
  std::lock_guard<std::mutex> lock(mutex);
  // The first read began before the file changed but ran on after it: it may see either.
  ASSERT_EQ(2u, applied.size());
  EXPECT_EQ(7, applied[1]);
  for (const auto& id : applied_on) EXPECT_EQ(loop_id, id);
}

TEST_F(ConfigReloaderTest, AResultStillQueuedWhenItGoesIsNeverApplied) {
  GatedRead read(path_);
  std::atomic<int> applied{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    app::ConfigReloader reloader(loop_, [&] { return read(); }, [&](const base::Config&) { ++applied; });
    on_loop([&] { reloader.request(); });
    ASSERT_TRUE(read.wait_started(1));
    // The loop is busy while the read ends, so its result waits in the queue;
    // the reloader goes meanwhile (nothing of the loop runs beside it).
    boost::asio::post(loop_, [released] { released.wait_for(10s); });
    read.open_one();
  }
  release.set_value();
  on_loop([] {});
  EXPECT_EQ(0, applied.load());
}

}  // namespace
