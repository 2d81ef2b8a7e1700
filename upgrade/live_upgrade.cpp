#include "upgrade/live_upgrade.hpp"

#include <cerrno>
#include <csignal>
#include <exception>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <tuple>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "upgrade/inheritance.hpp"
#include "upgrade/next_image.hpp"
#include "base/build_version.hpp"
#include "base/service_notice.hpp"
#include "base/logger.hpp"

extern char** environ;

namespace upgrade {

namespace {

constexpr const char* deleted_suffix = " (deleted)";
// How long the handover waits for the service manager to have read the new main pid.
constexpr unsigned long long main_pid_barrier_us = 1000000;
// The signals that wait, blocked, while the child restores the room.
constexpr int handed_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};

void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Every descriptor of ours is closed on exec: a child keeps only those it is
// given (NextImage::start).
bool close_all_on_exec(std::string& error) {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) {
    error = std::string("opendir /proc/self/fd: ") + std::strerror(errno);
    return false;
  }
  const int own = dirfd(directory);
  std::vector<int> descriptors;
  while (const dirent* entry = readdir(directory)) {
    char* end = nullptr;
    const long value = std::strtol(entry->d_name, &end, 10);
    if (*entry->d_name == '\0' || *end != '\0' || value < 3 || value == own) continue;
    descriptors.push_back(static_cast<int>(value));
  }
  closedir(directory);
  for (const int descriptor : descriptors) {
    const int flags = fcntl(descriptor, F_GETFD);
    if (flags >= 0) fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
  }
  return true;
}

// A sealed memory file holding `bytes`: nothing reaches a disk, and nobody
// can change it once sealed. Its descriptor, or -1 with `error`.
int sealed_memory_file(const std::string& bytes, std::string& error) {
  const int descriptor = memfd_create("ombrelin-room-state", MFD_ALLOW_SEALING);
  if (descriptor < 0) {
    error = std::string("memfd_create: ") + std::strerror(errno);
    return -1;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(descriptor, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error = std::string("write to the state's memory file: ") + std::strerror(errno);
      close(descriptor);
      return -1;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (fcntl(descriptor, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    error = std::string("F_ADD_SEALS: ") + std::strerror(errno);
    close(descriptor);
    return -1;
  }
  return descriptor;
}

}  // namespace

std::string unsettled_text(const network::UnsettledSessions& unsettled) {
  std::string text;
  if (unsettled.held > 0) {
    text = std::to_string(unsettled.held) + (unsettled.held == 1 ? " session" : " sessions") +
           " still waiting for an answer being signed";
  }
  if (unsettled.kept_input > 0) {
    if (!text.empty()) text += ", ";
    text += std::to_string(unsettled.kept_input) + (unsettled.kept_input == 1 ? " session" : " sessions") +
            " still handling what came during a signature";
  }
  return text;
}

std::string own_binary_path() {
  std::string path(4096, '\0');
  const ssize_t size = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (size <= 0) return {};
  path.resize(static_cast<std::size_t>(size));
  const std::string suffix = deleted_suffix;
  if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    path.resize(path.size() - suffix.size());
  }
  return path;
}

std::string upgrade_binary(const std::string& started_binary) {
  std::ifstream file(upgrade_binary_file);
  std::string line;
  if (file && std::getline(file, line)) {
    const auto first = line.find_first_not_of(" \t");
    const auto last = line.find_last_not_of(" \t\r");
    if (first != std::string::npos) return line.substr(first, last - first + 1);
  }
  return started_binary;
}

LiveUpgrade::LiveUpgrade(network::Server& server, Room room)
    : server_(server), room_(std::move(room)), timer_(server.io_context()), check_(server.io_context()) {}

void LiveUpgrade::request() {
  if (under_way_) {
    base::log_info("Upgrade already under way: %s", binary_);
    return;
  }
  under_way_ = true;
  paused_ns_ = 0;
  binary_ = upgrade_binary(room_.started_binary);
  base::log_info("Upgrade started: %s takes over from %s (state format %d)", binary_, room_.version,
                 state_format_version);
  base::notify_reloading();
  check_.start(binary_, std::to_string(state_format_version),
               [this](const UpgradeCheckRun::Outcome& outcome) { check_answered(outcome); });
}

void LiveUpgrade::check_answered(const UpgradeCheckRun::Outcome& outcome) {
  if (!outcome.passed) {
    give_up(outcome.why);
    return;
  }
  server_.pause();
  paused_ns_ = monotonic_ns();
  phase_start_ = std::chrono::steady_clock::now();
  wait_settled();
}

void LiveUpgrade::wait_settled() {
  const auto unsettled = server_.unsettled();
  if (!unsettled) {
    hand_over();
    return;
  }
  if (std::chrono::steady_clock::now() - phase_start_ > upgrade_settle_timeout) {
    server_.resume();
    give_up(unsettled_text(*unsettled) + " after " + std::to_string(upgrade_settle_timeout.count()) + " ms");
    return;
  }
  timer_.expires_after(upgrade_poll_interval);
  timer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) wait_settled();
  });
}

