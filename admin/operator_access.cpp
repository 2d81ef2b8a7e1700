#include "admin/operator_access.hpp"

#include <exception>
#include <utility>

#include <unistd.h>

#include "base/logger.hpp"

namespace admin {

OperatorAccess::OperatorAccess(network::Server& server, const game::AccountStore& accounts,
                               const game::SigningPool& signing_pool, OperatorSockets inherited, MoveRequest move)
    : commands_(server, accounts, server.steady_now_ms(), std::move(move)),
      metrics_(server, accounts, &signing_pool.times()) {
  const base::Config& config = server.config();
  if (config.admin_socket().empty() && inherited.admin >= 0) ::close(inherited.admin);
  if (config.metrics_address().empty() && inherited.metrics >= 0) ::close(inherited.metrics);
  if (!config.admin_socket().empty()) {
    try {
      if (inherited.admin >= 0) {
        try {
          console_ = std::make_unique<AdminConsole>(server.io_context(), config.admin_socket(), commands_,
                                                    inherited.admin);
        } catch (const std::exception& error) {
          // Not the socket the settings name: one of our own, then.
          base::log_info("%s; binding it anew", error.what());
        }
      }
      if (!console_) console_ = std::make_unique<AdminConsole>(server.io_context(), config.admin_socket(), commands_);
      // No line when it starts: it is there by default, and the start-up's
      // lines stay as they were.
      console_->start();
    } catch (const std::exception& error) {
      base::log_error("%s; running without the admin console", error.what());
    }
  }
  if (!config.metrics_address().empty()) {
    try {
      const auto exposition = [this] { return metrics_.exposition(); };
      if (inherited.metrics >= 0) {
        try {
          metrics_server_ = std::make_unique<MetricsServer>(server.io_context(), config.metrics_address(),
                                                            inherited.metrics, exposition);
        } catch (const std::exception& error) {
          base::log_info("%s; binding it anew", error.what());
        }
      }
      if (!metrics_server_) {
        metrics_server_ = std::make_unique<MetricsServer>(server.io_context(), config.metrics_address(), exposition);
      }
      metrics_server_->start();
      const auto bound = metrics_server_->endpoint();
      base::log_info("Metrics on http://%s:%d/metrics", bound.address().to_string(), bound.port());
    } catch (const std::exception& error) {
      base::log_error("%s; running without the metrics", error.what());
    }
  }
}

OperatorSockets OperatorAccess::sockets() const {
  OperatorSockets open;
  if (console_) open.admin = console_->native_handle();
  if (metrics_server_) open.metrics = metrics_server_->native_handle();
  return open;
}

void OperatorAccess::own_files() {
  if (console_) console_->own_file();
}

}  // namespace admin
