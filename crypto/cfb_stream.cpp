#include "crypto/cfb_stream.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <cryptopp/aes.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>

namespace crypto {

namespace {

constexpr std::size_t aes_key_bytes = 16;
constexpr std::size_t aes_iv_bytes = 16;
constexpr std::size_t aes_block_bytes = 16;

std::unique_ptr<CryptoPP::SymmetricCipher> make_cipher(CfbStream::Direction direction) {
  if (direction == CfbStream::Direction::encrypt)
    return std::make_unique<CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption>();
  return std::make_unique<CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption>();
}

}  // namespace

struct CfbStream::Impl {
  // The library keeps the key schedule and the feedback register in wiped blocks.
  std::unique_ptr<CryptoPP::SymmetricCipher> cipher;
  Direction direction = Direction::encrypt;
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
  impl_ = std::make_unique<Impl>();
  impl_->cipher = make_cipher(direction);
  impl_->direction = direction;
  std::copy(iv.begin(), iv.end(), impl_->position.last_block.begin());
  // No feedback size given: the library's default is the full 128-bit block.
  impl_->cipher->SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
                              reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size());
}

CfbStream::~CfbStream() = default;

void CfbStream::process(char* bytes, std::size_t size) { process(bytes, bytes, size); }

void CfbStream::process(const char* in, char* out, std::size_t size) {
  if (size == 0) return;
  auto* target = reinterpret_cast<CryptoPP::byte*>(out);
  const auto* source = reinterpret_cast<const CryptoPP::byte*>(in);
  // The ciphertext is followed before it is overwritten (decrypting in place)
  // or once it exists (encrypting).
  if (impl_->direction == Direction::decrypt) {
    impl_->follow(source, size);
    impl_->cipher->ProcessData(target, source, size);
  } else {
    impl_->cipher->ProcessData(target, source, size);
    impl_->follow(target, size);
  }
}

CfbStream::Position CfbStream::position() const { return impl_->position; }

void CfbStream::rewind(const Position& position) {
  if (impl_->direction != Direction::decrypt) throw std::logic_error("CfbStream: only a decrypting stream rewinds");
  // With full-block feedback the next keystream block is the encryption of
  // the last ciphertext block; running the partial block's ciphertext through
  // again brings the register to the same point inside it.
  impl_->cipher->Resynchronize(position.last_block.data(), static_cast<int>(position.last_block.size()));
  std::array<unsigned char, aes_block_bytes> scratch = position.partial;
  if (position.partial_size > 0) impl_->cipher->ProcessData(scratch.data(), scratch.data(), position.partial_size);
  CryptoPP::SecureWipeArray(scratch.data(), scratch.size());
  impl_->position = position;
}

std::string CfbStream::process(std::string_view bytes) {
  std::string out(bytes);
  process(out.data(), out.size());
  return out;
}

}  // namespace crypto
