#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace bench {

/// One scrape of http://127.0.0.1:PORT/metrics as Prometheus makes it: a
/// connection, the request in one write, the answer read to its end. True
/// when a "200 OK" came within `timeout` of the connect.
bool scrape_metrics(std::uint16_t port, std::chrono::milliseconds timeout);

/// One question to the admin console at `path`: connect, `command` and its
/// line feed, one answer line read. True when an answer with "ok":true came
/// within `timeout`.
bool ask_admin_console(const std::string& path, const std::string& command, std::chrono::milliseconds timeout);

}  // namespace bench
