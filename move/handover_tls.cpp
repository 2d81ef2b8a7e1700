#include "move/handover_tls.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace move {

namespace {

/// The most bytes of a pre-shared key file: two short lines.
constexpr std::size_t max_psk_file_bytes = 4096;
/// The most bytes of a pre-shared key's identity.
constexpr std::size_t max_psk_identity_bytes = 128;

constexpr unsigned char aes_128_gcm_sha256[] = {0x13, 0x01};
constexpr unsigned char aes_256_gcm_sha384[] = {0x13, 0x02};

int context_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Set on a standby's connection whose sender offered a key identity it does not know.
int unknown_identity_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string openssl_error(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const unsigned char* suite_of(const std::string& key) {
  return key.size() == 32 ? aes_128_gcm_sha256 : aes_256_gcm_sha384;
}

// An SSL session that carries the pre-shared key, as TLS 1.3's external PSK
// callbacks hand it to OpenSSL; null when it can't be made.
SSL_SESSION* psk_session(SSL* ssl, const HandoverTls::PreSharedKey& psk) {
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, suite_of(psk.key));
  if (cipher == nullptr) return nullptr;
  SSL_SESSION* session = SSL_SESSION_new();
  if (session == nullptr) return nullptr;
  if (SSL_SESSION_set1_master_key(session, reinterpret_cast<const unsigned char*>(psk.key.data()), psk.key.size()) !=
          1 ||
      SSL_SESSION_set_cipher(session, cipher) != 1 || SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION) != 1) {
    SSL_SESSION_free(session);
    return nullptr;
  }
  return session;
}

int use_psk(SSL* ssl, const EVP_MD* md, const unsigned char** id, std::size_t* id_length, SSL_SESSION** session) {
  *session = nullptr;
  const HandoverTls* tls = HandoverTls::of(ssl);
  if (tls == nullptr) return 0;
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, suite_of(tls->psk().key));
  // After a HelloRetryRequest OpenSSL asks again with the hash it settled on;
  // a key made for another hash is then not offered.
  if (cipher == nullptr || (md != nullptr && md != SSL_CIPHER_get_handshake_digest(cipher))) return 1;
  *session = psk_session(ssl, tls->psk());
  if (*session == nullptr) return 0;
  *id = reinterpret_cast<const unsigned char*>(tls->psk().identity.data());
  *id_length = tls->psk().identity.size();
  return 1;
}

int find_psk(SSL* ssl, const unsigned char* identity, std::size_t identity_length, SSL_SESSION** session) {
  *session = nullptr;
  const HandoverTls* tls = HandoverTls::of(ssl);
  if (tls == nullptr) return 0;
  const std::string& ours = tls->psk().identity;
  // An unknown identity finds no key; the standby has no certificate, so the
  // handshake then fails.
  if (identity_length != ours.size() || std::memcmp(identity, ours.data(), identity_length) != 0) {
    SSL_set_ex_data(ssl, unknown_identity_index(), const_cast<char*>("unknown"));
    return 1;
  }
  *session = psk_session(ssl, tls->psk());
  return *session == nullptr ? 0 : 1;
}

void must(int result, const std::string& what) {
  if (result != 1) throw std::runtime_error(openssl_error(what));
}

}  // namespace

HandoverTls::PreSharedKey HandoverTls::read_psk_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("pre-shared key file " + path + ": cannot be read");
  std::string text(max_psk_file_bytes + 1, '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > max_psk_file_bytes) {
    throw std::runtime_error("pre-shared key file " + path + ": longer than " + std::to_string(max_psk_file_bytes) +
                             " bytes");
  }
  PreSharedKey psk;
  std::string hex;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (name == "identity") {
      psk.identity = value;
    } else if (name == "key") {
      hex = value;
    } else {
      throw std::runtime_error("pre-shared key file " + path + ": a line that is neither \"identity\" nor \"key\"");
    }
  }
  OPENSSL_cleanse(&text[0], text.size());
  if (psk.identity.empty() || psk.identity.size() > max_psk_identity_bytes) {
    throw std::runtime_error("pre-shared key file " + path + ": the identity must be 1 to " +
                             std::to_string(max_psk_identity_bytes) + " bytes");
  }
  if (hex.size() != 64 && hex.size() != 96) {
    OPENSSL_cleanse(&hex[0], hex.size());
    throw std::runtime_error("pre-shared key file " + path + ": the key must be 64 or 96 hex digits (32 or 48 bytes)");
  }
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) {
      OPENSSL_cleanse(&hex[0], hex.size());
      OPENSSL_cleanse(&psk.key[0], psk.key.size());
      throw std::runtime_error("pre-shared key file " + path + ": the key is not hex");
    }
    psk.key.push_back(static_cast<char>(high << 4 | low));
  }
  OPENSSL_cleanse(&hex[0], hex.size());
  return psk;
}

