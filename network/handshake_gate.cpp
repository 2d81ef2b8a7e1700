#include "network/handshake_gate.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

namespace network {

namespace {

// However the clock reads (a test's stands still), a parked read is looked
// at again this soon at the latest.
constexpr std::int64_t longest_wait_us = 10000;

}  // namespace

HandshakeGate::HandshakeGate(boost::asio::io_context& io_context, MicrosecondsClock clock)
    : io_context_(io_context), clock_(std::move(clock)), timer_(io_context) {}

void HandshakeGate::park(std::shared_ptr<ParkedReader> reader) {
  parked_.push_back(std::move(reader));
  arm();
}

void HandshakeGate::arm() {
  if (armed_ || parked_.empty()) return;
  armed_ = true;
  const std::int64_t wait = std::clamp<std::int64_t>(budget_.wait_us(clock_().count()), 0, longest_wait_us);
  if (wait == 0) {
    boost::asio::post(io_context_, [this]() {
      armed_ = false;
      resume_next();
    });
    return;
  }
  timer_.expires_after(std::chrono::microseconds(wait));
  timer_.async_wait([this](const boost::system::error_code& error) {
    armed_ = false;
    if (error) return;
    resume_next();
  });
}

void HandshakeGate::resume_next() {
  if (parked_.empty()) return;
  if (!budget_.allows(clock_().count())) {
    arm();
    return;
  }
  std::shared_ptr<ParkedReader> reader = std::move(parked_.front());
  parked_.pop_front();
  reader->read_parked();
  // The next one in a task of its own, behind what became ready meanwhile.
  arm();
}

}  // namespace network
