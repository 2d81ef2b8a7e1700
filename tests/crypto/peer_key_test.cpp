#include "crypto/peer_key.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "crypto/public_key_der.hpp"
#include "tests/crypto/openssl_tool.hpp"
#include "tests/crypto/rsa_numbers.hpp"

namespace {

using crypto::BigNumber;
using crypto_test::odd_of_bits;
using crypto_test::public_der;

BigNumber number(std::uint64_t value) {
  BigNumber n(BN_new());
  BN_set_word(n.get(), value);
  return n;
}

// The result has exponent + 1 bits. For 2047 that is an even number of 2048 bits, which passes the
// size limits and leaves parity as the reason for refusal.
BigNumber power_of_two(unsigned exponent) {
  BigNumber n(BN_new());
  BN_set_bit(n.get(), static_cast<int>(exponent));
  return n;
}

// Takes the number by value, so the caller's object is handed over, changed and returned without a
// copy of its digits.
BigNumber negated(BigNumber n) {
  BN_set_negative(n.get(), 1);
  return n;
}

std::string error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  // Returned when nothing was thrown, so a missing refusal fails the text comparison with a
  // readable message.
  return "(no error)";
}

// BER written byte by byte, for the encodings that no encoder of ours writes.
std::string length_bytes(std::size_t size) {
  // Sizes below 128 fit in one byte. Larger ones get a first byte of 0x80 plus the count of length
  // bytes, then the size with its high byte first: 257 becomes 82 01 01.
  if (size < 0x80) return std::string(1, static_cast<char>(size));
  std::string bytes;
  // Takes the low byte first and inserts it at the front, which leaves the high byte leading.
  for (; size > 0; size >>= 8) bytes.insert(bytes.begin(), static_cast<char>(size & 0xff));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}
std::string tlv(unsigned char identifier, const std::string& contents) {
  return static_cast<char>(identifier) + length_bytes(contents.size()) + contents;
}
// The length in long form with a redundant leading zero byte.
std::string tlv_long(unsigned char identifier, const std::string& contents) {
  const std::string minimal = length_bytes(contents.size());
  // Drops the count byte of a long form and keeps just the size digits. A size of 5 then comes out
  // as 82 00 05, and 257 as 83 00 01 01: valid BER, but longer than DER permits.
  const std::string digits = minimal.size() == 1 ? minimal : minimal.substr(1);
  return static_cast<char>(identifier) + std::string(1, static_cast<char>(0x80 | (digits.size() + 1))) +
         std::string(1, '\0') + digits + contents;
}
std::string indefinite(unsigned char identifier, const std::string& contents) {
  // The length byte 0x80 says that the end is marked in the data, and two zero bytes after the
  // contents are that mark.
  return static_cast<char>(identifier) + std::string("\x80", 1) + contents + std::string(2, '\0');
}

// Tag and length are included here, so these pieces can be joined without tlv. The explicit counts
// keep the zero byte of the NULL, at which a plain literal would end.
const std::string rsa_oid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 11);
const std::string null_parameters("\x05\x00", 2);

// The INTEGER contents of a 2048-bit modulus and of 65537, minimal.
std::string modulus_contents() {
  // The top bit of the first byte is set, and INTEGER is signed, so a zero byte must go in front
  // or the number would read as negative. That makes 257 bytes for a 256-byte modulus.
  std::string bytes(256, '\0');
  bytes[0] = '\x80';
  bytes[255] = '\x01';
  return std::string(1, '\0') + bytes;
}
const std::string f4_contents("\x01\x00\x01", 3);

// A SubjectPublicKeyInfo from its parts, each already encoded.
std::string info_of(const std::string& algorithm, const std::string& numbers) {
  // The zero byte at the start of the BIT STRING is its count of unused bits, not part of the key.
  return tlv(0x30, algorithm + tlv(0x03, std::string(1, '\0') + numbers));
}
std::string usual_algorithm() { return tlv(0x30, rsa_oid + null_parameters); }
std::string usual_numbers() { return tlv(0x30, tlv(0x02, modulus_contents()) + tlv(0x02, f4_contents)); }

