#include "tools/host_command.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include "tools/hosting_object.hpp"

namespace tools {

namespace {

constexpr int exec_failure_status = 127;
constexpr int signal_status_base = 128;

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGCHLD);
  return set;
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return signal_status_base + WTERMSIG(wait_status);
  return exec_failure_status;
}

// Blocks until `child` has ended and returns its wait status.
int wait_child(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

}  // namespace

int run_hosted(const std::vector<std::string>& command, const std::string& object_name) {
  if (command.empty()) throw std::runtime_error("no command to run");

  // The signals are taken synchronously by sigwaitinfo below, never by a
  // handler, so no code runs in signal context.
  const sigset_t signals = handled_signals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);

  HostingObject object(object_name);

  std::vector<char*> argv;
  for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    // The command gets the signal mask we were started with.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::execvp(argv[0], argv.data());
    std::fprintf(stderr, "ombrelin-cli: can't run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(exec_failure_status);
  }

  for (;;) {
    siginfo_t info;
    const int signal_number = ::sigwaitinfo(&signals, &info);
    if (signal_number < 0) continue;  // EINTR
    if (signal_number == SIGCHLD) {
      int status = 0;
      const pid_t ended = ::waitpid(child, &status, WNOHANG);
      if (ended != child) continue;  // another child of ours, or a stop/continue notice
      object.remove();
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      return exit_status_of(status);
    }
    // SIGINT or SIGTERM: the host is going, so its object goes at once and the
    // command is told; then it is waited for, so no server outlives its host.
    object.remove();
    ::kill(child, signal_number);
    const int status = wait_child(child);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return exit_status_of(status);
  }
}

}  // namespace tools
