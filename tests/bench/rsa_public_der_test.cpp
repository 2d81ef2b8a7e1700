/*
 * Has OpenSSL decode the public key that rsa_public_key_der builds, and compares the modulus and
 * exponent it finds with the ones passed in, as hex. The numbers come from power_of_two_plus_one,
 * whose bit length follows from its argument, so its own test comes first and vouches for the
 * input of the others. For huge keys the outer DER header is read by hand instead, since the point
 * there is how the length is written.
 */
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "bench/suite/rsa_public_der.hpp"

namespace {

using bench::power_of_two_plus_one;
using bench::rsa_public_key_der;

/// The number as OpenSSL reads it from `bytes` (big-endian), in hex.
std::string hex_of(const std::string& bytes) {
  BIGNUM* number =
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
  char* text = BN_bn2hex(number);
  std::string hex = text;
  OPENSSL_free(text);
  BN_free(number);
  return hex;
}

// Returns an empty string when the key has no such parameter; that never equals a number's hex, so
// the comparison in the test fails.
std::string hex_of_parameter(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which this function must then free.
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) return "";
  char* text = BN_bn2hex(number);
  std::string hex = text;
  OPENSSL_free(text);
  BN_free(number);
  return hex;
}

TEST(PowerOfTwoPlusOne, HasExactlyTheBitsAsked) {
  struct Case {
    std::size_t exponent;
    std::string hex;
  };
  // 2^e + 1 takes e / 8 + 1 bytes: 7 still fits in one (81), 8 needs two (0101). For exponent 0
  // both terms are 1 and must add up to 2; merely setting the two bits would give 1.
  const std::vector<Case> cases = {
      {0, "02"}, {1, "03"}, {7, "81"}, {8, "0101"}, {15, "8001"}, {16, "010001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exponent);
    EXPECT_EQ(hex_of(power_of_two_plus_one(c.exponent)), c.hex);
  }
  BIGNUM* large = nullptr;
  const std::string bytes = power_of_two_plus_one(65535);
  large = BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr);
  EXPECT_EQ(BN_num_bits(large), 65536);
  BN_free(large);
}

TEST(RsaPublicKeyDer, OpenSslReadsTheNumbersBack) {
  struct Case {
    const char* name;
    std::string modulus;
    std::string exponent;
  };
  const std::vector<Case> cases = {
      {"a 2048-bit modulus, exponent 65537", power_of_two_plus_one(2047), power_of_two_plus_one(16)},
      {"a 1024-bit modulus with a long exponent", power_of_two_plus_one(1023), power_of_two_plus_one(512)},
      // A first byte below 0x80 needs no sign byte; leading zeros are dropped.
      {"a modulus with leading zero bytes", std::string(3, '\0') + power_of_two_plus_one(1030), std::string("\x03", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string der = rsa_public_key_der(c.modulus, c.exponent);
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
    ASSERT_NE(key, nullptr);
    // d2i_PUBKEY moves the cursor past what it read, so reaching the end shows that no stray bytes
    // follow the key.
    EXPECT_EQ(cursor, reinterpret_cast<const unsigned char*>(der.data()) + der.size());
    // Both sides pass through a BIGNUM, which drops leading zero bytes, so the padded modulus
    // matches its short form.
    EXPECT_EQ(hex_of_parameter(key, OSSL_PKEY_PARAM_RSA_N), hex_of(c.modulus));
    EXPECT_EQ(hex_of_parameter(key, OSSL_PKEY_PARAM_RSA_E), hex_of(c.exponent));
    EVP_PKEY_free(key);
  }
}

TEST(RsaPublicKeyDer, HugeKeysKeepTheirLongLengths) {
  struct Case {
    std::size_t modulus_bits;
    unsigned char length_form;
  };
  // 65536 bits as oversized-key sends them: lengths of two bytes; far more: three.
  const std::vector<Case> cases = {{65536, 0x82}, {600000, 0x83}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modulus_bits);
    const std::string der =
        rsa_public_key_der(power_of_two_plus_one(c.modulus_bits - 1), power_of_two_plus_one(c.modulus_bits - 1000));
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
    ASSERT_EQ(static_cast<unsigned char>(der[1]), c.length_form);
    // The low seven bits of a long-form length byte count the length bytes after it: 0x82 gives 2,
    // 0x83 gives 3. A 600000-bit modulus alone is 75000 bytes, more than two length bytes can
    // express.
    const std::size_t length_bytes = c.length_form & 0x7F;
    std::size_t length = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
    // The outer length covers everything after it.
    EXPECT_EQ(2 + length_bytes + length, der.size());
  }
}

}  // namespace
