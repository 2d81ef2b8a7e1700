#include "crypto/cfb_stream.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace crypto {

namespace {

constexpr std::size_t aes_key_bytes = 16;
constexpr std::size_t aes_iv_bytes = 16;
constexpr std::size_t aes_block_bytes = 16;
/// OpenSSL takes lengths as int; longer inputs go in pieces of this size.
constexpr std::size_t max_update_bytes = std::size_t{1} << 30;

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
// 1 KiB, which counts with thousands of sessions, and wipes them when freed.
struct CfbStream::Impl {
  explicit Impl(Direction stream_direction) : context(EVP_CIPHER_CTX_new()), direction(stream_direction) {
    if (context == nullptr) throw std::runtime_error("CfbStream: EVP_CIPHER_CTX_new failed");
  }
  ~Impl() { EVP_CIPHER_CTX_free(context); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // (Re)starts the stream at `iv`; a null key keeps the cipher and key already set.
  void start(const unsigned char* key, const unsigned char* iv) {
    // CFB128: the feedback is the full 128-bit block.
    const EVP_CIPHER* cipher = key != nullptr ? aes_128_cfb128() : nullptr;
    const int keyed = direction == Direction::encrypt ? EVP_EncryptInit_ex2(context, cipher, key, iv, nullptr)
                                                      : EVP_DecryptInit_ex2(context, cipher, key, iv, nullptr);
    if (keyed != 1) throw std::runtime_error("CfbStream: keying AES-128-CFB failed");
  }

  void run(const unsigned char* in, unsigned char* out, std::size_t size) {
    while (size > 0) {
      const std::size_t piece = size < max_update_bytes ? size : max_update_bytes;
      int produced = 0;
      // A stream cipher mode: every byte in gives one byte out, at once.
      const int ok = direction == Direction::encrypt
                         ? EVP_EncryptUpdate(context, out, &produced, in, static_cast<int>(piece))
                         : EVP_DecryptUpdate(context, out, &produced, in, static_cast<int>(piece));
      if (ok != 1 || static_cast<std::size_t>(produced) != piece) {
        throw std::runtime_error("CfbStream: AES-128-CFB failed");
      }
      in += piece;
      out += piece;
      size -= piece;
    }
  }

  EVP_CIPHER_CTX* context;
  Direction direction;
  // Followed alongside the library's own register, which it does not show.
  Position position;

  // Notes `size` more bytes of ciphertext.
  void follow(const unsigned char* ciphertext, std::size_t size) {
    auto& p = position;
    const std::size_t total = p.partial_size + size;
    if (total < aes_block_bytes) {
      std::copy(ciphertext, ciphertext + size, p.partial.begin() + static_cast<std::ptrdiff_t>(p.partial_size));
      p.partial_size = total;
      return;
    }
    // The last whole block ends where the new partial block begins; it may
    // start among the bytes held before.
    const std::size_t new_partial = total % aes_block_bytes;
    const std::size_t block_end = total - new_partial;  // in the joined sequence
    const std::size_t block_begin = block_end - aes_block_bytes;
    for (std::size_t i = 0; i < aes_block_bytes; ++i) {
      const std::size_t at = block_begin + i;
      p.last_block[i] = at < p.partial_size ? p.partial[at] : ciphertext[at - p.partial_size];
    }
    std::copy(ciphertext + (size - new_partial), ciphertext + size, p.partial.begin());
    p.partial_size = new_partial;
  }
};

CfbStream::CfbStream(Direction direction, std::string_view key, std::string_view iv) {
  if (key.size() != aes_key_bytes) throw std::invalid_argument("CfbStream: the key must have 16 bytes");
  if (iv.size() != aes_iv_bytes) throw std::invalid_argument("CfbStream: the IV must have 16 bytes");
  impl_ = std::make_unique<Impl>(direction);
  std::copy(iv.begin(), iv.end(), impl_->position.last_block.begin());
  impl_->start(reinterpret_cast<const unsigned char*>(key.data()), reinterpret_cast<const unsigned char*>(iv.data()));
}

CfbStream::CfbStream(Direction direction, std::string_view key, const Position& position)
    : CfbStream(direction, key,
                std::string_view(reinterpret_cast<const char*>(position.last_block.data()), position.last_block.size())) {
  if (position.partial_size >= aes_block_bytes) {
    throw std::invalid_argument("CfbStream: a partial block has fewer than 16 bytes");
  }
  // Keyed at the last whole block; the register then takes in the partial
  // block's ciphertext. Both directions leave the same register behind for
  // the same ciphertext, but an encrypting stream takes plaintext: a
  // decrypting twin gives it the plaintext of that ciphertext.
  std::array<unsigned char, aes_block_bytes> scratch = position.partial;
  if (position.partial_size > 0) {
    if (direction == Direction::encrypt) {
      Impl twin(Direction::decrypt);
      twin.start(reinterpret_cast<const unsigned char*>(key.data()), position.last_block.data());
      twin.run(scratch.data(), scratch.data(), position.partial_size);
    }
    impl_->run(scratch.data(), scratch.data(), position.partial_size);
  }
  OPENSSL_cleanse(scratch.data(), scratch.size());
  impl_->position = position;
}

CfbStream::~CfbStream() = default;

void CfbStream::process(char* bytes, std::size_t size) { process(bytes, bytes, size); }

void CfbStream::process(const char* in, char* out, std::size_t size) {
  if (size == 0) return;
  auto* target = reinterpret_cast<unsigned char*>(out);
  const auto* source = reinterpret_cast<const unsigned char*>(in);
  // The ciphertext is followed before it is overwritten (decrypting in place)
  // or once it exists (encrypting).
  if (impl_->direction == Direction::decrypt) {
    impl_->follow(source, size);
    impl_->run(source, target, size);
  } else {
    impl_->run(source, target, size);
    impl_->follow(target, size);
  }
}

CfbStream::Position CfbStream::position() const { return impl_->position; }

void CfbStream::rewind(const Position& position) {
  if (impl_->direction != Direction::decrypt) throw std::logic_error("CfbStream: only a decrypting stream rewinds");
  // With full-block feedback the next keystream block is the encryption of
  // the last ciphertext block; running the partial block's ciphertext through
  // again brings the register to the same point inside it.
  impl_->start(nullptr, position.last_block.data());
  std::array<unsigned char, aes_block_bytes> scratch = position.partial;
  if (position.partial_size > 0) impl_->run(scratch.data(), scratch.data(), position.partial_size);
  OPENSSL_cleanse(scratch.data(), scratch.size());
  impl_->position = position;
}

std::string CfbStream::process(std::string_view bytes) {
  std::string out(bytes);
  process(out.data(), out.size());
  return out;
}

}  // namespace crypto
