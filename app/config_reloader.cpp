#include "app/config_reloader.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "base/stop_signals.hpp"

namespace app {

ConfigReloader::ConfigReloader(boost::asio::io_context& loop, Read read, Apply apply)
    : loop_(loop), read_(std::move(read)), apply_(std::make_shared<Apply>(std::move(apply))) {
  const base::StopSignalsBlocked blocked;
  worker_ = std::thread([this] { work(); });
}

ConfigReloader::~ConfigReloader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
  // Handlers still queued on the loop find nothing to call. They run on the
  // loop thread, as this destructor does, so none is running now.
  *apply_ = nullptr;
}

void ConfigReloader::request() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_ = true;
  }
  wake_.notify_all();
}

void ConfigReloader::work() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return requested_ || stopping_; });
      if (stopping_) return;
      requested_ = false;
    }
    auto config = std::make_shared<const base::Config>(read_());
    std::weak_ptr<Apply> apply = apply_;
    boost::asio::post(loop_, [apply, config] {
      if (const auto target = apply.lock()) {
        if (*target) (*target)(*config);
      }
    });
  }
}

}  // namespace app
