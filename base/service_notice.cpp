#include "base/service_notice.hpp"

#include <ctime>

#include <systemd/sd-daemon.h>

namespace base {

namespace {

// The status text is ours, but keep it to one line so it can't add fields.
std::string one_line(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

std::string monotonic_usec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const unsigned long long usec =
      static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  return std::to_string(usec);
}

}  // namespace

void notify_ready(const std::string& status) {
  const std::string state = "READY=1\nSTATUS=" + one_line(status);
  sd_notify(0, state.c_str());
}

void notify_reloading() {
  const std::string state = "RELOADING=1\nMONOTONIC_USEC=" + monotonic_usec();
  sd_notify(0, state.c_str());
}

void notify_stopping() { sd_notify(0, "STOPPING=1"); }

bool notify_main_pid(int pid, unsigned long long barrier_timeout_us) {
  const std::string state = "MAINPID=" + std::to_string(pid);
  if (sd_notify(0, state.c_str()) <= 0) return false;
  sd_notify_barrier(0, barrier_timeout_us);
  return true;
}

}  // namespace base
