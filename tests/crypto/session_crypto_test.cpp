#include "crypto/session_crypto.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/openssl_key.hpp"
#include "crypto/public_key_der.hpp"
#include "tests/crypto/openssl_tool.hpp"
#include "tests/crypto/rsa_numbers.hpp"

namespace {

using crypto::SessionCrypto;
using crypto_test::OpenSsl;
using crypto_test::to_hex;

// Different fill bytes for key and IV make a swapped order visible in the opened plaintext.
const std::string key_bytes(16, '\x11');
const std::string iv_bytes(16, '\x22');

// A public key made by OpenSSL's generator with exactly `bits` bits, as DER SubjectPublicKeyInfo.
std::string small_public_der(unsigned bits) {
  const crypto::OpensslKey pair = crypto::openssl_generate_rsa_key(bits, 17);
  // The limits tested with these keys hinge on the exact byte length, so a modulus even one bit
  // short would make a case test something else.
  if (EVP_PKEY_get_bits(pair.get()) != static_cast<int>(bits)) throw std::runtime_error("unexpected modulus size");
  return crypto::openssl_rsa_public_key_der(pair.get());
}

// A public key of `bits` bits made of numbers alone, below what any generator makes.
std::string tiny_public_der(unsigned bits) {
  crypto::BigNumber exponent(BN_new());
  BN_set_word(exponent.get(), 3);
  return crypto_test::public_der(crypto_test::odd_of_bits(bits), exponent);
}

std::string error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  // A missing exception comes back as text, so the caller's comparison fails and shows it beside
  // the expected message.
  return "(no error)";
}

class SessionCryptoTest : public ::testing::Test {
protected:
  // One 2048-bit openssl key for the suite: generating it is the slow part.
  static void SetUpTestSuite() {
    // The tool has to live as long as the suite: openssl_open decrypts with peer.pem, the private
    // half of the pair made here.
    tool_ = std::make_unique<OpenSsl>();
    peer_der_ = tool_->make_rsa_key("peer", 2048);
  }
  static void TearDownTestSuite() { tool_.reset(); }

  // What openssl's RSAES-OAEP (SHA-1, MGF1/SHA-1, empty label) opens `sealed` to.
  static std::string openssl_open(const std::string& sealed) {
    tool_->write("sealed.bin", sealed);
    tool_->must_run(
        "pkeyutl -decrypt -inkey peer.pem -in sealed.bin -out opened.bin"
        " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1");
    return tool_->read("opened.bin");
  }

  static std::unique_ptr<OpenSsl> tool_;
  static std::string peer_der_;
};

std::unique_ptr<OpenSsl> SessionCryptoTest::tool_;
std::string SessionCryptoTest::peer_der_;

TEST_F(SessionCryptoTest, OpensslOpensTheSealedKeyAndIv) {
  SessionCrypto crypto;
  crypto.load_peer_key(peer_der_);

  const std::string sealed = crypto.seal_session_key();
  // The sealed length follows the modulus, not the 32 bytes inside: 2048 / 8 = 256.
  EXPECT_EQ(sealed.size(), 256u);
  EXPECT_EQ(to_hex(openssl_open(sealed)), to_hex(crypto.key() + crypto.iv()));

  // OAEP draws a fresh seed each time; a second login seals the same key and IV again.
  const std::string again = crypto.seal_session_key();
  EXPECT_NE(again, sealed);
  EXPECT_EQ(to_hex(openssl_open(again)), to_hex(crypto.key() + crypto.iv()));
}

TEST_F(SessionCryptoTest, GivenKeyAndIvAreWhatIsSealed) {
  SessionCrypto crypto(key_bytes, iv_bytes);
  crypto.load_peer_key(peer_der_);
  EXPECT_EQ(openssl_open(crypto.seal_session_key()), key_bytes + iv_bytes);
}

TEST_F(SessionCryptoTest, EmptyKeyKeepsThePeerKey) {
  SessionCrypto crypto;
  crypto.load_peer_key(peer_der_);
  // An empty key is no decode error and does not clear the earlier one. Falling back to the
  // 3072-bit placeholder would give 384 bytes below instead of 256.
  crypto.load_peer_key("");
  const std::string sealed = crypto.seal_session_key();
  EXPECT_EQ(sealed.size(), 256u);
  EXPECT_EQ(openssl_open(sealed), crypto.key() + crypto.iv());
}

TEST_F(SessionCryptoTest, MalformedKeyThrowsTheDecoderErrorAndKeepsThePeerKey) {
  tool_->must_run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem");
  tool_->must_run("pkey -in ec.pem -pubout -outform DER -out ec.der");
  const std::string ec_der = tool_->read("ec.der");
  struct Case {
    const char* name;
    std::string der;
  };
  // The cases fail at different depths: the truncated key lacks the last byte its outer length
  // promises, while the EC key is well-formed DER for another algorithm. All must end in the same
  // message.
  const Case cases[] = {
      {"one byte", "\x30"},
      {"text", "not a key at all"},
      {"truncated", peer_der_.substr(0, peer_der_.size() - 1)},
      {"wrong outer tag", "\x31" + peer_der_.substr(1)},
      {"PEM instead of DER", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n"},
      {"an EC key", ec_der},
  };
  SessionCrypto crypto;
  crypto.load_peer_key(peer_der_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text([&] { crypto.load_peer_key(c.der); }), "BER decode error");
  }
  // One object went through every failed load, so opening the result with the first key shows that
  // none of them replaced it.
  EXPECT_EQ(openssl_open(crypto.seal_session_key()), crypto.key() + crypto.iv());
}

