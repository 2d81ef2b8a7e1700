#pragma once

#include <memory>
#include <string>

namespace crypto {

constexpr unsigned server_key_modulus_bits = 3072;
constexpr unsigned server_key_public_exponent = 17;

/// The server's RSA signing key, generated at every start, kept in memory only.
class ServerKey {
public:
  /// Generates a 3072-bit key with public exponent 17. Throws on failure.
  ServerKey();
  /// A key of another size, for tests.
  explicit ServerKey(unsigned modulus_bits);
  ~ServerKey();
  ServerKey(const ServerKey&) = delete;
  ServerKey& operator=(const ServerKey&) = delete;

  /// RSASSA-PSS over SHA-1 (MGF1/SHA-1, 20-byte salt, trailer 0xBC) of the
  /// whole message; as long as the modulus (384 bytes).
  std::string sign(const std::string& message) const;

  /// The public half as DER X.509 SubjectPublicKeyInfo (tests verify with it).
  std::string public_key_der() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace crypto