TEST(CheckPeerKey, KeysOfSensibleSizeAreReturnedAsTheyCame) {
  crypto_test::OpenSsl tool;
  struct Case {
    const char* name;
    std::string der;
  };
  // The limits themselves are accepted: 1024 and 8192 bits for the modulus, and for the exponent
  // 4294967295, the largest number of 32 bits.
  const Case cases[] = {
      {"openssl 2048-bit", tool.make_rsa_key("client", 2048)},
      {"smallest modulus", public_der(odd_of_bits(1024), number(65537))},
      {"3072 bits", public_der(odd_of_bits(3072), number(65537))},
      {"largest modulus", public_der(odd_of_bits(8192), number(65537))},
      {"exponent 3", public_der(odd_of_bits(2048), number(3))},
      {"longest exponent", public_der(odd_of_bits(2048), number(4294967295u))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crypto::check_peer_key(c.der), c.der);
  }
}

TEST(CheckPeerKey, EmptyKeyIsAcceptedAsEmpty) { EXPECT_EQ(crypto::check_peer_key(""), ""); }

TEST(CheckPeerKey, OnlyTheKeyIsKeptOfWhatFollowsIt) {
  const std::string der = public_der(odd_of_bits(2048), number(65537));
  struct Case {
    const char* name;
    std::string trailer;
  };
  // The second key is well formed, yet it is dropped like the padding: reading stops at the end of
  // the first key.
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

// BER that is no DER is read all the same, and the key is kept in DER.
TEST(CheckPeerKey, BerEncodingsAreReturnedAsDer) {
  const std::string der = info_of(usual_algorithm(), usual_numbers());
  // Ties the handmade bytes to the program's writer. Without this, a mistake in the helpers above
  // could make the cases below fail for the wrong reason.
  ASSERT_EQ(der, public_der(odd_of_bits(2048), number(65537)));
  const std::string numbers_contents = tlv(0x02, modulus_contents()) + tlv(0x02, f4_contents);
  // An arc is written in groups of 7 bits, with the high bit set on each byte but its last. A
  // leading 0x80 therefore adds a zero group: the arc keeps its value and the encoding grows by
  // one byte.
  const std::string arcs_with_redundant_bytes("\x06\x0b\x2a\x80\x86\x48\x86\xf7\x0d\x80\x01\x01\x01", 13);
  struct Case {
    const char* name;
    std::string ber;
  };
  // Every case expects the same DER, so differences in length form, leading zeros and OID bytes
  // must vanish. Parameters that were left out come back as an explicit NULL.
  const Case cases[] = {
      {"indefinite outer length", indefinite(0x30, usual_algorithm() + tlv(0x03, '\0' + usual_numbers()))},
      {"indefinite algorithm", info_of(indefinite(0x30, rsa_oid + null_parameters), usual_numbers())},
      {"indefinite numbers", info_of(usual_algorithm(), indefinite(0x30, numbers_contents))},
      {"every length indefinite", indefinite(0x30, indefinite(0x30, rsa_oid + null_parameters) +
                                                      tlv(0x03, '\0' + indefinite(0x30, numbers_contents)))},
      {"lengths in long form", tlv_long(0x30, tlv_long(0x30, rsa_oid + null_parameters) +
                                                  tlv_long(0x03, '\0' + tlv_long(0x30, numbers_contents)))},
      {"integers with redundant leading bytes",
       info_of(usual_algorithm(), tlv(0x30, tlv(0x02, std::string(3, '\0') + modulus_contents()) +
                                                tlv(0x02, std::string(60000, '\0') + f4_contents)))},
      {"no parameters", info_of(tlv(0x30, rsa_oid), usual_numbers())},
      {"NULL in long form", info_of(tlv(0x30, rsa_oid + std::string("\x05\x81\x00", 3)), usual_numbers())},
      {"OID arcs with redundant bytes", info_of(tlv(0x30, arcs_with_redundant_bytes + null_parameters), usual_numbers())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crypto::check_peer_key(c.ber), der);
  }
}

TEST(CheckPeerKey, KeysThatWouldCostTooMuchOrProtectNothingAreRefused) {
  struct Case {
    const char* name;
    std::string der;
    const char* error;
  };
  // Each error is a part of the message, and some cases show which check speaks first. With both
  // numbers huge, the modulus is named; a negative exponent of 40 bits is refused for its size,
  // before its sign. Leading zeros do not count: 60000 of them before a 1 still make a modulus of
  // 1 bit.
  const Case cases[] = {
      {"modulus one bit short", public_der(odd_of_bits(1023), number(65537)),
       "modulus of 1023 bits is outside 1024 to 8192"},
      {"512-bit modulus", public_der(odd_of_bits(512), number(65537)), "modulus of 512 bits"},
      {"modulus one bit long", public_der(odd_of_bits(8193), number(65537)), "modulus of 8193 bits"},
      {"65536-bit modulus", public_der(odd_of_bits(65536), number(65537)), "modulus of 65536 bits"},
      {"huge modulus, huge exponent", public_der(odd_of_bits(261000), odd_of_bits(260000)),
       "modulus of 261000 bits"},
      {"33-bit exponent", public_der(odd_of_bits(2048), odd_of_bits(33)), "exponent of 33 bits"},
      {"2047-bit exponent", public_der(odd_of_bits(2048), odd_of_bits(2047)), "exponent of 2047 bits"},
      {"exponent 1", public_der(odd_of_bits(2048), number(1)), "exponent is not an odd number of 3 or more"},
      {"exponent 0", public_der(odd_of_bits(2048), number(0)), "exponent is not an odd number of 3 or more"},
      {"even exponent", public_der(odd_of_bits(2048), number(65536)), "exponent is not an odd number"},
      {"even modulus", public_der(power_of_two(2047), number(65537)), "modulus is even"},
      {"negative modulus", public_der(negated(odd_of_bits(2048)), number(65537)), "modulus is negative"},
      {"negative exponent", public_der(odd_of_bits(2048), negated(number(65537))),
       "exponent is not an odd number of 3 or more"},
      // Bits are counted in the magnitude, whatever the sign.
      {"long negative exponent", public_der(odd_of_bits(2048), negated(odd_of_bits(40))), "exponent of 40 bits"},
      {"modulus with 60 KB of leading zeros, too short",
       info_of(usual_algorithm(), tlv(0x30, tlv(0x02, std::string(60000, '\0') + "\x01") + tlv(0x02, f4_contents))),
       "modulus of 1 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check runs twice per case, here for the message and below for the exception type, which
    // error_text does not report.
    const std::string text = error_text([&] { crypto::check_peer_key(c.der); });
    EXPECT_NE(text.find("peer key "), std::string::npos) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_THROW(crypto::check_peer_key(c.der), std::invalid_argument);
  }
}

TEST(CheckPeerKey, BytesThatAreNoRsaKeyGiveTheDecoderError) {
  crypto_test::OpenSsl tool;
  // A real key of another kind is used, so the outer structure is well formed and the algorithm is
  // what has to be refused.
  tool.must_run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem");
  tool.must_run("pkey -in ec.pem -pubout -outform DER -out ec.der");
  const std::string der = public_der(odd_of_bits(2048), number(65537));
  const std::string numbers_contents = tlv(0x02, modulus_contents()) + tlv(0x02, f4_contents);
  const std::string whole = indefinite(0x30, usual_algorithm() + tlv(0x03, '\0' + usual_numbers()));
  // The last two bytes are the end mark of the outer SEQUENCE, so the contents are complete and
  // just the mark is missing.
  const std::string unterminated = whole.substr(0, whole.size() - 2);
  // One byte more than the BIT STRING holds, and that byte present after it.
  std::string longer_numbers = usual_numbers();
  // The SEQUENCE starts 30 82 01 0a, for 266 bytes: 261 for the modulus and 5 for the exponent.
  // Index 3 is the low length byte, so it becomes 0b and claims 267, with no carry.
  longer_numbers[3] = static_cast<char>(longer_numbers[3] + 1);
  // The BIT STRING keeps its true length and the extra zero byte comes after it, inside the outer
  // SEQUENCE. The byte exists, so only a check against the end of the BIT STRING can notice the
  // overrun.
  const std::string overrunning = tlv(0x30, usual_algorithm() + tlv(0x03, '\0' + longer_numbers) + std::string(1, '\0'));
  struct Case {
    const char* name;
    std::string der;
  };
  // Most entries change one thing in a key that would otherwise be accepted, so each tests a
  // separate rule. In the high-tag-number case, 3f announces that the tag number follows, and 10
  // is the number of SEQUENCE, so it names the right type in a form that is refused.
  const Case cases[] = {
      {"one byte", "\x30"},
      {"text", "not a key at all"},
      {"truncated", der.substr(0, der.size() - 1)},
      {"wrong outer tag", "\x31" + der.substr(1)},
      {"outer tag in the high-tag-number form", "\x3f\x10" + der.substr(1)},
      {"PEM instead of DER", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n"},
      {"an EC key", tool.read("ec.der")},
      {"another algorithm", info_of(tlv(0x30, std::string("\x06\x03\x2a\x03\x04", 5) + null_parameters), usual_numbers())},
      {"rsaEncryption with one arc more",
       info_of(tlv(0x30, std::string("\x06\x0a\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x01", 12) + null_parameters),
               usual_numbers())},
      {"parameters that are not NULL", info_of(tlv(0x30, rsa_oid + std::string("\x04\x00", 2)), usual_numbers())},
      {"NULL with contents", info_of(tlv(0x30, rsa_oid + std::string("\x05\x01\x00", 3)), usual_numbers())},
      {"unused bits in the BIT STRING",
       tlv(0x30, usual_algorithm() + tlv(0x03, std::string(1, '\x01') + usual_numbers()))},
      {"constructed BIT STRING", tlv(0x30, usual_algorithm() + tlv(0x23, tlv(0x03, '\0' + usual_numbers())))},
      {"a byte after the numbers in the BIT STRING",
       tlv(0x30, usual_algorithm() + tlv(0x03, '\0' + usual_numbers() + std::string(1, '\0')))},
      {"a third INTEGER", info_of(usual_algorithm(), tlv(0x30, numbers_contents + tlv(0x02, "\x03")))},
      {"an element after the BIT STRING", tlv(0x30, usual_algorithm() + tlv(0x03, '\0' + usual_numbers()) +
                                                        null_parameters)},
      {"an INTEGER without contents", info_of(usual_algorithm(), tlv(0x30, tlv(0x02, "") + tlv(0x02, f4_contents)))},
      {"indefinite length without its end", unterminated},
      {"the exponent after the numbers' SEQUENCE",
       info_of(usual_algorithm(), tlv(0x30, tlv(0x02, modulus_contents())) + tlv(0x02, f4_contents))},
      {"the numbers' SEQUENCE longer than the BIT STRING", overrunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is compared whole, so every kind of malformed input must give the same message,
    // with no detail about where decoding stopped.
    EXPECT_EQ(error_text([&] { crypto::check_peer_key(c.der); }), "BER decode error");
    EXPECT_THROW(crypto::check_peer_key(c.der), crypto::BerDecodeError);
    // A peer's bad bytes leave nothing for the next OpenSSL caller to find.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace
