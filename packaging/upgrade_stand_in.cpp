// A stand-in for ombrelin-server, built and packaged by
// packaging/systemd-container-test.sh only (never installed by the build):
// it behaves as a server that hands its room over in place, so that the
// package's upgrade loop (debian/postinst) can be tried whatever the real
// server of the build can do. Its usage names --upgrade-check; --check and
// --upgrade-check succeed; otherwise it tells systemd it is ready and, on
// SIGUSR2, execs the installed binary in the same process (the main pid
// systemd knows stays), as a server of an earlier build does. Started as the
// child a real server hands its room to, it confirms on the channel it is
// given and waits for the go first, as the real one does. SIGTERM ends it.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <systemd/sd-daemon.h>

namespace {

constexpr const char* installed_server = "/usr/bin/ombrelin-server";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::puts("Usage: ombrelin-server [--check | --upgrade-check FORMAT_VERSION | --help] (a stand-in)");
    return 0;
  }
  if (argc > 1 && (std::strcmp(argv[1], "--check") == 0 || std::strcmp(argv[1], "--upgrade-check") == 0)) return 0;

  if (const char* channel_text = std::getenv("OMBRELIN_UPGRADE_CONTROL_FD")) {
    const int channel = std::atoi(channel_text);
    unsetenv("OMBRELIN_UPGRADE_CONTROL_FD");
    setpgid(0, getpgid(getppid()));
    if (write(channel, "ready\n", 6) == 6) {
      char answer[8];
      ssize_t got = 0;
      while ((got = read(channel, answer, sizeof answer)) > 0 &&
             std::memchr(answer, '\n', static_cast<std::size_t>(got)) == nullptr) {
      }
    }
    close(channel);
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR2);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  sd_notify(0, "READY=1\nSTATUS=stand-in");
  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) != 0) return 1;
    if (signal_number == SIGTERM) return 0;
    sd_notify(0, "RELOADING=1");
    // The new image starts with the signals as they were before this one blocked them.
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    char* const arguments[] = {argv[0], nullptr};
    execv(installed_server, arguments);
    std::perror("execv");
    return 1;
  }
}
