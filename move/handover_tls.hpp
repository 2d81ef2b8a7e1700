#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace move {

/// How the two hosts of a move prove themselves to each other. Every field is
/// a path or a name; no key travels in this object's text, and no key is
/// ever written to the log.
struct HandoverCredentials {
  enum class Kind { certificate, pre_shared_key };
  Kind kind = Kind::pre_shared_key;
  /// Certificates: this host's certificate chain (PEM), its private key (PEM),
  /// the CA certificates that sign the peers' chains (PEM), and the name that
  /// the peer's certificate must carry (DNS name or IP address).
  std::string certificate_file;
  std::string private_key_file;
  std::string ca_file;
  std::string peer_name;
  /// Pre-shared key: a file of two lines, "identity NAME" and "key HEX", the
  /// key 32 bytes (TLS_AES_128_GCM_SHA256) or 48 bytes (TLS_AES_256_GCM_SHA384).
  std::string psk_file;
};

/// The TLS 1.3 set-up of one end of the hand-over channel (OpenSSL's libssl
/// through Boost.Asio's SSL context): TLS 1.3 only, both ends authenticated
/// (each checks the other's certificate chain and name, or both prove the
/// same external pre-shared key with a fresh (EC)DHE exchange), no early data
/// (nothing can be replayed into a handshake), no session tickets or cache
/// (every move has a full handshake of its own). Shared by the channels it
/// makes; outlives them.
class HandoverTls {
public:
  enum class Role { sender, standby };

  /// Reads the files named by `credentials`. Throws std::runtime_error naming
  /// the file and what is wrong with it (never its contents).
  HandoverTls(Role role, const HandoverCredentials& credentials);
  ~HandoverTls();
  HandoverTls(const HandoverTls&) = delete;
  HandoverTls& operator=(const HandoverTls&) = delete;

  Role role() const { return role_; }
  HandoverCredentials::Kind kind() const { return kind_; }
  boost::asio::ssl::context& context() { return context_; }

  /// Sets on a new connection's SSL what the context can't hold: the peer's
  /// name to check.
  void prepare(SSL* ssl) const;

  /// Why a connection whose handshake completed does not count as
  /// authenticated (empty when it does): with a pre-shared key, the handshake
  /// must have used it.
  std::string check_authenticated(SSL* ssl) const;

  /// What OpenSSL's reason for a failed handshake does not say, if anything
  /// (a pre-shared key identity the standby does not know); empty otherwise.
  std::string explain_failure(SSL* ssl) const;

  /// The identity and key read from a pre-shared key file; throws as the constructor does.
  struct PreSharedKey {
    std::string identity;
    std::string key;
  };
  static PreSharedKey read_psk_file(const std::string& path);

  /// For the callbacks: the key of the context that `ssl` belongs to.
  static const HandoverTls* of(SSL* ssl);
  const PreSharedKey& psk() const { return psk_; }

private:
  Role role_;
  HandoverCredentials::Kind kind_;
  std::string peer_name_;
  PreSharedKey psk_;
  boost::asio::ssl::context context_;
};

}  // namespace move
