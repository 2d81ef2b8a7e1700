/*
 * Signs messages with a ServerKey and lets openssl judge the signatures against the key's own
 * exported DER, so a fault in the signing or in the export shows as a refused signature. Most
 * cases share one small key built once for the suite; the last builds a default key to pin its
 * size and exponent. Every verdict comes from openssl_verifies, which passes key, message and
 * signature to the tool as files.
 */
#include "crypto/server_key.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/crypto/openssl_tool.hpp"

namespace {

using crypto::ServerKey;
using crypto_test::OpenSsl;

// Verifies `signature` over `message` with openssl as RSASSA-PSS: SHA-1,
// MGF1/SHA-1, exactly 20 bytes of salt. The digest comes from openssl too.
bool openssl_verifies(const std::string& public_der, const std::string& message, const std::string& signature) {
  OpenSsl tool;
  tool.write("pub.der", public_der);
  tool.write("msg.bin", message);
  tool.write("sig.bin", signature);
  // pkeyutl is given a digest here, not the message, so the hash has to be written before the
  // verification can read digest.bin.
  tool.must_run("dgst -sha1 -binary -out digest.bin msg.bin");
  // A refusal is an expected answer in the tampering checks, so the result is returned instead of
  // going through must_run. False can also mean an unreadable key, which is why the tests pair
  // refusals with an acceptance under the same DER.
  return tool.run(
      "pkeyutl -verify -pubin -keyform DER -inkey pub.der -in digest.bin -sigfile sig.bin"
      " -pkeyopt digest:sha1 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:20"
      " -pkeyopt rsa_mgf1_md:sha1");
}

class ServerKeyTest : public ::testing::Test {
protected:
  // Signing does not depend on the modulus size, so a small key keeps this fast.
  static void SetUpTestSuite() { key_ = std::make_unique<ServerKey>(small_key_bits); }
  static void TearDownTestSuite() { key_.reset(); }

  static constexpr unsigned small_key_bits = 1024;
  static std::unique_ptr<ServerKey> key_;
};

std::unique_ptr<ServerKey> ServerKeyTest::key_;

TEST_F(ServerKeyTest, OpensslVerifiesSignaturesAndRejectsTampering) {
  struct Case {
    const char* name;
    std::string message;
  };
  // The binary case passes its length, 7, because the literal starts with a zero byte and would
  // otherwise become an empty string.
  const Case cases[] = {
      {"empty", ""},
      {"text", "abc"},
      {"binary with zeros and frame bytes", std::string("\x00\x7e\x7d\xf1\xf0\x00\xff", 7)},
      {"as long as a sealed 3072-bit session key", std::string(384, '\x5a')},
      {"several hash blocks", std::string(1000, 'q')},
  };
  const std::string der = key_->public_key_der();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string signature = key_->sign(c.message);
    // A signature is as long as the modulus whatever the message length: 1024 / 8 = 128 bytes.
    EXPECT_EQ(signature.size(), small_key_bits / 8);
    EXPECT_TRUE(openssl_verifies(der, c.message, signature));

    // Appending works for the empty message too, which has no byte to flip below.
    std::string other_message = c.message + "x";
    EXPECT_FALSE(openssl_verifies(der, other_message, signature));
    if (!c.message.empty()) {
      other_message = c.message;
      // One changed bit must be enough: "abc" becomes "acc".
      other_message[other_message.size() / 2] ^= 0x01;
      EXPECT_FALSE(openssl_verifies(der, other_message, signature));
    }
    std::string bad_signature = signature;
    bad_signature[bad_signature.size() / 2] ^= 0x01;
    EXPECT_FALSE(openssl_verifies(der, c.message, bad_signature));
  }
}

TEST_F(ServerKeyTest, SaltIsFreshForEverySignature) {
  const std::string first = key_->sign("same message");
  const std::string second = key_->sign("same message");
  EXPECT_NE(first, second);
  // The second signature must still verify, so the difference above cannot come from a broken one.
  EXPECT_TRUE(openssl_verifies(key_->public_key_der(), "same message", second));
}

TEST(ServerKeyDefault, Is3072BitsWithExponent17AndSigns384Bytes) {
  const ServerKey key;
  const std::string der = key.public_key_der();

  OpenSsl tool;
  tool.write("pub.der", der);
  tool.must_run("pkey -pubin -inform DER -in pub.der -text -noout -out text.txt");
  const std::string text = tool.read("text.txt");
  // The size and exponent are read from openssl's printout of the exported key, so what a client
  // would decode is what gets checked.
  EXPECT_NE(text.find("3072 bit"), std::string::npos) << text;
  EXPECT_NE(text.find("Exponent: 17 (0x11)"), std::string::npos) << text;

  const std::string message(384, '\x33');
  const std::string signature = key.sign(message);
  EXPECT_EQ(signature.size(), 384u);
  EXPECT_TRUE(openssl_verifies(der, message, signature));
}

}  // namespace
