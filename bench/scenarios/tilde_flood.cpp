// tilde-flood: --bytes (2000000) bytes of 0x7E, each an empty frame; how
// many bytes of log the server writes per byte it receives.

#include <algorithm>
#include <thread>

#include "bench/scenarios/hostile_target.hpp"
#include "bench/scenarios/scenarios.hpp"
#include "bench/suite/stamps.hpp"
#include "client/client.hpp"
#include "protocol/protocol.hpp"

namespace bench {

namespace {

using namespace std::chrono_literals;
namespace header = ombrelin::protocol::header;

constexpr long default_bytes = 2000000;
constexpr long quick_bytes = 200000;
constexpr int default_seconds = 30;
constexpr std::size_t chunk_bytes = 4096;
constexpr auto answer_limit = 5000ms;
constexpr auto before_flood = 1s;
/// The log's summary of a second of dropped frames comes with the next frame after it.
constexpr auto before_summary = 2s;
constexpr auto after_summary = 1500ms;
constexpr auto close_check = 200ms;

}  // namespace

// Takes the log's size before and after the flood and reports the growth divided by the bytes
// sent. The flood stops at the byte target, the time limit or the first failed send, whichever
// comes first, so the row gives the count actually sent.
void run_tilde_flood(Generator& generator, std::vector<Row>& rows) {
  const auto bytes =
      static_cast<std::size_t>(generator.options().bytes.value_or(generator.quick() ? quick_bytes : default_bytes));
  const int seconds = static_cast<int>(generator.options().seconds.value_or(default_seconds));
  const auto target = hostile_target(generator, 20);
  if (!target.server->has_log()) throw std::runtime_error("tilde-flood reads the server's log: --log with --connect");
  ombrelin::client::Client client;
  client.set_pacing(0);  // as fast as it can
  client.connect(target.server->host(), target.server->port());
  client.wait_for(header::Admitted, answer_limit);
  std::this_thread::sleep_for(before_flood);
  // Read after the pause, so that what the server logs in that first second about the connection
  // itself stays out of the growth.
  const std::size_t log_before = target.server->log_text().size();
  const std::string chunk(chunk_bytes, ombrelin::protocol::frame_terminator);
  std::size_t sent = 0;
  const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
  while (sent < bytes && SteadyClock::now() < end) {
    // The last chunk is cut to fit: 2000000 bytes are 488 chunks of 4096 and one of 1152.
    const std::size_t n = std::min(chunk.size(), bytes - sent);
    // A chunk whose send fails is not added to the count.
    if (!client.send_raw(chunk.substr(0, n))) break;
    sent += n;
  }
  std::this_thread::sleep_for(before_summary);
  // This one byte is left out of the count, while the log text it brings on is included in the
  // growth.
  client.send_raw(std::string(1, ombrelin::protocol::frame_terminator));
  std::this_thread::sleep_for(after_summary);
  const auto log_after = target.server->log_text().size();
  // Subtracted as signed numbers, so a log that became shorter gives a negative growth instead of
  // wrapping round.
  const long grown = static_cast<long>(log_after) - static_cast<long>(log_before);
  client.receive_frame(close_check);  // notices a close
  Row row;
  row.scenario = "tilde-flood";
  row.setting = format("%zu bytes of 7E from one connection, %s", sent, target.limits_text().c_str());
  // If the first send fails nothing was sent, and the ratio is given as 0 rather than dividing by
  // zero.
  row.figure = format("**%.4f** log bytes per received byte",
                      sent ? static_cast<double>(grown) / static_cast<double>(sent) : 0.0);
  row.reference = format("log grew %ld bytes; connection %s", grown, client.peer_closed() ? "cut off" : "open");
  rows.push_back(row);
}

}  // namespace bench
