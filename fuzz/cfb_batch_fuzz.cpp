// Drives encrypting streams side by side through CfbBatch, and alone, in an
// order and with piece sizes that the input chooses; every stream's bytes
// must be those of OpenSSL's own AES-128-CFB over everything it was given,
// and its position the last whole block and the partial block of them; and
// a decrypting stream, given the ciphertext in pieces, gives it all back.
// Seeds: short programs of our own that cross block edges in every way.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "crypto/cfb_batch.hpp"
#include "crypto/cfb_stream.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

constexpr std::size_t max_streams = 16;

std::string stream_key(std::size_t i) { return std::string(16, static_cast<char>('a' + i)); }
std::string stream_iv(std::size_t i) { return std::string(16, static_cast<char>('A' + i)); }

std::string openssl_cfb(const std::string& key, const std::string& iv, const std::string& plaintext) {
  std::string out(plaintext.size(), '\0');
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int produced = 0;
  const bool ok =
      context != nullptr &&
      EVP_EncryptInit_ex2(context, EVP_aes_128_cfb128(), reinterpret_cast<const unsigned char*>(key.data()),
                          reinterpret_cast<const unsigned char*>(iv.data()), nullptr) == 1 &&
      EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(&out[0]), &produced,
                        reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size())) ==
          1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) std::abort();
  return out;
}

// One byte per step: the stream (low four bits) and what happens (high
// four): 0-9 a piece of that many times seven bytes joins the batch, 10-11
// the batch runs, 12-13 a piece of the next byte's size goes through the
// stream alone, 14-15 a piece of the next byte's size joins the batch.
std::vector<std::string> make_seeds() {
  return {std::string("\x00\x11\x22\xA0", 4),
          std::string("\x01\xE0\x0F\xE1\x10\xE0\x01\xA0\xC0\x05\xA1", 11),
          std::string("\x93\x84\x75\x66\x57\x48\x39\x2A\xA0\xF0\x30\xD1\x2F\xA0", 14)};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::write_seeds_if_asked(make_seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::unique_ptr<crypto::CfbStream>> streams;
  for (std::size_t i = 0; i < max_streams; ++i) {
    streams.push_back(
        std::make_unique<crypto::CfbStream>(crypto::CfbStream::Direction::encrypt, stream_key(i), stream_iv(i)));
  }
  std::vector<std::string> plain(max_streams), cipher(max_streams);
  // Pieces waiting in the batch, in the order added, with their stream.
  std::vector<std::pair<std::size_t, std::unique_ptr<std::string>>> waiting;
  crypto::CfbBatch batch;
  auto run = [&] {
    batch.run();
    for (auto& [stream, piece] : waiting) cipher[stream] += *piece;
    waiting.clear();
  };
  std::uint8_t fill = 0;
  auto piece_of = [&](std::size_t bytes) {
    std::string piece(bytes, '\0');
    for (auto& c : piece) c = static_cast<char>(fill++ * 29 + 5);
    return piece;
  };
  for (std::size_t at = 0; at < size; ++at) {
    const std::size_t stream = data[at] & 0x0F;
    const unsigned kind = data[at] >> 4;
    if (kind >= 10 && kind <= 11) {
      run();
      continue;
    }
    std::size_t bytes = kind * 7u;
    if (kind >= 12) {
      if (++at == size) break;
      bytes = data[at];
    }
    std::string piece = piece_of(bytes);
    plain[stream] += piece;
    if (kind == 12 || kind == 13) {
      // Alone: a stream with bytes waiting in the batch has the batch run first.
      bool stream_waits = false;
      for (const auto& w : waiting) stream_waits = stream_waits || (w.first == stream && !w.second->empty());
      stream_waits = stream_waits && !piece.empty();
      streams[stream]->process(&piece[0], piece.size());
      if (stream_waits) {
        if (!batch.empty()) std::abort();
        for (auto& [waiting_stream, waiting_piece] : waiting) cipher[waiting_stream] += *waiting_piece;
        waiting.clear();
      }
      cipher[stream] += piece;
      continue;
    }
    waiting.emplace_back(stream, std::make_unique<std::string>(std::move(piece)));
    batch.add(*streams[stream], &(*waiting.back().second)[0], bytes);
  }
  run();
  for (std::size_t i = 0; i < max_streams; ++i) {
    if (cipher[i] != openssl_cfb(stream_key(i), stream_iv(i), plain[i])) std::abort();
    const auto position = streams[i]->position();
    const std::size_t whole = cipher[i].size() / 16 * 16;
    const std::string last = whole == 0 ? stream_iv(i) : cipher[i].substr(whole - 16, 16);
    if (std::string(position.last_block.begin(), position.last_block.end()) != last ||
        position.partial_size != cipher[i].size() - whole ||
        std::string(position.partial.begin(), position.partial.begin() + static_cast<std::ptrdiff_t>(position.partial_size)) !=
            cipher[i].substr(whole)) {
      std::abort();
    }
    // And back, in pieces of the sizes the input gives.
    crypto::CfbStream decryptor(crypto::CfbStream::Direction::decrypt, stream_key(i), stream_iv(i));
    std::string recovered = cipher[i];
    for (std::size_t at = 0, step = 0; at < recovered.size(); ++step) {
      const std::size_t piece = std::min<std::size_t>(recovered.size() - at, size == 0 ? 1 : 1 + data[step % size]);
      decryptor.process(&recovered[at], piece);
      at += piece;
    }
    if (recovered != plain[i]) std::abort();
  }
  return 0;
}
