#include "network/metering_window.hpp"

namespace network {

void MeteringWindow::add(std::int64_t bytes, std::int64_t now_seconds) {
  bytes_ += bytes;
  const std::int64_t elapsed = now_seconds - start_seconds_;
  if (elapsed >= metering_halving_seconds) {
    bytes_ /= 2;
    start_seconds_ = now_seconds - elapsed / 2;
  }
}

double MeteringWindow::rate(std::int64_t now_seconds) const {
  std::int64_t elapsed = now_seconds - start_seconds_;
  if (elapsed < 1) elapsed = 1;
  return static_cast<double>(bytes_) / static_cast<double>(elapsed);
}

}  // namespace network
