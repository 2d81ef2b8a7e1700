#include "upgrade/live_upgrade.hpp"

#include <cerrno>
#include <csignal>
#include <exception>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "upgrade/inheritance.hpp"
#include "base/build_version.hpp"
#include "base/service_notice.hpp"
#include "base/logger.hpp"

extern char** environ;

namespace upgrade {

namespace {

constexpr const char* deleted_suffix = " (deleted)";

void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Every descriptor but `kept` is closed by the exec; `kept` stay open across it.
bool keep_only_across_exec(const std::set<int>& kept, std::string& error) {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) {
    error = std::string("opendir /proc/self/fd: ") + std::strerror(errno);
    return false;
  }
  const int own = dirfd(directory);
  std::vector<int> others;
  while (const dirent* entry = readdir(directory)) {
    char* end = nullptr;
    const long value = std::strtol(entry->d_name, &end, 10);
    if (*entry->d_name == '\0' || *end != '\0' || value < 3 || value == own) continue;
    if (kept.count(static_cast<int>(value)) == 0) others.push_back(static_cast<int>(value));
  }
  closedir(directory);
  for (const int descriptor : others) {
    const int flags = fcntl(descriptor, F_GETFD);
    if (flags >= 0) fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
  }
  for (const int descriptor : kept) {
    const int flags = fcntl(descriptor, F_GETFD);
    if (flags < 0 || fcntl(descriptor, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
      error = "fcntl F_SETFD on descriptor " + std::to_string(descriptor) + ": " + std::strerror(errno);
      return false;
    }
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
  std::set<int> kept{state_descriptor, inheritance.sockets.tcp, inheritance.sockets.udp};
  for (const auto& session : state.sessions) kept.insert(session.descriptor);
  if (keep_only_across_exec(kept, error)) {
    std::vector<std::string> environment = inheritance_environment(inheritance, environ);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{binary_.data(), nullptr};
    // Blocked across the exec, a stop or another upgrade that comes now stays
    // pending until the new image listens, instead of ending it as it starts.
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&blocked, signal_number);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    execve(binary_.c_str(), argv.data(), envp.data());
    error = "exec " + binary_ + ": " + std::strerror(errno);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  // Still this image: it serves on.
  close(state_descriptor);
  server_.resume();
  give_up(error);
}

void LiveUpgrade::give_up(const std::string& why) {
  base::log_error("Upgrade not done: %s; %s serves on", why, room_.version);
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
