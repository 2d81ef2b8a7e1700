#include "move/handover_tls.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/move/handover_fixture.hpp"
#include "tests/support/net.hpp"

namespace {

using move::HandoverTls;

TEST(HandoverTls, APreSharedKeyFileIsReadOrRefusedWithoutShowingTheKey) {
  const std::string key = handover_test::key_a;
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: read
    std::size_t key_bytes;
  };
  const std::vector<Case> cases = {
      {"32 bytes", "identity room-move\nkey " + key + "\n", "", 32},
      {"48 bytes, comments and CR LF",
       "# the rooms' key\r\nidentity room-move\r\nkey " + handover_test::key_384 + "\r\n", "", 48},
      {"a short key", "identity room-move\nkey " + key.substr(0, 62) + "\n",
       "the key must be 64 or 96 hex digits (32 or 48 bytes)", 0},
      {"a key that is not hex", "identity room-move\nkey " + key.substr(0, 63) + "g\n", "the key is not hex", 0},
      {"no identity", "key " + key + "\n", "the identity must be 1 to 128 bytes", 0},
      {"an unknown line", "identity room-move\nkey " + key + "\npassword " + key + "\n",
       "a line that is neither \"identity\" nor \"key\"", 0},
      {"a long file", std::string(5000, '#'), "longer than 4096 bytes", 0},
  };
  test_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = handover_test::write_file(dir.path() + "/key.psk", c.text);
    if (c.error.empty()) {
      const auto psk = HandoverTls::read_psk_file(path);
      EXPECT_EQ(psk.identity, "room-move");
      EXPECT_EQ(psk.key.size(), c.key_bytes);
      EXPECT_EQ(static_cast<unsigned char>(psk.key[1]), c.key_bytes == 32 ? 0x11 : 0x01);
      continue;
    }
    try {
      HandoverTls::read_psk_file(path);
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find(c.error), std::string::npos) << what;
      EXPECT_NE(what.find(path), std::string::npos) << what;
      EXPECT_EQ(what.find(key.substr(0, 16)), std::string::npos) << what;
    }
  }
  EXPECT_THROW(HandoverTls::read_psk_file(dir.path() + "/none.psk"), std::runtime_error);
}

TEST(HandoverTls, CertificateFilesThatDontFitAreRefusedAtSetUp) {
  test_support::TempDir dir;
  handover_test::Certificates certificates(dir.path());
  if (!certificates.available()) GTEST_SKIP() << "no openssl command to make the certificates";
  certificates.make_ca("ca");
  certificates.make_host("one", "one.move.test", "ca");
  certificates.make_host("two", "two.move.test", "ca");
  struct Case {
    const char* name;
    move::HandoverCredentials credentials;
    std::string error;
  };
  auto good = certificates.credentials("one", "ca", "two.move.test");
  auto mismatched = good;
  mismatched.private_key_file = certificates.path("two.key");
  auto no_ca = good;
  no_ca.ca_file = certificates.path("missing.pem");
  auto no_name = good;
  no_name.peer_name.clear();
  const std::vector<Case> cases = {
      {"a key of another certificate", mismatched, "private key file " + certificates.path("two.key") + ": "},
      {"a missing CA file", no_ca, "CA file " + certificates.path("missing.pem")},
      {"no peer name", no_name, "the peer's name to check in its certificate is empty"},
  };
  EXPECT_NO_THROW(HandoverTls(HandoverTls::Role::sender, good));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      HandoverTls tls(HandoverTls::Role::standby, c.credentials);
      ADD_FAILURE() << "set up";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
    }
  }
}

}  // namespace
