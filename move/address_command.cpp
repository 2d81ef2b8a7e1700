#include "move/address_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace move {

namespace {

/// How often a run whose output has gone quiet looks whether the program ended.
constexpr std::chrono::milliseconds exit_poll_interval{5};

std::string replaced(std::string word, const std::string& key, const std::string& value) {
  for (std::size_t at = word.find(key); at != std::string::npos; at = word.find(key, at + value.size())) {
    word.replace(at, key.size(), value);
  }
  return word;
}

}  // namespace

AddressCommand::AddressCommand(std::vector<std::string> argv, std::chrono::milliseconds timeout)
    : argv_(std::move(argv)), timeout_(timeout) {
  if (argv_.empty()) throw std::invalid_argument("address command: no program");
}

AddressCommand::Outcome AddressCommand::run(const std::string& action, const IpPrefix& prefix,
                                            const std::string& interface_name) const {
  const std::vector<std::pair<std::string, std::string>> values = {
      {"action", action}, {"address", prefix.address_text()}, {"prefix", prefix.text()}, {"interface", interface_name}};
  std::vector<std::string> words;
  for (auto word : argv_) {
    for (const auto& [key, value] : values) word = replaced(word, "{" + key + "}", value);
    words.push_back(word);
  }
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "OMBRELIN_MOVE_", 14) != 0) environment.emplace_back(*entry);
  }
  for (const auto& [key, value] : values) {
    std::string name = key;
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    environment.push_back("OMBRELIN_MOVE_" + name + "=" + value);
  }
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  Outcome outcome;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    outcome.detail = std::string("could not start: pipe: ") + std::strerror(errno);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that a timeout ends what it started too.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    outcome.detail = "could not start " + words[0] + ": " + std::strerror(spawned);
    return outcome;
  }

  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  bool open = true;
  int status = 0;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (open) {
      pollfd readable{pipe_fds[0], POLLIN, 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(std::min(left, exit_poll_interval * 20).count()));
      if (ready > 0) {
        char chunk[1024];
        const ssize_t got = ::read(pipe_fds[0], chunk, sizeof chunk);
        if (got > 0 && output.size() < max_output_bytes) {
          output.append(chunk, std::min(static_cast<std::size_t>(got), max_output_bytes - output.size()));
        }
        if (got == 0) open = false;
      }
    } else {
      ::poll(nullptr, 0, static_cast<int>(std::min(left, exit_poll_interval).count()));
    }
    // Looked at without reaping: while the child is a zombie its group id
    // stays ours to signal.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) {
      ended = true;
    }
  }
  // Whatever it started in its group goes with it, and so does the program
  // itself past the time.
  ::kill(-child, SIGKILL);
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (ended) {
    // What it printed just before it ended.
    for (pollfd readable{pipe_fds[0], POLLIN, 0}; output.size() < max_output_bytes && ::poll(&readable, 1, 0) > 0;) {
      char chunk[1024];
      const ssize_t got = ::read(pipe_fds[0], chunk, sizeof chunk);
      if (got <= 0) break;
      output.append(chunk, std::min(static_cast<std::size_t>(got), max_output_bytes - output.size()));
    }
  }
  ::close(pipe_fds[0]);
  if (!ended) {
    outcome.detail = "killed after " + std::to_string(timeout_.count()) + " ms";
  } else {
    if (WIFEXITED(status)) {
      outcome.succeeded = WEXITSTATUS(status) == 0;
      outcome.detail = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      outcome.detail = "ended by signal " + std::to_string(WTERMSIG(status));
    }
  }
  if (!output.empty()) outcome.detail += ": " + output;
  return outcome;
}

}  // namespace move
