#include "crypto/server_key.hpp"

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

namespace crypto {

namespace {

// Salt as long as the SHA-1 digest and no hash identifier (trailer 0xBC) are
// this scheme's defaults; with nothing in the recoverable part its signatures
// are plain RSASSA-PSS ones.
using Signer = CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer;

}  // namespace

struct ServerKey::Impl {
  CryptoPP::InvertibleRSAFunction private_key;
};

ServerKey::ServerKey() : ServerKey(server_key_modulus_bits) {}

ServerKey::ServerKey(unsigned modulus_bits) : impl_(std::make_unique<Impl>()) {
  CryptoPP::AutoSeededRandomPool rng;
  impl_->private_key.Initialize(rng, modulus_bits, server_key_public_exponent);
}

ServerKey::~ServerKey() = default;

std::string ServerKey::sign(const std::string& message) const {
  CryptoPP::AutoSeededRandomPool rng;
  Signer signer(impl_->private_key);
  std::string signature(signer.MaxSignatureLength(), '\0');
  const auto length = signer.SignMessage(rng, reinterpret_cast<const CryptoPP::byte*>(message.data()),
                                         message.size(), reinterpret_cast<CryptoPP::byte*>(&signature[0]));
  signature.resize(length);
  return signature;
}

std::string ServerKey::public_key_der() const {
  const CryptoPP::RSAFunction public_key(impl_->private_key);
  std::string der;
  CryptoPP::StringSink sink(der);
  public_key.DEREncode(sink);  // X.509 SubjectPublicKeyInfo
  return der;
}

}  // namespace crypto
