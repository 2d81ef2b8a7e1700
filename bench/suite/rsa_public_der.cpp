/*
 * Builds the DER bytes of an RSA public key from the inside out, since an outer element must state
 * the length of finished inner ones. The two numbers become INTEGERs in a SEQUENCE, which goes
 * into a BIT STRING beside the algorithm identifier.
 */
#include "bench/suite/rsa_public_der.hpp"

namespace bench {

namespace {

constexpr char sequence_tag = 0x30;
constexpr char integer_tag = 0x02;
constexpr char bit_string_tag = 0x03;
/// SEQUENCE { OID 1.2.840.113549.1.1.1 (rsaEncryption), NULL }.
constexpr char rsa_algorithm[] = "\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00";

// Below 128 the length is its own single byte. Otherwise a first byte of 0x80 plus the count of
// length bytes comes before them: 270 gives 82 01 0E.
std::string length_bytes(std::size_t length) {
  if (length < 0x80) return std::string(1, static_cast<char>(length));
  std::string bytes;
  for (std::size_t rest = length; rest > 0; rest >>= 8) bytes.insert(bytes.begin(), static_cast<char>(rest & 0xFF));
  return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

std::string element(char tag, const std::string& content) {
  return std::string(1, tag) + length_bytes(content.size()) + content;
}

/// A DER INTEGER holding the unsigned big-endian `magnitude`.
std::string unsigned_integer(const std::string& magnitude) {
  // Stops before the last byte, so a zero keeps one byte.
  std::size_t first = 0;
  while (first + 1 < magnitude.size() && magnitude[first] == '\0') ++first;
  std::string content = magnitude.empty() ? std::string(1, '\0') : magnitude.substr(first);
  // A set top bit would read as negative.
  if (static_cast<unsigned char>(content[0]) & 0x80) content.insert(content.begin(), '\0');
  return element(integer_tag, content);
}

}  // namespace

std::string power_of_two_plus_one(std::size_t exponent) {
  // Here the top and low bits coincide and carry: 1 + 1 is 2.
  if (exponent == 0) return std::string(1, '\x02');
  // Exponent 16 gives three bytes, 01 00 01.
  std::string bytes(exponent / 8 + 1, '\0');
  bytes[0] = static_cast<char>(1u << (exponent % 8));
  bytes.back() = static_cast<char>(bytes.back() | 1);
  return bytes;
}

std::string rsa_public_key_der(const std::string& modulus, const std::string& public_exponent) {
  const std::string key = element(sequence_tag, unsigned_integer(modulus) + unsigned_integer(public_exponent));
  // The explicit size keeps the final zero byte, where a plain C string would end.
  const std::string algorithm(rsa_algorithm, sizeof rsa_algorithm - 1);
  // The leading zero says that the BIT STRING has no unused bits.
  return element(sequence_tag, algorithm + element(bit_string_tag, std::string(1, '\0') + key));
}

}  // namespace bench
