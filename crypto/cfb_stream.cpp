#include "crypto/cfb_stream.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/cfb_stream_impl.hpp"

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

CfbStream::Engine engine_for(CfbStream::Engine asked) {
  if (asked == CfbStream::Engine::multi_buffer && MultiBufferAes::available()) return CfbStream::Engine::multi_buffer;
  return CfbStream::Engine::openssl;
}

/// Past this many blocks, a decrypting stream's keystream is one ECB job
/// (its blocks are independent and go through the AES unit together): the
/// job costs about as much as four blocks one after the other.
constexpr std::size_t max_blocks_one_by_one = 4;

// Where a lone decrypting stream puts its ciphertext blocks to encrypt; one
// per thread, kept from call to call up to a bound.
std::vector<unsigned char>& decrypt_scratch() {
  thread_local std::vector<unsigned char> scratch;
  return scratch;
}
constexpr std::size_t kept_decrypt_scratch_bytes = 64 * 1024;

// A key schedule that is wiped when it goes.
struct WipedKeySchedule {
  WipedKeySchedule() = default;
  WipedKeySchedule(const WipedKeySchedule& other) : schedule(other.schedule) {}
  WipedKeySchedule& operator=(const WipedKeySchedule&) = delete;
  ~WipedKeySchedule() { OPENSSL_cleanse(schedule.bytes, sizeof schedule.bytes); }

  MultiBufferAes::KeySchedule schedule{};
};

void check_key(std::string_view key) {
  if (key.size() != aes_key_bytes) throw std::invalid_argument("CfbStream: the key must have 16 bytes");
}

// Where a stream keyed by `key` starts: at `iv`.
CfbStream::Position position_at(std::string_view key, std::string_view iv) {
  check_key(key);
  if (iv.size() != aes_iv_bytes) throw std::invalid_argument("CfbStream: the IV must have 16 bytes");
  CfbStream::Position start;
  std::copy(iv.begin(), iv.end(), start.last_block.begin());
  return start;
}

}  // namespace

// OpenSSL's context holds the key schedule and the feedback register in under
// 1 KiB, which counts with thousands of sessions, and wipes them when freed.
CfbStream::Impl::Impl(Direction stream_direction, Engine stream_engine)
    : direction(stream_direction), engine(stream_engine) {
  if (engine == Engine::openssl) {
    context = EVP_CIPHER_CTX_new();
    if (context == nullptr) throw std::runtime_error("CfbStream: EVP_CIPHER_CTX_new failed");
  }
}

CfbStream::Impl::~Impl() {
  if (pending != nullptr) pending->forget(pending_entry);
  EVP_CIPHER_CTX_free(context);
  OPENSSL_cleanse(keystream.data(), keystream.size());
}

void CfbStream::Impl::start(const unsigned char* key, const unsigned char* iv) {
  // CFB128: the feedback is the full 128-bit block.
  const EVP_CIPHER* cipher = key != nullptr ? aes_128_cfb128() : nullptr;
  const int keyed = direction == Direction::encrypt ? EVP_EncryptInit_ex2(context, cipher, key, iv, nullptr)
                                                    : EVP_DecryptInit_ex2(context, cipher, key, iv, nullptr);
  if (keyed != 1) throw std::runtime_error("CfbStream: keying AES-128-CFB failed");
}

