#include "crypto/cfb_batch.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/cfb_stream.hpp"
#include "crypto/multi_buffer_aes.hpp"

namespace {

using crypto::CfbBatch;
using crypto::CfbStream;
using Engine = CfbStream::Engine;
using Direction = CfbStream::Direction;

std::string bytes_from(unsigned seed, std::size_t size) {
  std::string out(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// OpenSSL's own AES-128-CFB (128-bit feedback) over the whole input at once.
std::string openssl_cfb(const std::string& key, const std::string& iv, const std::string& plaintext, bool encrypt) {
  std::string out(plaintext.size(), '\0');
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int produced = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  const bool ok = EVP_CipherInit_ex2(context, EVP_aes_128_cfb128(), k, v, encrypt ? 1 : 0, nullptr) == 1 &&
                  EVP_CipherUpdate(context, reinterpret_cast<unsigned char*>(&out[0]), &produced,
                                   reinterpret_cast<const unsigned char*>(plaintext.data()),
                                   static_cast<int>(plaintext.size())) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) throw std::runtime_error("openssl_cfb failed");
  return out;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

bool same_position(const CfbStream::Position& a, const CfbStream::Position& b) {
  return a.last_block == b.last_block && a.partial_size == b.partial_size &&
         std::equal(a.partial.begin(), a.partial.begin() + static_cast<std::ptrdiff_t>(a.partial_size),
                    b.partial.begin());
}

const std::string key = bytes_from(1, 16);
const std::string iv = bytes_from(2, 16);

class CfbEngines : public ::testing::TestWithParam<Engine> {
protected:
  void SetUp() override {
    if (GetParam() == Engine::multi_buffer && !crypto::MultiBufferAes::available()) {
      GTEST_SKIP() << crypto::MultiBufferAes::description();
    }
  }
};

// Every length from every offset inside a block, in place and into another
// buffer, both directions, byte for byte OpenSSL's, and the position where
// OpenSSL's engine has it.
TEST_P(CfbEngines, EveryLengthFromEveryOffsetIsOpensslsCfb) {
  for (const Direction direction : {Direction::encrypt, Direction::decrypt}) {
    const bool encrypt = direction == Direction::encrypt;
    const std::string plaintext = bytes_from(3, 33 + 70);
    const std::string expected = openssl_cfb(key, iv, plaintext, encrypt);
    for (std::size_t offset = 0; offset <= 33; ++offset) {
      for (std::size_t length = 0; length <= 70; ++length) {
        SCOPED_TRACE(std::string(encrypt ? "encrypt" : "decrypt") + ", offset " + std::to_string(offset) +
                     ", length " + std::to_string(length));
        CfbStream stream(direction, key, iv, GetParam());
        CfbStream reference(direction, key, iv, Engine::openssl);
        std::string out = plaintext.substr(0, offset + length);
        stream.process(&out[0], offset);
        if (length % 2 == 0) {
          stream.process(&out[offset], length);
        } else {
          const std::string in = out.substr(offset, length);
          stream.process(in.data(), &out[offset], length);
        }
        reference.process(plaintext.substr(0, offset + length));
        ASSERT_EQ(hex(out), hex(expected.substr(0, offset + length)));
        ASSERT_TRUE(same_position(stream.position(), reference.position()));
      }
    }
  }
}

// A stream built at another's position goes on as that one would, at every
// point in a block, in both directions.
TEST_P(CfbEngines, AStreamBuiltAtAPositionGoesOnFromIt) {
  const std::string plaintext = bytes_from(4, 90);
  for (const Direction direction : {Direction::encrypt, Direction::decrypt}) {
    const bool encrypt = direction == Direction::encrypt;
    const std::string input = encrypt ? plaintext : openssl_cfb(key, iv, plaintext, true);
    const std::string expected = openssl_cfb(key, iv, input, encrypt);
    for (std::size_t prefix = 0; prefix <= 40; ++prefix) {
      SCOPED_TRACE(std::string(encrypt ? "encrypt" : "decrypt") + ", prefix " + std::to_string(prefix));
      CfbStream first(direction, key, iv, GetParam());
      const std::string head = first.process(input.substr(0, prefix));
      CfbStream resumed(direction, key, first.position(), GetParam());
      const std::string tail = resumed.process(input.substr(prefix));
      ASSERT_EQ(hex(head + tail), hex(expected));
    }
  }
  CfbStream::Position broken;
  broken.partial_size = 16;
  EXPECT_THROW(CfbStream(Direction::encrypt, key, broken, GetParam()), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(, CfbEngines, ::testing::Values(Engine::openssl, Engine::multi_buffer),
                         [](const auto& info) { return info.param == Engine::openssl ? "OpenSsl" : "MultiBuffer"; });

class CfbBatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!crypto::MultiBufferAes::available()) GTEST_SKIP() << crypto::MultiBufferAes::description();
  }
};

// Many streams, each with its own key and IV, given pieces of every kind
// (empty, short, a block and around it, several blocks), several pieces of
// one stream in one run among others' pieces, over several runs: each
// stream's bytes and position are those of OpenSSL's CFB alone.
TEST_F(CfbBatchTest, StreamsSideBySideAreEachOpensslsCfb) {
  constexpr std::size_t streams = 37;
  const std::size_t sizes[] = {0, 1, 2, 7, 15, 16, 17, 31, 32, 33, 48, 100, 143, 144, 145, 300};
  std::vector<std::unique_ptr<CfbStream>> encryptors;
  std::vector<std::string> keys, ivs, plain(streams), cipher(streams);
  for (std::size_t i = 0; i < streams; ++i) {
    keys.push_back(bytes_from(100 + static_cast<unsigned>(i), 16));
    ivs.push_back(bytes_from(200 + static_cast<unsigned>(i), 16));
    encryptors.push_back(std::make_unique<CfbStream>(Direction::encrypt, keys[i], ivs[i], Engine::multi_buffer));
  }
  CfbBatch batch;
  unsigned draw = 7;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Pieces live until the run; each stream takes up to three this round.
    std::vector<std::unique_ptr<std::string>> pieces;
    std::vector<std::size_t> owner;
    for (int pass = 0; pass < 3; ++pass) {
      for (std::size_t i = 0; i < streams; ++i) {
        draw = draw * 1103515245u + 12345u;
        if ((draw >> 20) % 3 == 0) continue;
        const std::size_t size = sizes[(draw >> 8) % (sizeof sizes / sizeof sizes[0])];
        pieces.push_back(std::make_unique<std::string>(bytes_from(draw, size)));
        owner.push_back(i);
        plain[i] += *pieces.back();
        batch.add(*encryptors[i], &(*pieces.back())[0], size);
      }
    }
    EXPECT_EQ(batch.empty(), pieces.empty());
    batch.run();
    EXPECT_TRUE(batch.empty());
    for (std::size_t p = 0; p < pieces.size(); ++p) cipher[owner[p]] += *pieces[p];
    for (std::size_t i = 0; i < streams; ++i) {
      SCOPED_TRACE("stream " + std::to_string(i));
      ASSERT_EQ(hex(cipher[i]), hex(openssl_cfb(keys[i], ivs[i], plain[i], true)));
      CfbStream reference(Direction::encrypt, keys[i], ivs[i], Engine::openssl);
      reference.process(plain[i]);
      ASSERT_TRUE(same_position(encryptors[i]->position(), reference.position()));
    }
  }
}

// What may happen to a stream between add() and run(): it is used alone,
// added to another batch, destroyed; or the batch is dropped. Each keeps
// the stream's bytes in order.
TEST_F(CfbBatchTest, AStreamWaitingInABatchKeepsItsOrder) {
  const std::string first = bytes_from(11, 40);
  const std::string second = bytes_from(12, 23);
  const std::string expected = openssl_cfb(key, iv, first + second, true);

  {
    SCOPED_TRACE("used alone while waiting");
    CfbStream stream(Direction::encrypt, key, iv, Engine::multi_buffer);
    CfbBatch batch;
    std::string a = first;
    batch.add(stream, &a[0], a.size());
    std::string b = second;
    stream.process(&b[0], b.size());
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(hex(a + b), hex(expected));
  }
  {
    SCOPED_TRACE("added to another batch while waiting");
    CfbStream stream(Direction::encrypt, key, iv, Engine::multi_buffer);
    CfbBatch one, other;
    std::string a = first, b = second;
    one.add(stream, &a[0], a.size());
    other.add(stream, &b[0], b.size());
    EXPECT_TRUE(one.empty());
    other.run();
    EXPECT_EQ(hex(a + b), hex(expected));
  }
  {
    SCOPED_TRACE("destroyed while waiting");
    auto gone = std::make_unique<CfbStream>(Direction::encrypt, key, iv, Engine::multi_buffer);
    CfbStream kept(Direction::encrypt, key, iv, Engine::multi_buffer);
    CfbBatch batch;
    std::string a = first, b = first;
    batch.add(*gone, &a[0], a.size());
    batch.add(kept, &b[0], b.size());
    gone.reset();
    batch.run();
    EXPECT_EQ(a, first);
    EXPECT_EQ(hex(b), hex(expected.substr(0, first.size())));
  }
  {
    SCOPED_TRACE("batch dropped");
    CfbStream stream(Direction::encrypt, key, iv, Engine::multi_buffer);
    std::string a = first;
    {
      CfbBatch batch;
      batch.add(stream, &a[0], a.size());
    }
    EXPECT_EQ(a, first);
    EXPECT_EQ(hex(stream.process(first + second)), hex(expected));
  }
  {
    SCOPED_TRACE("an OpenSSL stream in the batch");
    CfbStream stream(Direction::encrypt, key, iv, Engine::openssl);
    CfbBatch batch;
    std::string a = first;
    batch.add(stream, &a[0], a.size());
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(hex(a + stream.process(second)), hex(expected));
  }
}

TEST(CfbStreamEngine, StreamsOfBothDirectionsUseTheDefault) {
  EXPECT_EQ(CfbStream(Direction::decrypt, key, iv).engine(), CfbStream::default_engine());
  EXPECT_EQ(CfbStream(Direction::encrypt, key, iv).engine(), CfbStream::default_engine());
  EXPECT_EQ(CfbStream(Direction::encrypt, key, iv, Engine::openssl).engine(), Engine::openssl);
  EXPECT_EQ(CfbStream::default_engine() == Engine::multi_buffer, crypto::MultiBufferAes::available());
  EXPECT_FALSE(CfbStream::default_engine_description().empty());
}

}  // namespace

