#pragma once

#include <string>

namespace base {

/// Tells the service manager that started us (systemd with Type=notify, which
/// names its socket in $NOTIFY_SOCKET) how the server is doing. Each call does
/// nothing when no manager listens, and a failed notice is ignored: the
/// server runs the same with or without one.

/// The sockets are bound and the loop is about to run; `status` is a one-line
/// description for `systemctl status`.
void notify_ready(const std::string& status);
/// A re-read of config.json begins; notify_ready follows when it is done.
void notify_reloading();
/// The server stops; teardown follows.
void notify_stopping();
/// The process `pid` (a child taking the room over) is the service's main
/// process from now on; waits at most `barrier_timeout_us` for the manager
/// to have read it, so that it follows the child before this process ends.
/// False when no manager took the notice.
bool notify_main_pid(int pid, unsigned long long barrier_timeout_us);

}  // namespace base
