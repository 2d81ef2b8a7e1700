#include "admin/operator_access.hpp"

#include <exception>
#include <utility>

#include "base/logger.hpp"

namespace admin {

OperatorAccess::OperatorAccess(network::Server& server, const game::AccountStore& accounts,
                               const game::SigningPool& signing_pool, MoveRequest move)
    : commands_(server, accounts, server.steady_now_ms(), std::move(move)), metrics_(server, accounts, &signing_pool.times()) {
  const base::Config& config = server.config();
  if (!config.admin_socket().empty()) {
    try {
      console_ = std::make_unique<AdminConsole>(server.io_context(), config.admin_socket(), commands_);
      // No line when it starts: it is there by default, and the start-up's
      // lines stay as they were.
      console_->start();
    } catch (const std::exception& error) {
      base::log_error("%s; running without the admin console", error.what());
    }
  }
  if (!config.metrics_address().empty()) {
    try {
      metrics_server_ = std::make_unique<MetricsServer>(server.io_context(), config.metrics_address(),
                                                        [this] { return metrics_.exposition(); });
      metrics_server_->start();
      const auto bound = metrics_server_->endpoint();
      base::log_info("Metrics on http://%s:%d/metrics", bound.address().to_string(), bound.port());
    } catch (const std::exception& error) {
      base::log_error("%s; running without the metrics", error.what());
    }
  }
}

}  // namespace admin