HandoverTls::HandoverTls(Role role, const HandoverCredentials& credentials)
    : role_(role),
      kind_(credentials.kind),
      peer_name_(credentials.peer_name),
      context_(role == Role::sender ? boost::asio::ssl::context::tls_client : boost::asio::ssl::context::tls_server) {
  SSL_CTX* ctx = context_.native_handle();
  must(SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION), "TLS 1.3");
  must(SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION), "TLS 1.3");
  // No early data, no resumption: every move is a full handshake of its own.
  must(SSL_CTX_set_max_early_data(ctx, 0), "early data off");
  must(SSL_CTX_set_recv_max_early_data(ctx, 0), "early data off");
  must(SSL_CTX_set_num_tickets(ctx, 0), "session tickets off");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  must(SSL_CTX_set_ex_data(ctx, context_index(), this), "the context's data");

  if (kind_ == HandoverCredentials::Kind::pre_shared_key) {
    psk_ = read_psk_file(credentials.psk_file);
    must(SSL_CTX_set_ciphersuites(ctx, psk_.key.size() == 32 ? "TLS_AES_128_GCM_SHA256" : "TLS_AES_256_GCM_SHA384"),
         "the cipher suite");
    if (role_ == Role::sender) {
      SSL_CTX_set_psk_use_session_callback(ctx, use_psk);
      // A standby that did not take the key would have to show a certificate,
      // and none is trusted here.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_CTX_set_psk_find_session_callback(ctx, find_psk);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    return;
  }

  if (peer_name_.empty()) throw std::runtime_error("the peer's name to check in its certificate is empty");
  must(SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"), "the cipher suites");
  if (SSL_CTX_use_certificate_chain_file(ctx, credentials.certificate_file.c_str()) != 1) {
    throw std::runtime_error(openssl_error("certificate file " + credentials.certificate_file));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, credentials.private_key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error(openssl_error("private key file " + credentials.private_key_file));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    throw std::runtime_error(openssl_error("private key file " + credentials.private_key_file +
                                           " does not match certificate file " + credentials.certificate_file));
  }
  if (SSL_CTX_load_verify_locations(ctx, credentials.ca_file.c_str(), nullptr) != 1) {
    throw std::runtime_error(openssl_error("CA file " + credentials.ca_file));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

HandoverTls::~HandoverTls() {
  if (!psk_.key.empty()) OPENSSL_cleanse(&psk_.key[0], psk_.key.size());
}

const HandoverTls* HandoverTls::of(SSL* ssl) {
  return static_cast<const HandoverTls*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), context_index()));
}

void HandoverTls::prepare(SSL* ssl) const {
  if (kind_ != HandoverCredentials::Kind::certificate) return;
  // Both ends check the other's name: the standby checks the sender's
  // certificate the same way the sender checks the standby's.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, peer_name_.c_str()) == 1) return;
  ERR_clear_error();
  if (SSL_set1_host(ssl, peer_name_.c_str()) != 1) throw std::runtime_error(openssl_error("the peer's name"));
  // The name the sender asks for, for a standby that holds several certificates.
  if (role_ == Role::sender && SSL_set_tlsext_host_name(ssl, peer_name_.c_str()) != 1) ERR_clear_error();
}

std::string HandoverTls::explain_failure(SSL* ssl) const {
  // OpenSSL would only say that it found no way to sign: the standby has no certificate.
  if (SSL_get_ex_data(ssl, unknown_identity_index()) != nullptr)
    return "the sender's key identity is not this standby's";
  return std::string();
}

std::string HandoverTls::check_authenticated(SSL* ssl) const {
  if (kind_ == HandoverCredentials::Kind::pre_shared_key) {
    if (SSL_session_reused(ssl) != 1) return "the peer did not prove the pre-shared key";
    return std::string();
  }
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer == nullptr) return "the peer showed no certificate";
  X509_free(peer);
  if (SSL_get_verify_result(ssl) != X509_V_OK) {
    return std::string("the peer's certificate: ") + X509_verify_cert_error_string(SSL_get_verify_result(ssl));
  }
  return std::string();
}

}  // namespace move
