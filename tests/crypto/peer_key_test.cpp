#include "crypto/peer_key.hpp"

#include <functional>
#include <stdexcept>
#include <string>

#include <cryptopp/filters.h>
#include <cryptopp/integer.h>
#include <cryptopp/rsa.h>
#include <gtest/gtest.h>

#include "tests/crypto/openssl_tool.hpp"

namespace {

using CryptoPP::Integer;

// A public key with the given numbers as DER SubjectPublicKeyInfo. Nothing is
// generated, so a key of any size is made at once; the check looks only at the
// numbers' sizes and parity, never at whether the modulus can be factored.
std::string public_der(const Integer& modulus, const Integer& exponent) {
  CryptoPP::RSAFunction key;
  key.Initialize(modulus, exponent);
  std::string der;
  CryptoPP::StringSink sink(der);
  key.DEREncode(sink);
  return der;
}

// An odd number of exactly `bits` bits.
Integer odd_of_bits(unsigned bits) { return Integer::Power2(bits - 1) + Integer::One(); }

std::string error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

const Integer f4(65537);

TEST(CheckPeerKey, KeysOfSensibleSizeAreReturnedAsTheyCame) {
  crypto_test::OpenSsl tool;
  struct Case {
    const char* name;
    std::string der;
  };
  const Case cases[] = {
      {"openssl 2048-bit", tool.make_rsa_key("client", 2048)},
      {"smallest modulus", public_der(odd_of_bits(1024), f4)},
      {"3072 bits", public_der(odd_of_bits(3072), f4)},
      {"largest modulus", public_der(odd_of_bits(8192), f4)},
      {"exponent 3", public_der(odd_of_bits(2048), Integer(3))},
      {"longest exponent", public_der(odd_of_bits(2048), Integer("4294967295"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crypto::check_peer_key(c.der), c.der);
  }
}

TEST(CheckPeerKey, EmptyKeyIsAcceptedAsEmpty) { EXPECT_EQ(crypto::check_peer_key(""), ""); }

TEST(CheckPeerKey, OnlyTheKeyIsKeptOfWhatFollowsIt) {
  const std::string der = public_der(odd_of_bits(2048), f4);
  struct Case {
    const char* name;
    std::string trailer;
  };
  const Case cases[] = {
      {"60 KB of padding", std::string(60000, 'A')},
      {"a second key", der},
      {"one zero byte", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crypto::check_peer_key(der + c.trailer), der);
  }
}

TEST(CheckPeerKey, KeysThatWouldCostTooMuchOrProtectNothingAreRefused) {
  struct Case {
    const char* name;
    std::string der;
    const char* error;
  };
  const Case cases[] = {
      {"modulus one bit short", public_der(odd_of_bits(1023), f4), "modulus of 1023 bits is outside 1024 to 8192"},
      {"512-bit modulus", public_der(odd_of_bits(512), f4), "modulus of 512 bits"},
      {"modulus one bit long", public_der(odd_of_bits(8193), f4), "modulus of 8193 bits"},
      {"65536-bit modulus", public_der(odd_of_bits(65536), f4), "modulus of 65536 bits"},
      {"huge modulus, huge exponent", public_der(odd_of_bits(261000), odd_of_bits(260000)), "modulus of 261000 bits"},
      {"33-bit exponent", public_der(odd_of_bits(2048), odd_of_bits(33)), "exponent of 33 bits"},
      {"2047-bit exponent", public_der(odd_of_bits(2048), odd_of_bits(2047)), "exponent of 2047 bits"},
      {"exponent 1", public_der(odd_of_bits(2048), Integer::One()), "exponent is not an odd number of 3 or more"},
      {"even exponent", public_der(odd_of_bits(2048), Integer(65536)), "exponent is not an odd number"},
      {"even modulus", public_der(Integer::Power2(2047), f4), "modulus is even"},
      {"negative modulus", public_der(-odd_of_bits(2048), f4), "modulus is negative"},
      {"negative exponent", public_der(odd_of_bits(2048), -f4), "exponent is not an odd number of 3 or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = error_text([&] { crypto::check_peer_key(c.der); });
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_THROW(crypto::check_peer_key(c.der), std::invalid_argument);
  }
}

TEST(CheckPeerKey, BytesThatAreNoRsaKeyGiveTheDecoderError) {
  crypto_test::OpenSsl tool;
  tool.must_run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem");
  tool.must_run("pkey -in ec.pem -pubout -outform DER -out ec.der");
  const std::string der = public_der(odd_of_bits(2048), f4);
  struct Case {
    const char* name;
    std::string der;
  };
  const Case cases[] = {
      {"one byte", "\x30"},
      {"text", "not a key at all"},
      {"truncated", der.substr(0, der.size() - 1)},
      {"wrong outer tag", "\x31" + der.substr(1)},
      {"PEM instead of DER", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n"},
      {"an EC key", tool.read("ec.der")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text([&] { crypto::check_peer_key(c.der); }), "BER decode error");
  }
}

}  // namespace
