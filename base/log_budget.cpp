/*
 * Passes lines to the log until the second's quota is spent, then keeps just a count and the
 * latest line.
 */
#include "base/log_budget.hpp"

#include "base/logger.hpp"

namespace base {

void LogBudget::write(bool error, const std::string& message, std::int64_t now_seconds) {
  if (now_seconds != second_) {
    // The old second's summary goes out ahead of the new line and uses none of its quota.
    flush();
    second_ = now_seconds;
    written_ = 0;
  }
  if (written_ < lines_per_second_) {
    ++written_;
    if (error) {
      log_error(message);
    } else {
      log_info(message);
    }
    return;
  }
  // With a quota of 5, eight lines in one second leave 3 here, and the eighth is shown with "(3
  // more)".
  ++held_back_;
  last_held_back_ = message;
  last_held_back_error_ = error;
}

void LogBudget::flush() {
  if (held_back_ == 0) return;
  const std::string summary = format_message("%s (%d more)", last_held_back_, held_back_);
  held_back_ = 0;
  last_held_back_.clear();
  if (last_held_back_error_) {
    log_error(summary);
  } else {
    log_info(summary);
  }
}

}  // namespace base
