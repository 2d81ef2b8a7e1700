/*
 * Checks the client's RSA key from generation to opening a sealed session key. The public half
 * goes out as DER, the server's code or the openssl command line seals bytes to it, and
 * open_sealed must give back exactly those bytes, or nullopt for input not sealed for this key.
 * The fixture's tests share one generated key, which they read through a pointer to const, and one
 * of them does so from several threads at once.
 */
#include "client/client_key.hpp"

#include <openssl/err.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/peer_key.hpp"
#include "crypto/session_crypto.hpp"
#include "tests/crypto/openssl_tool.hpp"

namespace {

using ombrelin::client::ClientKey;
using crypto_test::OpenSsl;

class ClientKeyTest : public ::testing::Test {
protected:
  // One key for the suite: generating it is the slow part.
  static void SetUpTestSuite() { key_ = ClientKey::generate(); }
  static void TearDownTestSuite() { key_.reset(); }

  // What openssl seals `plaintext` to under the client's public key.
  static std::string openssl_seal(const OpenSsl& tool, const std::string& plaintext, const std::string& padding) {
    // The file names are fixed, so a further call with the same tool overwrites them. That does no
    // harm, as the sealed bytes are returned as a string.
    tool.write("pub.der", key_->public_key_der());
    tool.write("plain.bin", plaintext);
    tool.must_run("pkeyutl -encrypt -pubin -keyform DER -inkey pub.der -in plain.bin -out sealed.bin " + padding);
    return tool.read("sealed.bin");
  }

  static std::shared_ptr<const ClientKey> key_;
};

// Empty until SetUpTestSuite fills it, so the key must not be used while static objects are being
// set up.
std::shared_ptr<const ClientKey> ClientKeyTest::key_;

// Both the OAEP hash and the mask generation hash are named, since open_sealed has to be tried
// with the exact padding it expects.
const std::string oaep_sha1 = "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1";

TEST_F(ClientKeyTest, PublicHalfIsA2048BitKeyWithExponent17InCanonicalDer) {
  OpenSsl tool;
  const std::string der = key_->public_key_der();
  tool.write("pub.der", der);
  tool.must_run("pkey -pubin -inform DER -in pub.der -text -noout -out text.txt");
  const std::string text = tool.read("text.txt");
  EXPECT_NE(text.find("2048 bit"), std::string::npos) << text;
  EXPECT_NE(text.find("Exponent: 17 (0x11)"), std::string::npos) << text;
  EXPECT_EQ(key_->modulus_bits(), 2048u);
  // The server keeps a Register's key as it came.
  EXPECT_EQ(crypto::check_peer_key(der), der);
}

TEST_F(ClientKeyTest, OpensWhatTheServerSeals) {
  crypto::SessionCrypto server;
  server.load_peer_key(key_->public_key_der());
  const std::string sealed = server.seal_session_key();
  // An RSA ciphertext is as long as the modulus: 2048 bits are 256 bytes.
  EXPECT_EQ(sealed.size(), 256u);
  EXPECT_EQ(key_->open_sealed(sealed), server.key() + server.iv());
  // A second login seals the same key and IV with fresh randomness.
  const std::string again = server.seal_session_key();
  EXPECT_NE(again, sealed);
  EXPECT_EQ(key_->open_sealed(again), server.key() + server.iv());
}

TEST_F(ClientKeyTest, OpensWhatOpensslSeals) {
  OpenSsl tool;
  const std::string plaintext(32, '\x5c');
  EXPECT_EQ(key_->open_sealed(openssl_seal(tool, plaintext, oaep_sha1)), plaintext);
}

TEST_F(ClientKeyTest, BytesNotSealedForItOpenToNothing) {
  OpenSsl tool;
  const std::string sealed = openssl_seal(tool, std::string(32, 'k'), oaep_sha1);
  std::string tampered = sealed;
  tampered[100] = static_cast<char>(tampered[100] ^ 0x01);
  crypto::SessionCrypto other_peer;
  // This key has 1024 bits, so what is sealed for it is 128 bytes long, not 256.
  other_peer.load_peer_key(ClientKey(1024).public_key_der());
  struct Case {
    const char* name;
    std::string sealed;
  };
  // The cases fail for different reasons: a wrong length, a damaged or foreign padding, or a
  // number out of range. 256 bytes of 0xff make 2^2048 - 1, which no 2048-bit modulus exceeds.
  const Case cases[] = {
      {"nothing", ""},
      {"one byte short", sealed.substr(1)},
      {"one byte long", sealed + '\0'},
      {"one bit changed", tampered},
      {"above the modulus", std::string(256, '\xff')},
      {"sealed for another key", other_peer.seal_session_key()},
      {"PKCS #1 v1.5 padding", openssl_seal(tool, std::string(32, 'k'), "-pkeyopt rsa_padding_mode:pkcs1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_->open_sealed(c.sealed), std::nullopt);
    // Peeking leaves the queue as it is, so an error left behind by a failed open would be seen
    // here.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(ClientKeyTest, ClientsOnSeveralThreadsShareOneKey) {
  constexpr int threads = 4;
  constexpr int opens_each = 20;
  std::vector<std::string> sealed;
  std::vector<std::string> expected;
  for (int i = 0; i < threads; ++i) {
    crypto::SessionCrypto server;
    server.load_peer_key(key_->public_key_der());
    sealed.push_back(server.seal_session_key());
    expected.push_back(server.key() + server.iv());
  }
  // Each worker writes its own element and the vector is not resized while they run, so no lock is
  // needed.
  std::vector<int> opened(threads, 0);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those objects go away.
    workers.emplace_back([&, i] {
      // An empty optional compares unequal to a string, so a failed open counts as 0 and shows up
      // as a total below 20.
      for (int n = 0; n < opens_each; ++n) opened[i] += key_->open_sealed(sealed[i]) == expected[i] ? 1 : 0;
    });
  }
  for (auto& worker : workers) worker.join();
  for (int i = 0; i < threads; ++i) EXPECT_EQ(opened[i], opens_each) << "thread " << i;
}

TEST(ClientKeySize, ModulusHasTheBitsAskedFor) {
  for (const unsigned bits : {512u, 1024u, 1536u}) {
    SCOPED_TRACE(bits);
    const ClientKey key(bits);
    EXPECT_EQ(key.modulus_bits(), bits);
    OpenSsl tool;
    tool.write("pub.der", key.public_key_der());
    tool.must_run("pkey -pubin -inform DER -in pub.der -text -noout -out text.txt");
    // The opening bracket is part of the search, so the number must match from its first digit.
    EXPECT_NE(tool.read("text.txt").find("(" + std::to_string(bits) + " bit)"), std::string::npos);
  }
}

}  // namespace
