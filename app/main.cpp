// The server process: reads its arguments, builds the long-lived objects in
// order, picks the run mode, runs the network loop on this thread and tears
// down in reverse order.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <unistd.h>

#include "admin/operator_access.hpp"
#include "app/client_watcher.hpp"
#include "app/command_line.hpp"
#include "app/config_check.hpp"
#include "base/config.hpp"
#include "app/config_reload.hpp"
#include "app/config_reloader.hpp"
#include "base/logger.hpp"
#include "app/service_notice.hpp"
#include "base/shared_memory_probe.hpp"
#include "base/stop_signals.hpp"
#include "crypto/server_key.hpp"
#include "game/account_store.hpp"
#include "game/command_handler.hpp"
#include "game/signing_pool.hpp"
#include "network/server.hpp"

namespace {

constexpr const char* account_store_name = "account.db";

// The line that says where the server can be reached.
std::string listening_line(const network::Server& server) {
  const auto tcp = server.tcp_endpoint();
  const auto udp = server.udp_endpoint();
  const std::string tcp_text = tcp.address().to_string() + ":" + std::to_string(tcp.port());
  const std::string udp_text = udp.address().to_string() + ":" + std::to_string(udp.port());
  if (tcp_text == udp_text) return "Listening on " + tcp_text + " (TCP and UDP)";
  return "Listening on " + tcp_text + " (TCP) and " + udp_text + " (UDP)";
}

// Runs on the loop thread once a SIGHUP's re-read is done: the new settings
// apply to every decision from the next one on.
void apply_reload(network::Server& server, const base::Config& reread) {
  app::log_problems_and_notes(reread);
  if (auto next = app::reloaded_config(server.config(), reread)) server.reconfigure(*next);
  app::notify_ready(listening_line(server));
}

// Runs on the loop thread on SIGUSR1, which logrotate sends once it has moved the file away.
void reopen_log() {
  base::Logger::instance().reopen();
  base::log_info("Log file reopened");
}

// Everything from the key to the end of the loop; every object it builds is
// destroyed, in reverse order of construction, before it returns or throws.
void serve(const base::Config& config) {
  crypto::ServerKey key;
  game::AccountStore accounts(account_store_name);
  network::Server server(config);
  // Declared after the server: joined before it goes, so that a signature
  // finished during teardown still finds the loop it is posted to.
  game::SigningPool signing_pool(key, game::default_signing_threads());
  // The handler reads the server's settings, so that a reload reaches it too.
  auto handler = std::make_shared<network::Handler>(
      game::CommandHandler(server, accounts, key, server.config(), game::utc_now, signing_pool.signer()));

  // Declared after the server, the accounts and the pool it reads, so it goes before them.
  const admin::OperatorAccess operator_access(server, accounts, signing_pool);

  // A SIGHUP's file is read and parsed on a thread of its own, so that a
  // large one never holds up the loop; declared after the server, so it is
  // joined before the server goes.
  app::ConfigReloader reloader(
      server.io_context(), [] { return base::Config("{}", base::default_config_path, base::Config::Report::keep); },
      [&server](const base::Config& reread) { apply_reload(server, reread); });
  // Ending the process from outside stops it the way the watcher does.
  base::StopSignals stop_signals(
      server.io_context(), [&server] { server.stop(); },
      [&reloader] {
        app::notify_reloading();
        reloader.request();
      },
      reopen_log);

  // Declared after the server, so it is stopped and joined before the server goes.
  std::unique_ptr<app::ClientWatcher> watcher;
  if (base::probe_client()) {
    // Said, because a stale object or a test's makes a hand-started room hosted too.
    base::log_info("Hosted Mode: the object %s exists; the server stops when it is gone",
                   base::hosting_client_object_name);
    watcher = std::make_unique<app::ClientWatcher>(
        [&server] {
          base::log_info("The hosting client is gone (no object %s); stopping", base::hosting_client_object_name);
          server.stop();
        },
        base::probe_client);
  } else {
    base::log_info("Stand-alone Mode");
  }

  const std::string listening = listening_line(server);
  base::log_info(listening);
  app::notify_ready(listening);
  server.run(handler);
  app::notify_stopping();
}

// The whole server process after the signal set-up; its exit status.
int run_server() {
  base::Config config("{}");
  base::log_info("%s", app::server_banner);
  try {
    serve(config);
  } catch (const std::exception& error) {
    // A failed start or a failed run is a failure to whoever started us.
    app::notify_stopping();
    base::log_error(std::string(error.what()));
    base::log_info("Stop Server");
    return app::exit_failure_status;
  }
  return app::exit_success_status;
}

// `status`, or a failure when what was printed did not reach standard
// output (a full disk, a closed pipe): a script must not take a check that
// it could not read for a pass.
int with_output_checked(int status) {
  std::cout.flush();
  if (std::cout && std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  const int error = errno;
  // A best effort message: standard error may be gone as well.
  std::cerr << "ombrelin-server: can't write to standard output: " << std::strerror(error) << std::endl;
  return app::exit_failure_status;
}

// The actions that print and exit; nothing of the server is started.
int run_printing_action(const app::Invocation& invocation) {
  switch (invocation.action) {
    case app::Action::help:
      std::cout << app::usage_text();
      return with_output_checked(app::exit_success_status);
    case app::Action::version:
      std::cout << app::version_text();
      return with_output_checked(app::exit_success_status);
    case app::Action::check:
      return with_output_checked(app::check_config(base::default_config_path, std::cout, std::cerr));
    case app::Action::usage_error:
    case app::Action::serve:
      break;
  }
  std::cerr << "ombrelin-server: " << invocation.problem << "\n\n" << app::usage_text();
  return app::exit_usage_status;
}

}  // namespace

int main(int argc, char** argv) {
  // A console whose reader has gone (a closed pipe) makes writes fail with
  // EPIPE, which the log ignores, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  const app::Invocation invocation = app::parse_command_line(argc, argv);
  // Before anything reads or writes a file, so that ./config.json and ./log are the room's.
  if (!invocation.directory.empty() && invocation.action != app::Action::usage_error &&
      ::chdir(invocation.directory.c_str()) != 0) {
    std::cerr << "ombrelin-server: --dir " << invocation.directory << ": " << std::strerror(errno) << std::endl;
    return app::exit_failure_status;
  }
  // A check or a help text keeps the default dispositions: Ctrl-C and SIGTERM end it.
  if (invocation.action != app::Action::serve) return run_printing_action(invocation);
  // Before any thread exists, so that no thread but the loop's takes a stop signal.
  base::block_stop_signals();
  try {
    return run_server();
  } catch (const std::exception& error) {
    // The log itself failed (./log can't be created): say so where we still
    // can, and fail instead of aborting.
    std::cerr << "ombrelin-server: " << error.what() << std::endl;
    return app::exit_failure_status;
  }
}
