#include "crypto/cfb_stream.hpp"

#include <stdexcept>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

namespace crypto {

namespace {

constexpr std::size_t aes_key_bytes = 16;
constexpr std::size_t aes_iv_bytes = 16;

std::unique_ptr<CryptoPP::SymmetricCipher> make_cipher(CfbStream::Direction direction) {
  if (direction == CfbStream::Direction::encrypt)
    return std::make_unique<CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption>();
  return std::make_unique<CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption>();
}

}  // namespace

struct CfbStream::Impl {
  // The library keeps the key schedule and the feedback register in wiped blocks.
  std::unique_ptr<CryptoPP::SymmetricCipher> cipher;
};

CfbStream::CfbStream(Direction direction, std::string_view key, std::string_view iv) {
  if (key.size() != aes_key_bytes) throw std::invalid_argument("CfbStream: the key must have 16 bytes");
  if (iv.size() != aes_iv_bytes) throw std::invalid_argument("CfbStream: the IV must have 16 bytes");
  impl_ = std::make_unique<Impl>();
  impl_->cipher = make_cipher(direction);
  // No feedback size given: the library's default is the full 128-bit block.
  impl_->cipher->SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size(),
                              reinterpret_cast<const CryptoPP::byte*>(iv.data()), iv.size());
}

CfbStream::~CfbStream() = default;

void CfbStream::process(char* bytes, std::size_t size) { process(bytes, bytes, size); }

void CfbStream::process(const char* in, char* out, std::size_t size) {
  if (size == 0) return;
  impl_->cipher->ProcessData(reinterpret_cast<CryptoPP::byte*>(out), reinterpret_cast<const CryptoPP::byte*>(in),
                             size);
}

std::string CfbStream::process(std::string_view bytes) {
  std::string out(bytes);
  process(out.data(), out.size());
  return out;
}

}  // namespace crypto
