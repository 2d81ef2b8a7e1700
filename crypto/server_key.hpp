#pragma once

#include <string>
#include <utility>

#include "crypto/openssl_key.hpp"

namespace crypto {

constexpr unsigned server_key_modulus_bits = 3072;
constexpr unsigned server_key_public_exponent = 17;

/// One signing thread's own copy of the server's private key. OpenSSL lets
/// threads share a key object only for operations that leave it unchanged, and
/// does not promise that of every signing path; a copy per thread needs no
/// such promise. Signs exactly as ServerKey::sign.
class SigningKey {
public:
  explicit SigningKey(OpensslKey key) : key_(std::move(key)) {}
  std::string sign(const std::string& message) const;

private:
  OpensslKey key_;
};

/// The server's RSA signing key, generated at every start, kept in memory only.
class ServerKey {
public:
  /// Generates a 3072-bit key with public exponent 17. Throws on failure.
  ServerKey();
  /// A key of another size, for tests.
  explicit ServerKey(unsigned modulus_bits);
  /// Marks the constructor that takes a key over rather than generating one.
  struct FromPrivateKeyDer {};
  /// The key of private_key_der(), taken over from another process. Throws
  /// std::runtime_error for bytes that are no RSA private key.
  ServerKey(FromPrivateKeyDer, const std::string& der);
  ServerKey(const ServerKey&) = delete;
  ServerKey& operator=(const ServerKey&) = delete;

  /// RSASSA-PSS over SHA-1 (MGF1/SHA-1, 20-byte salt, trailer 0xBC) of the
  /// whole message; as long as the modulus (384 bytes).
  std::string sign(const std::string& message) const;

  /// A copy of the private key for another thread. Call it before that thread
  /// starts, or while no other thread signs with this key. Throws on failure.
  SigningKey signing_copy() const;

  /// The private key as DER (PKCS#8). Secret: the caller wipes it once used.
  std::string private_key_der() const;

  /// The public half as DER X.509 SubjectPublicKeyInfo (tests verify with it).
  std::string public_key_der() const;

private:
  // Made where it is used: no copy of the private key exists outside OpenSSL.
  OpensslKey key_;
};

}  // namespace crypto
