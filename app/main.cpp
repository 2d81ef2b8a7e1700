// The server process: reads its arguments, builds the long-lived objects in
// order, picks the run mode, runs the network loop on this thread and tears
// down in reverse order.

#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "app/client_watcher.hpp"
#include "app/command_line.hpp"
#include "base/config.hpp"
#include "app/config_reload.hpp"
#include "base/logger.hpp"
#include "app/service_notice.hpp"
#include "base/shared_memory_probe.hpp"
#include "base/stop_signals.hpp"
#include "crypto/cfb_stream.hpp"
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

// Runs on the loop thread on SIGHUP: the new settings apply to every decision
// from the next one on.
void reload(network::Server& server) {
  app::notify_reloading();
  const base::Config reread("{}", base::default_config_path);
  if (auto next = app::reloaded_config(server.config(), reread)) server.reconfigure(*next);
  app::notify_ready(listening_line(server));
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

  // Ending the process from outside stops it the way the watcher does.
  base::StopSignals stop_signals(
      server.io_context(), [&server] { server.stop(); }, [&server] { reload(server); });

  // Declared after the server, so it is stopped and joined before the server goes.
  std::unique_ptr<app::ClientWatcher> watcher;
  if (base::probe_client()) {
    watcher = std::make_unique<app::ClientWatcher>([&server] { server.stop(); }, base::probe_client);
  } else {
    base::log_info("Stand-alone Mode");
  }
  // Chosen once for the whole process: the library, the CPU and a check against OpenSSL decide.
  base::log_info("Outgoing streams: %s", crypto::CfbStream::default_engine_description());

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

int run_process(const app::Invocation& invocation) {
  switch (invocation.action) {
    case app::Action::help:
      std::cout << app::usage_text();
      return app::exit_success_status;
    case app::Action::version:
      std::cout << app::version_text();
      return app::exit_success_status;
    case app::Action::check:
      return app::check_config(base::default_config_path, std::cout);
    case app::Action::usage_error:
      std::cerr << "ombrelin-server: unknown argument: " << invocation.bad_argument << "\n\n" << app::usage_text();
      return app::exit_usage_status;
    case app::Action::serve:
      break;
  }
  return run_server();
}

}  // namespace

int main(int argc, char** argv) {
  // A console whose reader has gone (a closed pipe) makes writes fail with
  // EPIPE, which the log ignores, instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so that no thread but the loop's takes a stop signal.
  base::block_stop_signals();
  const app::Invocation invocation = app::parse_command_line(argc, argv);
  try {
    return run_process(invocation);
  } catch (const std::exception& error) {
    // The log itself failed (./log can't be created): say so where we still
    // can, and fail instead of aborting.
    std::cerr << "ombrelin-server: " << error.what() << std::endl;
    return app::exit_failure_status;
  }
}
