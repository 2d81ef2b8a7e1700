#include "client/client_key.hpp"

#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

namespace ombrelin::client {

namespace {

using Decryptor = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1>>::Decryptor;

constexpr unsigned client_key_public_exponent = 17;

}  // namespace

struct ClientKey::Impl {
  CryptoPP::InvertibleRSAFunction private_key;
};

ClientKey::ClientKey(unsigned modulus_bits) : impl_(std::make_unique<Impl>()), modulus_bits_(modulus_bits) {
  CryptoPP::AutoSeededRandomPool rng;
  impl_->private_key.Initialize(rng, modulus_bits, client_key_public_exponent);
}

ClientKey::~ClientKey() = default;

std::shared_ptr<const ClientKey> ClientKey::generate(unsigned modulus_bits) {
  return std::make_shared<const ClientKey>(modulus_bits);
}

std::string ClientKey::public_key_der() const {
  const CryptoPP::RSAFunction public_key(impl_->private_key);
  std::string der;
  CryptoPP::StringSink sink(der);
  public_key.DEREncode(sink);  // X.509 SubjectPublicKeyInfo
  return der;
}

std::optional<std::string> ClientKey::open_sealed(const std::string& sealed) const {
  CryptoPP::AutoSeededRandomPool rng;
  const Decryptor decryptor(impl_->private_key);
  // The scheme insists on ciphertexts exactly as long as the modulus.
  if (sealed.size() != decryptor.FixedCiphertextLength()) return std::nullopt;
  std::string plain(decryptor.MaxPlaintextLength(sealed.size()), '\0');
  const CryptoPP::DecodingResult result =
      decryptor.Decrypt(rng, reinterpret_cast<const CryptoPP::byte*>(sealed.data()), sealed.size(),
                        reinterpret_cast<CryptoPP::byte*>(&plain[0]));
  if (!result.isValidCoding) return std::nullopt;
  plain.resize(result.messageLength);
  return plain;
}

}  // namespace ombrelin::client
