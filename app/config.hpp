#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app {

/// The server's settings: built once at start-up from a JSON text of
/// overriding values merged over ./config.json, every missing or unreadable
/// value at its built-in default. Read-only afterwards; a plain copyable value.
class Config {
public:
  /// Reads ./config.json under `overrides`. Never throws: problems are logged.
  explicit Config(const std::string& overrides);
  /// Same, with the file read from `file_path` instead of ./config.json.
  Config(const std::string& overrides, const std::string& file_path);

  std::uint16_t port() const { return port_; }
  const std::string& server_name() const { return server_name_; }
  const std::string& stage() const { return stage_; }
  std::int32_t capacity() const { return capacity_; }
  std::int32_t receive_limit_1() const { return receive_limit_1_; }
  std::int32_t receive_limit_2() const { return receive_limit_2_; }
  const std::vector<std::string>& blocking_address_patterns() const { return blocking_address_patterns_; }

private:
  std::uint16_t port_ = 39390;
  std::string server_name_ = "KAV Server";
  std::string stage_ = "stage:Ostrevin";
  std::int32_t capacity_ = 20;
  std::int32_t receive_limit_1_ = 60;
  std::int32_t receive_limit_2_ = 100;
  std::vector<std::string> blocking_address_patterns_;
};

}  // namespace app
