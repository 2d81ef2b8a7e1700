#include "crypto/public_key_der.hpp"

#include <climits>
#include <cstdint>
#include <new>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

namespace crypto {

namespace {

// Identifier bytes, compared whole: the same tag in the high-tag-number form
// is no match.
constexpr unsigned char sequence_identifier = 0x30;
constexpr unsigned char object_identifier = 0x06;
constexpr unsigned char null_identifier = 0x05;
constexpr unsigned char bit_string_identifier = 0x03;
constexpr unsigned char integer_identifier = 0x02;

// Where the contents of one constructed element lie. An indefinite length
// gives no end: its contents may go as far as those around it, and two zero
// bytes close it.
struct Contents {
  const unsigned char* limit;
  bool indefinite;
};

// Reads the element at `at`, which must begin with `identifier` and lie
// before `limit`, and moves `at` to its contents. `input_end` is the end of
// the whole input: OpenSSL's header reader is given all of it, so that it
// judges a header by its bytes alone, and the limit is checked here.
// Returns the contents' length (0 for an indefinite one).
long read_header(const unsigned char*& at, const unsigned char* limit, const unsigned char* input_end,
                 unsigned char identifier, bool& indefinite) {
  if (at >= limit || *at != identifier) throw BerDecodeError();
  const unsigned char* contents = at;
  long length = 0;
  int tag = 0;
  int tag_class = 0;
  ERR_set_mark();
  const int header = ASN1_get_object(&contents, &length, &tag, &tag_class, input_end - at);
  if ((header & 0x80) != 0) {
    ERR_pop_to_mark();  // a peer's bad bytes are no failure of ours to report later
    throw BerDecodeError();
  }
  ERR_clear_last_mark();
  indefinite = (header & 0x01) != 0;
  if (contents > limit || (!indefinite && length > limit - contents)) throw BerDecodeError();
  at = contents;
  return length;
}

Contents open_constructed(const unsigned char*& at, const unsigned char* limit, const unsigned char* input_end,
                          unsigned char identifier) {
  bool indefinite = false;
  const long length = read_header(at, limit, input_end, identifier, indefinite);
  return {indefinite ? limit : at + length, indefinite};
}

// The contents of a primitive element (never of indefinite length); moves `at` past it.
std::string_view read_primitive(const unsigned char*& at, const unsigned char* limit, const unsigned char* input_end,
                                unsigned char identifier) {
  bool indefinite = false;
  const long length = read_header(at, limit, input_end, identifier, indefinite);
  const std::string_view contents(reinterpret_cast<const char*>(at), static_cast<std::size_t>(length));
  at += length;
  return contents;
}

bool at_end(const unsigned char* at, const Contents& contents) {
  if (!contents.indefinite) return at == contents.limit;
  return contents.limit - at >= 2 && at[0] == 0 && at[1] == 0;
}

// Leaves a constructed element whose last element ended at `at`.
void close_constructed(const unsigned char*& at, const Contents& contents) {
  if (!at_end(at, contents)) throw BerDecodeError();
  if (contents.indefinite) at += 2;
}

// A DER INTEGER's contents: two's complement, big-endian, any number of
// redundant leading bytes.
BigNumber signed_number(std::string_view contents) {
  if (contents.empty() || contents.size() > static_cast<std::size_t>(INT_MAX / 8)) throw BerDecodeError();
  const auto* bytes = reinterpret_cast<const unsigned char*>(contents.data());
  const int size = static_cast<int>(contents.size());
  BigNumber number(BN_bin2bn(bytes, size, nullptr));
  if (!number) throw std::bad_alloc();
  if ((bytes[0] & 0x80) != 0) {
    // Negative: its magnitude is 2^(8 size) minus the bytes read as unsigned.
    BigNumber power(BN_new());
    if (!power || BN_set_bit(power.get(), 8 * size) != 1 || BN_sub(number.get(), power.get(), number.get()) != 1) {
      throw std::bad_alloc();
    }
    BN_set_negative(number.get(), 1);
  }
  return number;
}

std::string_view rsa_encryption_oid() {
  const ASN1_OBJECT* oid = OBJ_nid2obj(NID_rsaEncryption);
  return {reinterpret_cast<const char*>(OBJ_get0_data(oid)), OBJ_length(oid)};
}

// Whether an OBJECT IDENTIFIER's contents name rsaEncryption, 1.2.840.113549.1.1.1.
// Compared arc by arc rather than byte for byte, so that an arc written with
// redundant leading 0x80 bytes still matches: the reader is as lenient here
// as with lengths and integers.
bool names_rsa_encryption(std::string_view contents) {
  constexpr unsigned char first_two_arcs = 1 * 40 + 2;
  constexpr std::uint32_t later_arcs[] = {840, 113549, 1, 1, 1};
  if (contents.empty() || static_cast<unsigned char>(contents[0]) != first_two_arcs) return false;
  std::size_t at = 1;
  for (const std::uint32_t expected : later_arcs) {
    std::uint32_t arc = 0;
    unsigned char byte = 0x80;
    while ((byte & 0x80) != 0) {
      if (at == contents.size() || arc > (expected >> 7)) return false;
      byte = static_cast<unsigned char>(contents[at++]);
      arc = (arc << 7) | (byte & 0x7f);
    }
    if (arc != expected) return false;
  }
  return at == contents.size();
}

[[noreturn]] void throw_openssl_error(const char* operation) {
  char text[256] = "unknown error";
  if (const unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error(std::string(operation) + ": " + text);
}

// One element in DER: OpenSSL's header writer, then the contents.
std::string der_element(int constructed, int tag, const std::string& contents) {
  if (contents.size() > static_cast<std::size_t>(INT_MAX)) throw std::length_error("DER element too long");
  const int length = static_cast<int>(contents.size());
  const int total = ASN1_object_size(constructed, length, tag);
  if (total < 0) throw std::length_error("DER element too long");
  std::string out(static_cast<std::size_t>(total - length), '\0');
  auto* header = reinterpret_cast<unsigned char*>(&out[0]);
  ASN1_put_object(&header, constructed, length, tag, V_ASN1_UNIVERSAL);
  return out + contents;
}

std::string der_integer(const BIGNUM* number) {
  ASN1_INTEGER* integer = BN_to_ASN1_INTEGER(number, nullptr);
  if (integer == nullptr) throw_openssl_error("BN_to_ASN1_INTEGER");
  const int size = i2d_ASN1_INTEGER(integer, nullptr);
  std::string out(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  auto* p = reinterpret_cast<unsigned char*>(&out[0]);
  const bool written = size > 0 && i2d_ASN1_INTEGER(integer, &p) == size;
  ASN1_INTEGER_free(integer);
  if (!written) throw_openssl_error("i2d_ASN1_INTEGER");
  return out;
}

}  // namespace

RsaPublicNumbers read_rsa_public_key_der(std::string_view der) {
  const auto* at = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const input_end = at + der.size();

  // SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier, subjectPublicKey BIT STRING }
  const Contents info = open_constructed(at, input_end, input_end, sequence_identifier);
  const Contents algorithm = open_constructed(at, info.limit, input_end, sequence_identifier);
  if (!names_rsa_encryption(read_primitive(at, algorithm.limit, input_end, object_identifier))) {
    throw BerDecodeError();
  }
  if (!at_end(at, algorithm) && !read_primitive(at, algorithm.limit, input_end, null_identifier).empty()) {
    throw BerDecodeError();
  }
  close_constructed(at, algorithm);
  const std::string_view bits = read_primitive(at, info.limit, input_end, bit_string_identifier);
  close_constructed(at, info);

  // The key fills the BIT STRING, after its count of unused bits, which is 0.
  if (bits.empty() || bits[0] != 0) throw BerDecodeError();
  const auto* key = reinterpret_cast<const unsigned char*>(bits.data()) + 1;
  const unsigned char* const key_end = reinterpret_cast<const unsigned char*>(bits.data()) + bits.size();
  // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
  const Contents numbers = open_constructed(key, key_end, input_end, sequence_identifier);
  const std::string_view modulus = read_primitive(key, numbers.limit, input_end, integer_identifier);
  const std::string_view exponent = read_primitive(key, numbers.limit, input_end, integer_identifier);
  close_constructed(key, numbers);
  if (key != key_end) throw BerDecodeError();

  return {signed_number(modulus), signed_number(exponent)};
}

std::string write_rsa_public_key_der(const BIGNUM* modulus, const BIGNUM* exponent) {
  const std::string numbers = der_element(1, V_ASN1_SEQUENCE, der_integer(modulus) + der_integer(exponent));
  const std::string oid(rsa_encryption_oid());
  const std::string algorithm =
      der_element(1, V_ASN1_SEQUENCE, der_element(0, V_ASN1_OBJECT, oid) + der_element(0, V_ASN1_NULL, ""));
  const std::string bits = der_element(0, V_ASN1_BIT_STRING, std::string(1, '\0') + numbers);
  return der_element(1, V_ASN1_SEQUENCE, algorithm + bits);
}

}  // namespace crypto
