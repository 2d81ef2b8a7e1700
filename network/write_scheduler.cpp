#include "network/write_scheduler.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace network {

namespace {

/// The scheduler's timer runs on the real monotonic clock whatever clock its
/// decisions take (tests stop that one).
std::int64_t timer_now_ms() { return steady_milliseconds().count(); }

constexpr auto tick_period = std::chrono::milliseconds(1);
/// Writers asked to release their buffers are asked after this many intervals.
constexpr std::int64_t release_intervals = 4;

}  // namespace

WriteScheduler::WriteScheduler(boost::asio::io_context& io_context, MillisecondsClock clock)
    : io_context_(io_context),
      clock_(std::move(clock)),
      shortest_(shortest_busy_write_interval),
      longest_(longest_busy_write_interval),
      timer_(io_context) {}

WriteScheduler::WriteScheduler(boost::asio::io_context& io_context, MillisecondsClock clock,
                               std::chrono::milliseconds interval)
    : io_context_(io_context), clock_(std::move(clock)), shortest_(interval), longest_(interval), timer_(io_context) {}

std::int64_t WriteScheduler::interval_ms() const {
  // Each waiting writer writes about once per interval.
  const auto writers = static_cast<std::int64_t>(waiting_count_) + 1;
  const std::int64_t spread = (writers * 1000 + busy_writes_per_second - 1) / busy_writes_per_second;
  return std::clamp<std::int64_t>(spread, shortest_.count(), longest_.count());
}

void WriteScheduler::schedule(std::shared_ptr<ScheduledWriter> writer, std::int64_t last_write_ms) {
  const std::int64_t interval = interval_ms();
  const std::int64_t since = now() - last_write_ms;
  if (since >= interval) {
    due_.push_back(std::move(writer));
    if (!due_posted_) {
      // One task for every writer of this pass: it runs after the handlers
      // already queued, so each writer's frames of the pass go out together.
      due_posted_ = true;
      boost::asio::post(io_context_, [this]() { write_due(); });
    }
    return;
  }
  const std::int64_t timer_now = timer_now_ms();
  if (waiting_count_ == 0) swept_to_ms_ = timer_now;
  const std::int64_t due = timer_now + (interval - std::max<std::int64_t>(since, 0));
  wheel_[static_cast<std::size_t>(due) % wheel_slots].push_back(Waiting{due, std::move(writer)});
  ++waiting_count_;
  arm_tick();
}

void WriteScheduler::release_later(std::shared_ptr<ScheduledWriter> writer) {
  if (releasing_.empty()) release_due_ms_ = timer_now_ms() + release_intervals * longest_.count();
  releasing_.push_back(std::move(writer));
  arm_tick();
}

void WriteScheduler::arm_tick() {
  if (timer_armed_) return;
  timer_armed_ = true;
  timer_.expires_after(tick_period);
  timer_.async_wait([this](const boost::system::error_code& error) {
    timer_armed_ = false;
    if (!error) tick();
  });
}

void WriteScheduler::tick() {
  const std::int64_t timer_now = timer_now_ms();
  if (waiting_count_ > 0) {
    // Every slot from the last look up to now, at most one turn of the wheel
    // (after a long stall every slot is due).
    const std::int64_t from = std::max(swept_to_ms_, timer_now - static_cast<std::int64_t>(wheel_slots) + 1);
    for (std::int64_t ms = from; ms <= timer_now; ++ms) {
      auto& slot = wheel_[static_cast<std::size_t>(ms) % wheel_slots];
      // A writer due a turn or more later shares the slot and stays.
      auto kept = slot.begin();
      for (auto& entry : slot) {
        if (entry.due_ms <= timer_now) {
          ready_.push_back(std::move(entry.writer));
        } else {
          if (&*kept != &entry) *kept = std::move(entry);
          ++kept;
        }
      }
      slot.erase(kept, slot.end());
    }
    swept_to_ms_ = timer_now + 1;
    waiting_count_ -= ready_.size();
    write_all(ready_);
  }
  if (!releasing_.empty() && timer_now >= release_due_ms_) {
    std::vector<std::shared_ptr<ScheduledWriter>> batch;
    batch.swap(releasing_);
    // Those still writing list themselves again, for another look later.
    release_due_ms_ = timer_now + release_intervals * longest_.count();
    for (auto& writer : batch) writer->release_if_idle();
    batch.clear();
    if (releasing_.empty()) releasing_.swap(batch);
  }
  if (waiting_count_ > 0 || !releasing_.empty()) arm_tick();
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
  // Encrypting streams one at a time leaves the AES unit waiting on each
  // block's predecessor; together they fill it. Nothing runs in between, so
  // the queues handed over stay as they are until the batch has run.
  // What the writers gather may queue more for others, or end a session and
  // so broadcast its notice: all of that happens before anything is handed
  // to the batch, whose bytes must then stay where they are.
  for (auto& writer : batch) writer->gather_output();
  for (auto& writer : batch) writer->prepare_write(cipher_batch_);
  cipher_batch_.run();
  for (auto& writer : batch) writer->write_scheduled();
  batch.clear();
  if (writers.empty()) writers.swap(batch);
}

}  // namespace network
