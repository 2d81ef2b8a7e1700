/*
 * Turns steady-clock instants into microsecond stamps, packs them into a Move's three 16-bit
 * fields and back, and supplies the benchmark's sleep and polling helpers.
 */
#include "bench/suite/stamps.hpp"

#include <thread>

#include "tests/support/wait.hpp"

namespace bench {

namespace {

constexpr std::chrono::milliseconds poll_interval{2};

// Set during static initialisation, so an instant taken earlier gives a negative stamp.
const SteadyClock::time_point generator_epoch = SteadyClock::now();

}  // namespace

std::int64_t micros_since_epoch(SteadyClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at - generator_epoch).count();
}

ombrelin::client::MoveRecord stamped_move(std::int64_t sent_us) {
  ombrelin::client::MoveRecord record;
  // Each cast keeps the low 16 bits of its shift: 4295098371 (0x100020003) is stored as 1, 2, 3.
  // Bits above the 48th are lost, so a negative stamp does not come back as itself.
  record.first = static_cast<std::uint16_t>(sent_us >> 32);
  record.second = static_cast<std::uint16_t>(sent_us >> 16);
  record.third = static_cast<std::uint16_t>(sent_us);
  return record;
}

std::int64_t stamped_move_us(const ombrelin::client::MoveRecord& record) {
  return (static_cast<std::int64_t>(record.first) << 32) | (static_cast<std::int64_t>(record.second) << 16) |
         static_cast<std::int64_t>(record.third);
}

void sleep_for_seconds(double seconds) {
  std::this_thread::sleep_for(
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds)));
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return test_support::wait_until(done, limit, poll_interval);
}

}  // namespace bench