TEST(SessionCryptoPlaceholder, SealsUnder3072BitsWhenNoKeyWasGiven) {
  SessionCrypto crypto;
  crypto.load_peer_key("");
  // With no earlier key to keep, an empty one leaves the placeholder in use: 3072 / 8 = 384 bytes.
  EXPECT_EQ(crypto.seal_session_key().size(), 384u);
}

TEST(SessionCryptoPlaceholder, FirstUseFromSeveralThreadsIsSafe) {
  constexpr int threads = 4;
  // Sized before the threads start, so each worker writes its own element and the vector does not
  // reallocate under them. The sizes are read after the joins.
  std::vector<std::string> sealed(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i)
    workers.emplace_back([&sealed, i] { sealed[i] = SessionCrypto().seal_session_key(); });
  for (auto& worker : workers) worker.join();
  for (const auto& s : sealed) EXPECT_EQ(s.size(), 384u);
}

TEST(SessionCryptoShortKey, TooShortForThe32BytesThrowsAndNamesTheLimit) {
  // OAEP with SHA-1 carries at most (modulus bytes - 42) bytes.
  OpenSsl tool;
  struct Case {
    const char* name;
    std::string der;
    std::string expected;
  };
  // The limit is the modulus length less 42: 512 bits are 64 bytes and leave 22, 584 bits are 73
  // and leave 31, 344 bits are 43 and leave 1. At 336 bits, 42 bytes, nothing is left, and the
  // message changes to the one without a maximum.
  const Case cases[] = {
      {"openssl 512-bit", tool.make_rsa_key("short", 512),
       "RSA/OAEP-MGF1(SHA-1): message length of 32 exceeds the maximum of 22 for this public key"},
      {"584 bits, one byte short", small_public_der(584),
       "RSA/OAEP-MGF1(SHA-1): message length of 32 exceeds the maximum of 31 for this public key"},
      {"43 bytes, room for one", tiny_public_der(344),
       "RSA/OAEP-MGF1(SHA-1): message length of 32 exceeds the maximum of 1 for this public key"},
      {"42 bytes, room for nothing", tiny_public_der(336),
       "RSA/OAEP-MGF1(SHA-1): this key is too short to encrypt any messages"},
      {"one byte", tiny_public_der(8), "RSA/OAEP-MGF1(SHA-1): this key is too short to encrypt any messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCrypto crypto;
    // Loading a short key succeeds; the refusal comes when sealing.
    crypto.load_peer_key(c.der);
    EXPECT_EQ(error_text([&] { crypto.seal_session_key(); }), c.expected);
    // error_text loses the exception's type, so a second call checks it and also shows that the
    // failure repeats.
    EXPECT_THROW(crypto.seal_session_key(), std::invalid_argument);
  }
}

TEST(SessionCryptoShortKey, SmallestKeyThatCarries32BytesSeals) {
  const std::string der = small_public_der(592);
  SessionCrypto crypto;
  crypto.load_peer_key(der);
  // 592 bits are 74 bytes, and 74 - 42 = 32 fits key and IV exactly. small_public_der discards the
  // private half, so the length is what can be checked.
  EXPECT_EQ(crypto.seal_session_key().size(), 74u);
}

TEST(SessionCryptoKeys, EverySessionDrawsItsOwnKeyAndIv) {
  const SessionCrypto first;
  const SessionCrypto second;
  EXPECT_EQ(first.key().size(), crypto::session_key_bytes);
  EXPECT_EQ(first.iv().size(), crypto::session_iv_bytes);
  EXPECT_NE(first.key(), second.key());
  EXPECT_NE(first.iv(), second.iv());
  // Key and IV have the same length, so this would catch one draw being used for both.
  EXPECT_NE(first.key(), first.iv());
}

TEST(SessionCryptoKeys, AreDrawnWithNoDescriptorLeft) {
  // The server builds the next connection's session while it waits for it;
  // when the process is out of descriptors that must still work, so that
  // accepting resumes as soon as one is free again.
  const SessionCrypto warm_up;  // the generator's first use may read its configuration
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // F_GETFD fails on a number that is not open, so the loop stops at the first gap.
  int lowest_free = 0;
  while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
  rlimit lowered = saved;
  // The limit is one above the highest number a new descriptor may get. With 0, 1 and 2 open,
  // lowest_free is 3 and a limit of 3 leaves nothing to hand out, while open descriptors keep
  // working. The hard limit stays, so the soft one can be raised again without privileges.
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::string built;
  std::string key;
  // The outcome is kept in strings and checked after the limit is restored, so a throw cannot
  // leave the rest of the process without descriptors.
  try {
    const SessionCrypto crypto;
    key = crypto.key();
    built = "built";
  } catch (const std::exception& error) {
    built = error.what();
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(built, "built");
  EXPECT_EQ(key.size(), crypto::session_key_bytes);
  EXPECT_NE(key, warm_up.key());
}

TEST(Sha512Digest, MatchesKnownVectorsAndOpenssl) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected_hex;
  };
  const Case cases[] = {
      {"empty", "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string digest = crypto::sha512_digest(c.input);
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(to_hex(digest), c.expected_hex);
  }

  // 31 is odd, so the low byte of i * 31 runs through all 256 values, zero included. 1000 bytes
  // fill seven 128-byte SHA-512 blocks and part of an eighth, which the short vectors above do not
  // reach.
  std::string binary(1000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 31);
  OpenSsl tool;
  tool.write("in.bin", binary);
  tool.must_run("dgst -sha512 -binary -out digest.bin in.bin");
  EXPECT_EQ(to_hex(crypto::sha512_digest(binary)), to_hex(tool.read("digest.bin")));
}

TEST(Sha256, KnownAnswers) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected_hex;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  // These fixed answers are the whole check for SHA-256; both inputs fit in a single block.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hex(crypto::sha256_digest(c.input)), c.expected_hex);
  }
}

}  // namespace