void CfbStream::Impl::run(const unsigned char* in, unsigned char* out, std::size_t size) {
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

void CfbStream::Impl::follow(const unsigned char* ciphertext, std::size_t size) {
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
  if (block_begin >= p.partial_size) {
    std::memcpy(p.last_block.data(), ciphertext + (block_begin - p.partial_size), aes_block_bytes);
  } else {
    for (std::size_t i = 0; i < aes_block_bytes; ++i) {
      const std::size_t at = block_begin + i;
      p.last_block[i] = at < p.partial_size ? p.partial[at] : ciphertext[at - p.partial_size];
    }
  }
  std::copy(ciphertext + (size - new_partial), ciphertext + size, p.partial.begin());
  p.partial_size = new_partial;
}

void CfbStream::Impl::run_alone(unsigned char* bytes, std::size_t size) {
  auto& p = position;
  const bool decrypting = direction == Direction::decrypt;
  std::size_t at = 0;
  // The block begun: its keystream was kept.
  if (p.partial_size > 0) {
    const std::size_t head = std::min(size, aes_block_bytes - p.partial_size);
    if (decrypting) std::memcpy(p.partial.data() + p.partial_size, bytes, head);
    xor_into(bytes, keystream.data() + p.partial_size, head);
    if (!decrypting) std::memcpy(p.partial.data() + p.partial_size, bytes, head);
    p.partial_size += head;
    if (p.partial_size == aes_block_bytes) {
      p.last_block = p.partial;
      p.partial_size = 0;
    }
    at = head;
  }
  const std::size_t blocks = (size - at + aes_block_bytes - 1) / aes_block_bytes;
  if (decrypting && blocks > max_blocks_one_by_one) {
    // Every keystream block is the encryption of a ciphertext block known
    // already: the last whole one, then all of these but the last.
    std::vector<unsigned char>& scratch = decrypt_scratch();
    scratch.resize(blocks * aes_block_bytes);
    std::memcpy(scratch.data(), p.last_block.data(), aes_block_bytes);
    std::memcpy(scratch.data() + aes_block_bytes, bytes + at, (blocks - 1) * aes_block_bytes);
    MultiBufferAes::ecb_encrypt(*keys, scratch.data(), scratch.size());
    follow(bytes + at, size - at);
    xor_into(bytes + at, scratch.data(), size - at);
    if (p.partial_size > 0) std::memcpy(keystream.data(), scratch.data() + (blocks - 1) * aes_block_bytes, aes_block_bytes);
    if (scratch.capacity() > kept_decrypt_scratch_bytes) std::vector<unsigned char>().swap(scratch);
    return;
  }
  // Each block's keystream is the encryption of the ciphertext block before it.
  while (at < size) {
    const std::size_t piece = std::min(aes_block_bytes, size - at);
    MultiBufferAes::encrypt_block(*keys, p.last_block.data(), keystream.data());
    unsigned char* const block = bytes + at;
    std::array<unsigned char, aes_block_bytes> ciphertext;
    if (decrypting) std::memcpy(ciphertext.data(), block, piece);
    xor_into(block, keystream.data(), piece);
    if (!decrypting) std::memcpy(ciphertext.data(), block, piece);
    if (piece == aes_block_bytes) {
      p.last_block = ciphertext;
    } else {
      std::memcpy(p.partial.data(), ciphertext.data(), piece);
      p.partial_size = piece;
    }
    at += piece;
  }
}

CfbStream::CfbStream(Direction direction, std::string_view key, std::string_view iv)
    : CfbStream(direction, key, iv, default_engine()) {}

CfbStream::CfbStream(Direction direction, std::string_view key, std::string_view iv, Engine engine)
    : CfbStream(direction, key, position_at(key, iv), engine) {}

CfbStream::CfbStream(Direction direction, std::string_view key, const Position& position)
    : CfbStream(direction, key, position, default_engine()) {}

CfbStream::CfbStream(Direction direction, std::string_view key, const Position& position, Engine engine)
    : CfbStream(direction, key, position, engine_for(engine), nullptr) {}

CfbStream::CfbStream(Direction direction, std::string_view key, const Position& position, const CfbStream& same_key)
    : CfbStream(direction, key, position, same_key.impl_->engine, &same_key) {}

CfbStream::CfbStream(Direction direction, std::string_view key, const Position& position, Engine engine,
                     const CfbStream* same_key) {
  check_key(key);
  if (position.partial_size >= aes_block_bytes) {
    throw std::invalid_argument("CfbStream: a partial block has fewer than 16 bytes");
  }
  impl_ = std::make_unique<Impl>(direction, engine);
  Impl& s = *impl_;
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  s.position = position;
  if (s.engine == Engine::multi_buffer) {
    WipedKeySchedule expanded;
    MultiBufferAes::expand_key(key_bytes, expanded.schedule);
    if (same_key != nullptr) {
      // Expanded only to be compared: sharing another key's schedule would
      // encrypt under the wrong key without a sign.
      const MultiBufferAes::KeySchedule& shared = *same_key->impl_->keys;
      if (CRYPTO_memcmp(shared.bytes, expanded.schedule.bytes, sizeof shared.bytes) != 0) {
        throw std::invalid_argument("CfbStream: the key is not the other stream's");
      }
      s.keys = same_key->impl_->keys;
    } else {
      const auto owned = std::make_shared<WipedKeySchedule>(expanded);
      s.keys = std::shared_ptr<const MultiBufferAes::KeySchedule>(owned, &owned->schedule);
    }
    // The keystream of the block begun: the encryption of the last whole block.
    if (position.partial_size > 0) {
      MultiBufferAes::encrypt_block(*s.keys, position.last_block.data(), s.keystream.data());
    }
    return;
  }
  s.start(key_bytes, position.last_block.data());
  if (position.partial_size == 0) return;
  // OpenSSL's register holds the partial block's ciphertext followed by the
  // rest of its keystream. Decrypting that ciphertext leaves it so; an
  // encrypting stream gets there by encrypting the plaintext that gives it,
  // the ciphertext under the keystream that zeros show.
  std::array<unsigned char, aes_block_bytes> scratch{};
  if (direction == Direction::encrypt) {
    s.run(scratch.data(), scratch.data(), position.partial_size);
    for (std::size_t i = 0; i < position.partial_size; ++i) scratch[i] ^= position.partial[i];
    s.start(nullptr, position.last_block.data());
  } else {
    scratch = position.partial;
  }
  s.run(scratch.data(), scratch.data(), position.partial_size);
  OPENSSL_cleanse(scratch.data(), scratch.size());
}

CfbStream::~CfbStream() = default;

void CfbStream::process(char* bytes, std::size_t size) { process(bytes, bytes, size); }

void CfbStream::process(const char* in, char* out, std::size_t size) {
  if (size == 0) return;
  auto* target = reinterpret_cast<unsigned char*>(out);
  const auto* source = reinterpret_cast<const unsigned char*>(in);
  if (impl_->engine == Engine::multi_buffer) {
    // Bytes given to a batch before these come first.
    if (impl_->pending != nullptr) impl_->pending->run();
    if (out != in) std::memcpy(out, in, size);
    impl_->run_alone(target, size);
    return;
  }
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

CfbStream::Position CfbStream::position() const {
  // Bytes waiting in a batch are not part of the stream yet.
  return impl_->position;
}

void CfbStream::rewind(const Position& position) {
  if (impl_->direction != Direction::decrypt) throw std::logic_error("CfbStream: only a decrypting stream rewinds");
  if (impl_->engine == Engine::multi_buffer) {
    impl_->position = position;
    if (position.partial_size > 0) {
      MultiBufferAes::encrypt_block(*impl_->keys, position.last_block.data(), impl_->keystream.data());
    }
    return;
  }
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

CfbStream::Engine CfbStream::engine() const { return impl_->engine; }

CfbStream::Engine CfbStream::default_engine() {
  return MultiBufferAes::available() ? Engine::multi_buffer : Engine::openssl;
}

const std::string& CfbStream::default_engine_description() { return MultiBufferAes::description(); }

}  // namespace crypto
