#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/bn.h>

namespace crypto {

struct BigNumberFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
/// An OpenSSL big number with its owner.
using BigNumber = std::unique_ptr<BIGNUM, BigNumberFree>;

/// The two numbers of an RSA public key, as DER holds them: signed, so either
/// may be negative when a peer wrote it so.
struct RsaPublicNumbers {
  BigNumber modulus;
  BigNumber exponent;
};

/// Bytes that are no X.509 SubjectPublicKeyInfo of an RSA key. Its text is
/// always "BER decode error", the text that the log has always shown for them.
class BerDecodeError : public std::runtime_error {
public:
  BerDecodeError() : std::runtime_error("BER decode error") {}
};

/// Reads the X.509 SubjectPublicKeyInfo at the start of `der` (rsaEncryption,
/// no parameters or NULL, the key in a BIT STRING without unused bits) and
/// returns its two numbers; what follows it is not looked at. Takes BER as
/// well as DER: lengths in long form or indefinite, integers with redundant
/// leading bytes. Throws BerDecodeError for anything else, and leaves nothing
/// on OpenSSL's error queue either way.
RsaPublicNumbers read_rsa_public_key_der(std::string_view der);

/// `modulus` and `exponent` as DER X.509 SubjectPublicKeyInfo (rsaEncryption
/// with NULL parameters): the one encoding that read_rsa_public_key_der gives
/// back as it came. Throws std::runtime_error with OpenSSL's text on failure.
std::string write_rsa_public_key_der(const BIGNUM* modulus, const BIGNUM* exponent);

}  // namespace crypto
