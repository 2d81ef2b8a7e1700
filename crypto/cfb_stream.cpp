#include "crypto/cfb_stream.hpp"

#include <stdexcept>

#include <openssl/evp.h>

namespace crypto {

namespace {

constexpr std::size_t aes_key_bytes = 16;
constexpr std::size_t aes_iv_bytes = 16;
/// OpenSSL takes lengths as int; longer inputs go in pieces of this size.
constexpr std::size_t max_update_bytes = 1 << 30;

// Fetched once: looking the cipher up is the slow part of keying a stream.
const EVP_CIPHER* aes_128_cfb128() {
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr);
    if (fetched == nullptr) throw std::runtime_error("CfbStream: AES-128-CFB is not available");
    return fetched;
  }();
  return cipher;
}

}  // namespace

// OpenSSL's context holds the key schedule and the feedback register in under
// 1 KiB (a Crypto++ CFB object takes about 5 KiB) and wipes them when freed.
struct CfbStream::Impl {
  Impl() : context(EVP_CIPHER_CTX_new()) {
    if (context == nullptr) throw std::runtime_error("CfbStream: EVP_CIPHER_CTX_new failed");
  }
  ~Impl() { EVP_CIPHER_CTX_free(context); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  EVP_CIPHER_CTX* context;
  bool encrypting = true;
};

CfbStream::CfbStream(Direction direction, std::string_view key, std::string_view iv) {
  if (key.size() != aes_key_bytes) throw std::invalid_argument("CfbStream: the key must have 16 bytes");
  if (iv.size() != aes_iv_bytes) throw std::invalid_argument("CfbStream: the IV must have 16 bytes");
  impl_ = std::make_unique<Impl>();
  impl_->encrypting = direction == Direction::encrypt;
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv_bytes = reinterpret_cast<const unsigned char*>(iv.data());
  // CFB128: the feedback is the full 128-bit block.
  const int keyed = impl_->encrypting
                        ? EVP_EncryptInit_ex2(impl_->context, aes_128_cfb128(), key_bytes, iv_bytes, nullptr)
                        : EVP_DecryptInit_ex2(impl_->context, aes_128_cfb128(), key_bytes, iv_bytes, nullptr);
  if (keyed != 1) throw std::runtime_error("CfbStream: keying AES-128-CFB failed");
}

CfbStream::~CfbStream() = default;

void CfbStream::process(char* bytes, std::size_t size) { process(bytes, bytes, size); }

void CfbStream::process(const char* in, char* out, std::size_t size) {
  while (size > 0) {
    const std::size_t piece = size < max_update_bytes ? size : max_update_bytes;
    int produced = 0;
    const auto* from = reinterpret_cast<const unsigned char*>(in);
    auto* to = reinterpret_cast<unsigned char*>(out);
    // A stream cipher mode: every byte in gives one byte out, at once.
    const int ok = impl_->encrypting
                       ? EVP_EncryptUpdate(impl_->context, to, &produced, from, static_cast<int>(piece))
                       : EVP_DecryptUpdate(impl_->context, to, &produced, from, static_cast<int>(piece));
    if (ok != 1 || static_cast<std::size_t>(produced) != piece) {
      throw std::runtime_error("CfbStream: AES-128-CFB failed");
    }
    in += piece;
    out += piece;
    size -= piece;
  }
}

std::string CfbStream::process(std::string_view bytes) {
  std::string out(bytes);
  process(out.data(), out.size());
  return out;
}

}  // namespace crypto
