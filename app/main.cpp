// The server process: builds the long-lived objects in order, picks the run
// mode, runs the network loop on this thread and tears down in reverse order.

#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "app/client_watcher.hpp"
#include "app/config.hpp"
#include "app/logger.hpp"
#include "app/shared_memory_probe.hpp"
#include "app/stop_signals.hpp"
#include "crypto/server_key.hpp"
#include "game/account_store.hpp"
#include "game/command_handler.hpp"
#include "network/server.hpp"

namespace {

constexpr const char* banner = "Ombrelin Server 0.2.0 Build 32 ";
constexpr const char* account_store_name = "account.db";
constexpr int exit_failure_status = 1;

// Everything from the key to the end of the loop; every object it builds is
// destroyed, in reverse order of construction, before it returns or throws.
void serve(const app::Config& config) {
  crypto::ServerKey key;
  game::AccountStore accounts(account_store_name);
  network::Server server(config);
  auto handler = std::make_shared<network::Handler>(game::CommandHandler(server, accounts, key, config));

  // Ending the process from outside stops it the way the watcher does.
  app::StopSignals stop_signals(server.io_context(), [&server] { server.stop(); });

  // Declared after the server, so it is stopped and joined before the server goes.
  std::unique_ptr<app::ClientWatcher> watcher;
  if (app::probe_client()) {
    watcher = std::make_unique<app::ClientWatcher>([&server] { server.stop(); }, app::probe_client);
  } else {
    app::log_info("Stand-alone Mode");
  }

  server.run(handler);
}


// The whole process after the signal set-up; its exit status.
int run_process() {
  app::Config config("{}");
  app::log_info("%s", banner);
  try {
    serve(config);
  } catch (const std::exception& error) {
    // A failed start or a failed run is a failure to whoever started us.
    app::log_error(std::string(error.what()));
    app::log_info("Stop Server");
    return exit_failure_status;
  }
  return 0;
}

}  // namespace

int main() {
  // Before any thread exists, so that no thread but the loop's takes a stop signal.
  app::block_stop_signals();
  try {
    return run_process();
  } catch (const std::exception& error) {
    // The log itself failed (./log can't be created): say so where we still
    // can, and fail instead of aborting.
    std::cerr << "ombrelin-server: " << error.what() << std::endl;
    return exit_failure_status;
  }
}
