#include "upgrade/next_image.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "upgrade/inheritance.hpp"
#include "upgrade/takeover_channel.hpp"

namespace upgrade {

namespace {

// How often the wait looks whether the child has ended while it has not answered.
constexpr int ended_poll_ms = 5;

std::string how_it_ended(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    return "was killed by signal " + std::to_string(WTERMSIG(status)) + (name ? std::string(" (") + name + ")" : "");
  }
  return "ended";
}

}  // namespace

std::chrono::milliseconds confirm_timeout_from_environment() {
  const char* text = std::getenv(confirm_timeout_variable);
  if (text == nullptr || *text == '\0') return default_confirm_timeout;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0) return default_confirm_timeout;
  return std::chrono::milliseconds(value);
}

NextImage::~NextImage() {
  if (pid_ > 0 && !reaped_ && !told_go_) kill_and_reap();
  if (channel_ >= 0) ::close(channel_);
}

bool NextImage::start(const std::string& binary, std::vector<std::string> environment, const std::set<int>& kept,
                      std::string& error) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    error = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  channel_ = ends[0];
  const int child_end = ends[1];
  environment.push_back(std::string(control_descriptor_variable) + "=" + std::to_string(child_end));
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = binary;
  std::vector<char*> argv{path.data(), nullptr};

  // Our own descriptors all close on exec (those left open in this process
  // stay so); a dup2 onto itself clears that in the child alone, for those it keeps.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const int descriptor : kept) posix_spawn_file_actions_adddup2(&actions, descriptor, descriptor);
  posix_spawn_file_actions_adddup2(&actions, child_end, child_end);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Blocked, a stop or another upgrade that comes while it starts stays
  // pending until it listens, as across an exec in place.
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&blocked, signal_number);
  posix_spawnattr_setsigmask(&attributes, &blocked);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(child_end);
  if (spawned != 0) {
    error = "exec " + binary + ": " + std::strerror(spawned);
    return false;
  }
  pid_ = pid;
  return true;
}

NextImage::Answer NextImage::await_ready(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string who = "the new image (pid " + std::to_string(pid_) + ")";
  std::string got;
  Answer answer;
  bool closed = false;
  for (;;) {
    if (const auto newline = got.find('\n'); newline != std::string::npos) {
      const std::string line = got.substr(0, newline);
      if (line == ready_line) {
        answer.ready = true;
        return answer;
      }
      answer.why = line.rfind(refuse_prefix, 0) == 0
                       ? who + " could not take the room over: " + line.substr(std::strlen(refuse_prefix))
                       : who + " said \"" + line + "\" in place of its confirmation";
      break;
    }
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      reaped_ = true;
      // Whatever it left in its group goes too.
      ::kill(-pid_, SIGKILL);
      answer.why = who + " " + how_it_ended(status) + " before it confirmed";
      return answer;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      answer.why = who + " did not confirm within " + std::to_string(timeout.count()) + " ms";
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd channel{closed ? -1 : channel_, POLLIN, 0};
    const int ready = ::poll(&channel, 1, static_cast<int>(std::min<long long>(left + 1, ended_poll_ms)));
    if (ready < 0 && errno != EINTR) {
      answer.why = std::string("poll on the channel to the new image: ") + std::strerror(errno);
      break;
    }
    if (ready > 0) {
      char buffer[256];
      const ssize_t read = ::read(channel_, buffer, sizeof buffer);
      if (read > 0) {
        got.append(buffer, static_cast<std::size_t>(read));
        if (got.size() > max_channel_line_bytes && got.find('\n') == std::string::npos) {
          answer.why = who + " said more than a line in place of its confirmation";
          break;
        }
      } else if (read == 0) {
        // Closed: it has ended or is about to, and its end is the reason;
        // the bound holds for one that goes on without it.
        closed = true;
      } else if (errno != EINTR && errno != EAGAIN) {
        answer.why = std::string("read from the channel to the new image: ") + std::strerror(errno);
        break;
      }
    }
  }
  kill_and_reap();
  return answer;
}

bool NextImage::go(std::string& error) {
  const std::string line = std::string(go_line) + "\n";
  const ssize_t wrote = ::send(channel_, line.data(), line.size(), MSG_NOSIGNAL);
  if (wrote != static_cast<ssize_t>(line.size())) {
    error = "the new image (pid " + std::to_string(pid_) + ") could not be told to serve: " +
            (wrote < 0 ? std::strerror(errno) : "short write");
    kill_and_reap();
    return false;
  }
  told_go_ = true;
  return true;
}

void NextImage::kill_and_reap() {
  if (pid_ <= 0 || reaped_) return;
  // Its own group until it confirms (then it joins ours, and goes alone).
  if (::getpgid(pid_) == pid_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace upgrade
