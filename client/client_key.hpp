#pragma once

#include <memory>
#include <optional>
#include <string>

namespace ombrelin::client {

/// Modulus size of a client key unless the caller asks for another.
constexpr unsigned default_client_key_bits = 2048;

/// A client's own RSA key pair: its public half travels in Register, its
/// private half opens the sealed session key of LoginAccepted. Generating one
/// is slow, so tests and load drivers share one key between many clients.
class ClientKey {
public:
  /// Generates a key pair with a modulus of `modulus_bits` bits.
  explicit ClientKey(unsigned modulus_bits = default_client_key_bits);
  ~ClientKey();
  ClientKey(const ClientKey&) = delete;
  ClientKey& operator=(const ClientKey&) = delete;

  /// A freshly generated key held by a shared pointer, ready to hand to many clients.
  static std::shared_ptr<const ClientKey> generate(unsigned modulus_bits = default_client_key_bits);

  /// The public half as DER X.509 SubjectPublicKeyInfo: the body of Register.
  std::string public_key_der() const;

  /// Opens bytes sealed under the public half with RSAES-OAEP over SHA-1
  /// (MGF1/SHA-1, empty label); nothing when they were not sealed for this
  /// key or are malformed. Clients on several threads may share one key.
  std::optional<std::string> open_sealed(const std::string& sealed) const;

  unsigned modulus_bits() const { return modulus_bits_; }

private:
  struct Impl;  // the OpenSSL key, out of the SDK's headers
  std::unique_ptr<Impl> impl_;
  unsigned modulus_bits_;
};

}  // namespace ombrelin::client
