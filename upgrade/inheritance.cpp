#include "upgrade/inheritance.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace upgrade {

namespace {

constexpr const char* variables[] = {state_descriptor_variable,   listening_descriptors_variable,
                                     log_file_variable,           hosted_variable,
                                     from_version_variable,       paused_variable,
                                     control_descriptor_variable, operator_descriptors_variable};

std::optional<long long> number(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool is_descriptor(long long value) { return value >= 0 && value <= 1 << 24; }

// A descriptor named by `text`, or -1 when it names none.
int optional_descriptor(const std::string& text) {
  const auto value = number(text.c_str());
  return value && is_descriptor(*value) ? static_cast<int>(*value) : -1;
}

}  // namespace

std::optional<Inheritance> take_inheritance() {
  const std::string state_text = variable(state_descriptor_variable);
  const std::string listening = variable(listening_descriptors_variable);
  Inheritance inheritance;
  inheritance.log_path = variable(log_file_variable);
  inheritance.hosted = variable(hosted_variable) == "1";
  inheritance.from_version = variable(from_version_variable);
  inheritance.paused_ns = number(std::getenv(paused_variable)).value_or(0);
  inheritance.control_descriptor = optional_descriptor(variable(control_descriptor_variable));
  const std::string operators = variable(operator_descriptors_variable);
  const auto operators_comma = operators.find(',');
  if (operators_comma != std::string::npos) {
    inheritance.admin_descriptor = optional_descriptor(operators.substr(0, operators_comma));
    inheritance.metrics_descriptor = optional_descriptor(operators.substr(operators_comma + 1));
  }
  for (const char* name : variables) unsetenv(name);
  if (state_text.empty() && listening.empty()) return std::nullopt;

  // Started by an upgrade: a room that began afresh here could not bind the
  // port its inherited sockets hold, and would lose the log it goes on.
  const auto state = number(state_text.c_str());
  const auto comma = listening.find(',');
  long long tcp = -1;
  long long udp = -1;
  if (comma != std::string::npos) {
    tcp = number(listening.substr(0, comma).c_str()).value_or(-1);
    udp = number(listening.substr(comma + 1).c_str()).value_or(-1);
  }
  if (!state || !is_descriptor(*state)) {
    inheritance.problem = std::string(state_descriptor_variable) + " does not name a descriptor: \"" + state_text + "\"";
  } else if (!is_descriptor(tcp) || !is_descriptor(udp)) {
    inheritance.problem =
        std::string(listening_descriptors_variable) + " does not name two descriptors: \"" + listening + "\"";
  } else {
    inheritance.state_descriptor = static_cast<int>(*state);
    inheritance.sockets.tcp = static_cast<int>(tcp);
    inheritance.sockets.udp = static_cast<int>(udp);
  }
  return inheritance;
}

std::vector<std::string> inheritance_environment(const Inheritance& inheritance, char** environment) {
  std::vector<std::string> out;
  for (char** entry = environment; entry && *entry; ++entry) {
    const std::string text = *entry;
    bool ours = false;
    for (const char* name : variables) ours = ours || text.rfind(std::string(name) + "=", 0) == 0;
    if (!ours) out.push_back(text);
  }
  out.push_back(std::string(state_descriptor_variable) + "=" + std::to_string(inheritance.state_descriptor));
  out.push_back(std::string(listening_descriptors_variable) + "=" + std::to_string(inheritance.sockets.tcp) + "," +
                std::to_string(inheritance.sockets.udp));
  out.push_back(std::string(log_file_variable) + "=" + inheritance.log_path);
  out.push_back(std::string(hosted_variable) + "=" + (inheritance.hosted ? "1" : "0"));
  out.push_back(std::string(from_version_variable) + "=" + inheritance.from_version);
  out.push_back(std::string(paused_variable) + "=" + std::to_string(inheritance.paused_ns));
  if (inheritance.control_descriptor >= 0) {
    out.push_back(std::string(control_descriptor_variable) + "=" + std::to_string(inheritance.control_descriptor));
  }
  out.push_back(std::string(operator_descriptors_variable) + "=" + std::to_string(inheritance.admin_descriptor) + "," +
                std::to_string(inheritance.metrics_descriptor));
  return out;
}

std::optional<std::uint64_t> checked_file_size(int descriptor, std::uint64_t max_bytes, std::string& error) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0) {
    error = std::string("fstat: ") + std::strerror(errno);
    close(descriptor);
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(status.st_size) > max_bytes) {
    error = "the state has " + std::to_string(status.st_size) + " bytes, more than any state";
    close(descriptor);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(status.st_size);
}

std::optional<std::string> read_and_close(int descriptor, std::uint64_t max_bytes, std::string& error) {
  const auto size = checked_file_size(descriptor, max_bytes, error);
  if (!size) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(*size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = pread(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = got < 0 ? std::string("read: ") + std::strerror(errno) : "the state ends early";
      close(descriptor);
      return std::nullopt;
    }
    done += static_cast<std::size_t>(got);
  }
  close(descriptor);
  return bytes;
}

std::size_t close_inherited_connections(const network::InheritedSockets& listening) {
  std::vector<int> connections;
  if (DIR* directory = opendir("/proc/self/fd")) {
    const int own = dirfd(directory);
    while (const dirent* entry = readdir(directory)) {
      const auto value = number(entry->d_name);
      if (!value || *value < 3 || *value == own || *value == listening.tcp || *value == listening.udp) continue;
      const int descriptor = static_cast<int>(*value);
      int type = 0;
      socklen_t size = sizeof type;
      int listens = 0;
      socklen_t listens_size = sizeof listens;
      sockaddr_storage local{};
      socklen_t local_size = sizeof local;
      if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) continue;
      if (getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listens, &listens_size) != 0 || listens != 0) continue;
      // A connection its peer has reset has no peer any more, but it is still one of ours.
      if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
      if (local.ss_family != AF_INET && local.ss_family != AF_INET6) continue;
      connections.push_back(descriptor);
    }
    closedir(directory);
  }
  for (const int descriptor : connections) close(descriptor);
  return connections.size();
}

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace upgrade
