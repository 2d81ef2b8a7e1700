#include "client/rate_pacer.hpp"

#include <cmath>

namespace ombrelin::client {

namespace {
// The server halves its count and its window every 15 to 30 seconds with
// rounding that can lift the measure a little; keep a margin below the budget.
constexpr double budget_margin = 0.9;
// The server's clock ticks in whole seconds that need not line up with ours.
constexpr auto second_boundary_slack = std::chrono::milliseconds(20);
}  // namespace

RatePacer::RatePacer(double budget_bytes_per_second) : budget_(budget_bytes_per_second * budget_margin) {}

void RatePacer::set_budget(double budget_bytes_per_second) { budget_ = budget_bytes_per_second * budget_margin; }

void RatePacer::start(Clock::time_point at) {
  started_ = at;
  counted_bytes_ = 0;
}

RatePacer::Clock::duration RatePacer::delay_for(std::size_t frame_bytes, Clock::time_point now) const {
  if (!enabled()) return Clock::duration::zero();
  const double total = static_cast<double>(counted_bytes_ + frame_bytes);
  // Within the first second the server takes the window as one second long.
  if (total <= budget_) return Clock::duration::zero();
  // The server's whole seconds since its window start are at least our whole
  // seconds since the connection, so waiting until ours reach `needed` is enough.
  const auto needed = std::chrono::seconds(static_cast<long long>(std::ceil(total / budget_)));
  const auto ready_at = started_ + needed + second_boundary_slack;
  return ready_at > now ? ready_at - now : Clock::duration::zero();
}

void RatePacer::sent(std::size_t frame_bytes) { counted_bytes_ += frame_bytes; }

double RatePacer::measured_rate(Clock::time_point now) const {
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
  return static_cast<double>(counted_bytes_) / static_cast<double>(whole_seconds < 1 ? 1 : whole_seconds);
}

}  // namespace ombrelin::client
