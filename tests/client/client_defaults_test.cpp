#include <fstream>

#include <gtest/gtest.h>

#include "base/config.hpp"
#include "client/client.hpp"
#include "tests/support/net.hpp"

namespace {

// The client library can't read the server's settings, so it names their
// defaults itself; they must stay those of the server.
TEST(ClientDefaults, AreTheServersDefaultReceiveLimits) {
  test_support::TempDir temp;
  const std::string path = temp.path() + "/config.json";
  std::ofstream(path) << "{}";
  const base::Config defaults("{}", path, base::Config::Report::keep);
  EXPECT_EQ(static_cast<double>(defaults.receive_limit_1()), ombrelin::client::default_pacing_bytes_per_second);
  EXPECT_EQ(static_cast<double>(defaults.receive_limit_2()), ombrelin::client::default_banish_rate_bytes_per_second);
}

TEST(ClientDefaults, EveryHandshakeErrorIsDescribed) {
  using ombrelin::client::HandshakeError;
  for (const auto error : {HandshakeError::none, HandshakeError::refused, HandshakeError::banished,
                           HandshakeError::closed, HandshakeError::timed_out, HandshakeError::bad_answer}) {
    EXPECT_STRNE("unknown error", ombrelin::client::describe(error));
  }
}

}  // namespace