// Runs far longer than one write of relays (a reader that fell behind has
// its whole backlog framed at once), side by side with short ones: each is
// OpenSSL's CFB, and the streams go on from where the long run left them.
TEST_F(CfbBatchTest, LongRunsAreEachOpensslsCfb) {
  const std::size_t sizes[] = {4096, 65535, 65536, 65537, 70000, 150000, 300001, 48, 3};
  constexpr std::size_t streams = sizeof sizes / sizeof sizes[0];
  std::vector<std::unique_ptr<CfbStream>> encryptors;
  std::vector<std::string> keys, ivs, plain(streams), cipher(streams);
  for (std::size_t i = 0; i < streams; ++i) {
    keys.push_back(bytes_from(300 + static_cast<unsigned>(i), 16));
    ivs.push_back(bytes_from(400 + static_cast<unsigned>(i), 16));
    encryptors.push_back(std::make_unique<CfbStream>(Direction::encrypt, keys[i], ivs[i], Engine::multi_buffer));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CfbBatch batch;
    std::vector<std::string> pieces(streams);
    for (std::size_t i = 0; i < streams; ++i) {
      // Each round starts the stream at another offset inside a block.
      pieces[i] = bytes_from(static_cast<unsigned>(round * 100 + i), sizes[(i + round) % streams] + round);
      plain[i] += pieces[i];
      batch.add(*encryptors[i], &pieces[i][0], pieces[i].size());
    }
    batch.run();
    for (std::size_t i = 0; i < streams; ++i) {
      cipher[i] += pieces[i];
      SCOPED_TRACE("stream " + std::to_string(i));
      ASSERT_TRUE(cipher[i] == openssl_cfb(keys[i], ivs[i], plain[i], true));
    }
  }
}

// One call over far more than a read or a write usually holds, from every
// offset inside a block, both directions: OpenSSL's bytes.
TEST_P(CfbEngines, LongPiecesAreOpensslsCfb) {
  for (const Direction direction : {Direction::encrypt, Direction::decrypt}) {
    const bool encrypt = direction == Direction::encrypt;
    for (const std::size_t size : {65536u, 65537u, 200003u}) {
      for (const std::size_t offset : {0u, 5u, 15u}) {
        SCOPED_TRACE((encrypt ? "encrypt " : "decrypt ") + std::to_string(size) + " after " + std::to_string(offset));
        const std::string input = bytes_from(static_cast<unsigned>(size + offset), offset + size);
        CfbStream stream(direction, key, iv, GetParam());
        std::string out = stream.process(input.substr(0, offset));
        out += stream.process(input.substr(offset));
        ASSERT_TRUE(out == openssl_cfb(key, iv, input, encrypt));
      }
    }
  }
}
