#include "network/write_scheduler.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace network {

WriteScheduler::WriteScheduler(boost::asio::io_context& io_context, MillisecondsClock clock,
                               std::chrono::milliseconds interval)
    : io_context_(io_context), clock_(std::move(clock)), interval_(interval), timer_(io_context) {}

void WriteScheduler::schedule(std::shared_ptr<ScheduledWriter> writer, std::int64_t last_write_ms) {
  if (now() - last_write_ms >= interval_.count()) {
    due_.push_back(std::move(writer));
    if (!due_posted_) {
      // One task for every writer of this pass: it runs after the handlers
      // already queued, so each writer's frames of the pass go out together.
      due_posted_ = true;
      boost::asio::post(io_context_, [this]() { write_due(); });
    }
    return;
  }
  waiting_.push_back(std::move(writer));
  arm_tick();
}

void WriteScheduler::release_later(std::shared_ptr<ScheduledWriter> writer) {
  releasing_.push_back(std::move(writer));
  arm_tick();
}

void WriteScheduler::arm_tick() {
  if (timer_armed_) return;
  timer_armed_ = true;
  timer_.expires_after(interval_);
  timer_.async_wait([this](const boost::system::error_code& error) {
    timer_armed_ = false;
    if (!error) tick();
  });
}

void WriteScheduler::tick() {
  write_all(waiting_);
  std::vector<std::shared_ptr<ScheduledWriter>> batch;
  batch.swap(releasing_);
  for (auto& writer : batch) writer->release_if_idle();
  batch.clear();
  if (releasing_.empty()) releasing_.swap(batch);
}

void WriteScheduler::write_due() {
  due_posted_ = false;
  write_all(due_);
}

void WriteScheduler::write_all(std::vector<std::shared_ptr<ScheduledWriter>>& writers) {
  // A write may schedule writers again (a failed write ends its session, and
  // the game tells everybody): they land in the emptied list, for their own
  // task or tick. The list's storage is kept for the next pass.
  std::vector<std::shared_ptr<ScheduledWriter>> batch;
  batch.swap(writers);
  for (auto& writer : batch) writer->write_scheduled();
  batch.clear();
  if (writers.empty()) writers.swap(batch);
}

}  // namespace network
