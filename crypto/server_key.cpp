#include "crypto/server_key.hpp"

#include <cryptopp/filters.h>
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include "crypto/openssl_key.hpp"

namespace crypto {

namespace {

// The key is made by Crypto++ and handed over as DER; this copy of the private
// key is wiped as soon as OpenSSL holds its own.
OpensslKey to_openssl(const CryptoPP::InvertibleRSAFunction& private_key) {
  std::string der;
  // Room for the whole encoding up front, so no reallocation leaves a copy behind.
  der.reserve(16 * private_key.GetModulus().ByteCount() + 64);
  CryptoPP::StringSink sink(der);
  private_key.DEREncode(sink);  // PKCS #8 PrivateKeyInfo
  OpensslKey key;
  try {
    key = openssl_private_key(der);
  } catch (...) {
    CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(&der[0]), der.size());
    throw;
  }
  CryptoPP::SecureWipeBuffer(reinterpret_cast<CryptoPP::byte*>(&der[0]), der.size());
  return key;
}

}  // namespace

struct ServerKey::Impl {
  CryptoPP::InvertibleRSAFunction private_key;
  // The same key for signing: OpenSSL signs about two and a half times as fast.
  OpensslKey signing_key;
};

ServerKey::ServerKey() : ServerKey(server_key_modulus_bits) {}

ServerKey::ServerKey(unsigned modulus_bits) : impl_(std::make_unique<Impl>()) {
  CryptoPP::AutoSeededRandomPool rng;
  impl_->private_key.Initialize(rng, modulus_bits, server_key_public_exponent);
  impl_->signing_key = to_openssl(impl_->private_key);
}

ServerKey::~ServerKey() = default;

std::string ServerKey::sign(const std::string& message) const {
  // OpenSSL draws the 20 bytes of salt from its own generator, seeded by the
  // operating system, for every signature.
  return openssl_pss_sha1_sign(impl_->signing_key.get(), message);
}

SigningKey ServerKey::signing_copy() const {
  return SigningKey(openssl_key_copy(impl_->signing_key.get()));
}

std::string SigningKey::sign(const std::string& message) const { return openssl_pss_sha1_sign(key_.get(), message); }

std::string ServerKey::public_key_der() const {
  const CryptoPP::RSAFunction public_key(impl_->private_key);
  std::string der;
  CryptoPP::StringSink sink(der);
  public_key.DEREncode(sink);  // X.509 SubjectPublicKeyInfo
  return der;
}

}  // namespace crypto