void LiveUpgrade::hand_over() {
  UpgradeState state;
  std::string bytes;
  try {
    state = room_.export_state();
    bytes = encode_upgrade_state(state);
  } catch (const std::exception& failure) {
    // Our own failure (memory, the key's encoding): the room serves on rather than ends.
    wipe(state.server_key_der);
    server_.resume();
    give_up(std::string("the state could not be written: ") + failure.what());
    return;
  }
  wipe(state.server_key_der);
  std::size_t queued_bytes = 0;
  for (auto& session : state.sessions) {
    wipe(session.key);
    wipe(session.iv);
    queued_bytes += session.unwritten.size();
    for (const auto& frame : session.queued) queued_bytes += frame.payload.size();
  }
  base::log_info("Upgrade hands over %d sessions with %d bytes queued for their peers, %d bytes of state",
                 state.sessions.size(), queued_bytes, bytes.size());
  std::string error;
  const int state_descriptor = sealed_memory_file(bytes, error);
  wipe(bytes);
  if (state_descriptor < 0) {
    server_.resume();
    give_up(error);
    return;
  }
  Inheritance inheritance;
  inheritance.state_descriptor = state_descriptor;
  inheritance.sockets = server_.descriptors();
  inheritance.log_path = room_.log_path;
  inheritance.hosted = room_.hosted;
  inheritance.from_version = room_.version;
  inheritance.paused_ns = paused_ns_;
  if (room_.operator_sockets) std::tie(inheritance.admin_descriptor, inheritance.metrics_descriptor) = room_.operator_sockets();
  std::set<int> kept{state_descriptor, inheritance.sockets.tcp, inheritance.sockets.udp};
  for (const int descriptor : {inheritance.admin_descriptor, inheritance.metrics_descriptor}) {
    if (descriptor >= 0) kept.insert(descriptor);
  }
  for (const auto& session : state.sessions) kept.insert(session.descriptor);
  NextImage next;
  if (!close_all_on_exec(error) ||
      !next.start(binary_, inheritance_environment(inheritance, environ), kept, error)) {
    close(state_descriptor);
    server_.resume();
    give_up(error);
    return;
  }
  // The child has its own reference to the state now.
  close(state_descriptor);
  // Blocked while this thread waits, a stop or another upgrade stays pending:
  // for this image when it serves on, handed to the child when it takes over.
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  for (const int signal_number : handed_signals) sigaddset(&blocked, signal_number);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  // The loop is held here on purpose: nothing of the room may change between
  // the export and the go, or after it.
  const NextImage::Answer answer = next.await_ready(room_.confirm_timeout);
  if (answer.ready) {
    base::notify_main_pid(next.pid(), main_pid_barrier_us);
    if (next.go(error)) serve_no_more(next.pid(), previous);
    // It ended between its confirmation and the go: it served nothing, and
    // the service manager follows this process again if it lets us say so.
    base::notify_main_pid(getpid(), main_pid_barrier_us);
  } else {
    error = answer.why;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  server_.resume();
  give_up(error);
}

void LiveUpgrade::serve_no_more(pid_t child, const sigset_t& previous) {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  for (const int signal_number : handed_signals) {
    // Blocked elsewhere in this process but not here, so only this thread's set counts.
    if (sigismember(&pending, signal_number) == 1 && sigismember(&previous, signal_number) == 0) {
      kill(child, signal_number);
    }
  }
  base::log_info("Upgrade handed over: pid %d serves the room; pid %d ends", child, getpid());
  std::fflush(nullptr);
  // Nothing of this image may run on: its destructors would close the admin
  // console's file, which the child serves now, and stop what it still holds.
  std::_Exit(0);
}

void LiveUpgrade::give_up(const std::string& why) {
  if (paused_ns_ > 0) {
    // Given up on after the pause: how long the players waited for nothing.
    base::log_error("Upgrade not done: %s; %s serves on, the room did not serve for %.1f ms", why, room_.version,
                    static_cast<double>(monotonic_ns() - paused_ns_) / 1e6);
  } else {
    base::log_error("Upgrade not done: %s; %s serves on", why, room_.version);
  }
  paused_ns_ = 0;
  base::notify_ready(room_.ready_status ? room_.ready_status() : std::string());
  under_way_ = false;
}

int upgrade_check(const std::string& format, std::ostream& error) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long version = std::strtoull(format.c_str(), &end, 10);
  const bool number = !format.empty() && *end == '\0' && errno == 0;
  if (number && version <= 0xFFFFFFFFull && can_read_state_format(static_cast<std::uint32_t>(version))) return 0;
  error << "ombrelin-server: can't take over a room of state format " << format << ": this build ("
        << base::build_version() << ") reads formats " << oldest_readable_state_format << " to " << state_format_version
        << "\n";
  return 1;
}

}  // namespace upgrade
