/*
 * Checks AES-128 CFB encryption and decryption, taking the openssl command line as the independent
 * reference. A stream carries its place from one call to the next, so the tests cut the same bytes
 * in different ways and expect the same output. A position read from a stream can rewind a
 * decryptor or start another stream at that point, and the later tests compare such streams with
 * ones that ran on undisturbed. The key and IV are fixed and shared, so a test that needs a fresh
 * start at the IV builds a new object.
 */
#include "crypto/cfb_stream.hpp"
#include "crypto/session_crypto.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/crypto/openssl_tool.hpp"

namespace {

using crypto::CfbStream;
using crypto::SessionCrypto;
using crypto_test::OpenSsl;
using crypto_test::to_hex;

// The explicit length is needed because the first key byte is zero: built from the bare literal,
// the string would end there and be empty.
const std::string key_bytes("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
const std::string iv_bytes("\xf0\xe1\xd2\xc3\xb4\xa5\x96\x87\x78\x69\x5a\x4b\x3c\x2d\x1e\x0f", 16);

// Byte i is (i * 7 + 3) mod 256, so the text begins 3, 10, 17. As 7 is odd, the values repeat only
// after 256 bytes, and neighbouring 16-byte blocks differ, which lets a swapped or repeated block
// show.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 + 3);
  return out;
}

// The reference ciphertext, from openssl's own AES-128-CFB (128-bit feedback).
std::string openssl_cfb(const std::string& plaintext) {
  OpenSsl tool;
  tool.write("plain.bin", plaintext);
  // The key and IV are passed as hex. CFB output is as long as its input, so the result can be
  // compared with a stream's output byte for byte.
  tool.must_run("enc -aes-128-cfb -K " + to_hex(key_bytes) + " -iv " + to_hex(iv_bytes) +
                " -nopad -in plain.bin -out cipher.bin");
  return tool.read("cipher.bin");
}

// All 12 bytes lie inside the first 16-byte block. The second call must therefore go on at byte 5
// of the block that the first call began, not start a new one.
TEST(CfbStream, FiveThenSevenBytesEqualOneRunAndOpenssl) {
  const std::string plaintext = "Hello, world";
  ASSERT_EQ(plaintext.size(), 12u);

  SessionCrypto split(key_bytes, iv_bytes);
  std::string in_parts = split.encrypt(plaintext.substr(0, 5));
  in_parts += split.encrypt(plaintext.substr(5));
  // A second object is needed because encrypting has moved the first one's position away from the
  // IV.
  SessionCrypto whole(key_bytes, iv_bytes);
  const std::string at_once = whole.encrypt(plaintext);

  EXPECT_EQ(at_once.size(), plaintext.size());
  EXPECT_EQ(in_parts, at_once);
  EXPECT_EQ(to_hex(at_once), to_hex(openssl_cfb(plaintext)));
}

TEST(CfbStream, EveryChunkSizeContinuesOneStream) {
  // Long enough to cross several blocks, so a stream that restarted or lost
  // its feedback register at a call boundary would show.
  const std::string plaintext = pattern(100);
  const std::string reference = openssl_cfb(plaintext);
  ASSERT_EQ(reference.size(), plaintext.size());

  // Chunk 1 makes a hundred calls and chunk 100 a single one. Chunk 33 gives pieces of 33, 33, 33
  // and 1 bytes, since substr shortens the last piece.
  for (std::size_t chunk = 1; chunk <= plaintext.size(); ++chunk) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    CfbStream encryptor(CfbStream::Direction::encrypt, key_bytes, iv_bytes);
    CfbStream decryptor(CfbStream::Direction::decrypt, key_bytes, iv_bytes);
    std::string ciphertext;
    std::string recovered;
    for (std::size_t at = 0; at < plaintext.size(); at += chunk) {
      std::string piece = plaintext.substr(at, chunk);
      // This overload overwrites the piece with its ciphertext, so the two lines below append and
      // decrypt ciphertext, not plaintext.
      encryptor.process(&piece[0], piece.size());  // in place, as the session does
      ciphertext += piece;
      recovered += decryptor.process(piece);
    }
    ASSERT_EQ(ciphertext, reference);
    ASSERT_EQ(recovered, plaintext);
  }
}

// Pieces of growing sizes (1, 2, 3, ... bytes) cross block edges at every
// offset; the stream must be byte for byte the one openssl's CFB mode gives,
// into the same buffer and into another one, in both directions.
TEST(CfbStream, PiecesOfEverySizeMatchOpensslCfb) {
  const std::string plaintext = pattern(5000);
  const std::string expected = openssl_cfb(plaintext);

  for (const bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "into another buffer");
    CfbStream encryptor(CfbStream::Direction::encrypt, key_bytes, iv_bytes);
    CfbStream decryptor(CfbStream::Direction::decrypt, key_bytes, iv_bytes);
    // Both results have their full size from the start, because the pointer overloads write into
    // existing storage and do not grow a string.
    std::string ciphertext(plaintext.size(), '\0');
    std::string recovered(plaintext.size(), '\0');
    // The step adds the old piece size before raising it. Pieces 1 to 99 cover 4950 bytes, so the
    // hundredth is cut from 100 to the 50 bytes that remain.
    for (std::size_t at = 0, piece = 1; at < plaintext.size(); at += piece, ++piece) {
      const std::size_t size = std::min(piece, plaintext.size() - at);
      if (in_place) {
        // The source bytes are copied to their place in the result first, then transformed there.
        // The decryptor gets its own copy of the fresh ciphertext, so the ciphertext stays intact
        // for the comparison after the loop.
        ciphertext.replace(at, size, plaintext, at, size);
        encryptor.process(&ciphertext[at], size);
        recovered.replace(at, size, ciphertext, at, size);
        decryptor.process(&recovered[at], size);
      } else {
        encryptor.process(plaintext.data() + at, &ciphertext[at], size);
        // Reads the ciphertext that the line above has just written, so the encryptor has to run
        // first in each round.
        decryptor.process(ciphertext.data() + at, &recovered[at], size);
      }
    }
    EXPECT_EQ(ciphertext, expected);
    EXPECT_EQ(recovered, plaintext);
  }
}

// 37 bytes are two whole blocks and 5 bytes more, so the decryptor also has to handle an
// unfinished last block.
TEST(CfbStream, DecryptsOpensslCiphertext) {
  const std::string plaintext = pattern(37);
  SessionCrypto crypto(key_bytes, iv_bytes);
  EXPECT_EQ(crypto.decrypt(openssl_cfb(plaintext)), plaintext);
}

// Both directions start from the same key and IV, which is why one openssl helper gives the
// reference for each. The cuts at 10 and 4 bytes fall inside the first block, so a position shared
// between the directions would spoil both tails.
TEST(CfbStream, DirectionsAreIndependentStreamsFromTheIv) {
  const std::string outgoing = pattern(29);
  const std::string incoming_plain = "inbound frame bytes";
  const std::string incoming = openssl_cfb(incoming_plain);
  const std::string expected_outgoing = openssl_cfb(outgoing);

  // Interleave the directions: neither may move the other's position.
  SessionCrypto crypto(key_bytes, iv_bytes);
  const std::string sent_head = crypto.encrypt(outgoing.substr(0, 10));
  const std::string received_head = crypto.decrypt(incoming.substr(0, 4));
  const std::string sent_tail = crypto.encrypt(outgoing.substr(10));
  const std::string received_tail = crypto.decrypt(incoming.substr(4));

  EXPECT_EQ(sent_head + sent_tail, expected_outgoing);
  EXPECT_EQ(received_head + received_tail, incoming_plain);
}

// A null pointer is accepted when the size is zero. The 12 bytes that follow must still encrypt as
// the first bytes after the IV, which shows that neither empty call used up any keystream.
TEST(CfbStream, EmptyInputLeavesTheStreamWhereItWas) {
  CfbStream stream(CfbStream::Direction::encrypt, key_bytes, iv_bytes);
  EXPECT_EQ(stream.process(std::string()), "");
  stream.process(nullptr, 0);
  const std::string plaintext = pattern(12);
  EXPECT_EQ(stream.process(plaintext), openssl_cfb(plaintext));
}

TEST(CfbStream, RewindForgetsBytesThatWereNotForTheStream) {
  // Positions on and around block boundaries, and stray input that ends on,
  // before and after one, in one piece or in several.
  const std::size_t prefixes[] = {0, 1, 15, 16, 17, 31, 32, 33, 47};
  const std::size_t strays[] = {1, 5, 15, 16, 17, 40};
  const std::string plaintext = pattern(120);
  CfbStream reference(CfbStream::Direction::encrypt, key_bytes, iv_bytes);
  // The ciphertext comes from one unbroken run of the stream itself, so this test compares
  // rewinding with plain decryption and needs no openssl run.
  const std::string ciphertext = reference.process(plaintext);
  for (const auto prefix : prefixes) {
    for (const auto stray : strays) {
      SCOPED_TRACE("prefix " + std::to_string(prefix) + ", stray " + std::to_string(stray));
      CfbStream decryptor(CfbStream::Direction::decrypt, key_bytes, iv_bytes);
      // The prefix in two calls, so the position is followed across calls.
      std::string head = decryptor.process(ciphertext.substr(0, prefix / 2));
      head += decryptor.process(ciphertext.substr(prefix / 2, prefix - prefix / 2));
      EXPECT_EQ(head, plaintext.substr(0, prefix));
      // This copy must be taken before the stray bytes go in, since it is the state that rewind
      // has to bring back.
      const auto before = decryptor.position();
      decryptor.process(pattern(stray));
      // A second stray call of a third of the size, rounded down: 13 bytes after 40, 1 after 5,
      // and none after 1. The position saved above thus has to survive several calls, an empty one
      // included.
      decryptor.process(pattern(stray / 3));
      decryptor.rewind(before);
      // CFB feeds ciphertext back into the cipher, so stray input left in the state would garble
      // what follows. A correct result here means the stray bytes left no trace.
      EXPECT_EQ(to_hex(decryptor.process(ciphertext.substr(prefix))), to_hex(plaintext.substr(prefix)));
    }
  }
}

TEST(CfbStream, RewindToWhereItIsChangesNothingAndOnlyDecryptorsRewind) {
  const std::string plaintext = pattern(50);
  CfbStream encryptor(CfbStream::Direction::encrypt, key_bytes, iv_bytes);
  const std::string ciphertext = encryptor.process(plaintext);
  CfbStream decryptor(CfbStream::Direction::decrypt, key_bytes, iv_bytes);
  EXPECT_EQ(decryptor.process(ciphertext.substr(0, 21)), plaintext.substr(0, 21));
  // Byte 21 is 5 bytes into the second block. Rewinding there twice must keep the unfinished block
  // as well as the last whole one.
  decryptor.rewind(decryptor.position());
  decryptor.rewind(decryptor.position());
  EXPECT_EQ(decryptor.process(ciphertext.substr(21)), plaintext.substr(21));
  // An encryptor refuses even its own current position, so the refusal depends on the direction
  // and not on the distance.
  EXPECT_THROW(encryptor.rewind(encryptor.position()), std::logic_error);
}

TEST(CfbStream, RejectsKeyOrIvOfWrongLength) {
  struct Case {
    const char* name;
    std::string key;
    std::string iv;
  };
  // Each case breaks one of the two lengths and leaves the other at 16. The 32-byte key would be
  // valid for AES-256, but must be refused and not change the cipher.
  const Case cases[] = {
      {"short key", key_bytes.substr(0, 15), iv_bytes},
      {"long key", key_bytes + "x", iv_bytes},
      {"AES-256 key", key_bytes + key_bytes, iv_bytes},
      {"short iv", key_bytes, iv_bytes.substr(0, 8)},
      {"empty iv", key_bytes, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(CfbStream(CfbStream::Direction::encrypt, c.key, c.iv), std::invalid_argument);
    EXPECT_THROW(SessionCrypto(c.key, c.iv), std::invalid_argument);
  }
}

}  // namespace

namespace {

// A stream built at another's position goes on exactly as that stream
// would, in both directions, wherever the position lies in a block.
TEST(CfbStream, AStreamBuiltAtAPositionGoesOnAsTheOriginalWould) {
  struct Case {
    const char* name;
    std::size_t before;
  };
  // The counts are the bytes the original has handled before its position is taken. 1001 is 62
  // blocks and 9 bytes, so the last case lies deep in the stream and inside a block.
  const Case cases[] = {{"at the IV", 0},         {"one byte in", 1},     {"one short of a block", 15},
                        {"at a block's end", 16}, {"one past a block", 17}, {"deep in the stream", 1001}};
  const std::string before_text = pattern(2000);
  // 74 pattern bytes and 22 of text make 96, exactly six blocks. Each case therefore ends at the
  // same offset within a block as it began.
  const std::string after_text = pattern(77).substr(3) + "the rest of the stream";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto direction : {CfbStream::Direction::encrypt, CfbStream::Direction::decrypt}) {
      CfbStream original(direction, key_bytes, iv_bytes);
      original.process(before_text.substr(0, c.before));
      CfbStream taken_over(direction, key_bytes, original.position());
      EXPECT_EQ(to_hex(taken_over.process(after_text)), to_hex(original.process(after_text)));
      // Both stand at the same point afterwards too.
      const auto a = original.position();
      const auto b = taken_over.position();
      EXPECT_EQ(a.last_block, b.last_block);
      EXPECT_EQ(a.partial_size, b.partial_size);
      // Just the first partial_size bytes are compared, so a difference in the rest of the array
      // does not fail the test.
      EXPECT_TRUE(std::equal(a.partial.begin(), a.partial.begin() + a.partial_size, b.partial.begin()));
    }
  }
}

// The two directions of a session hold one key schedule: each is the
// cipher it would be alone, whichever of them goes first.
TEST(CfbStream, AStreamThatSharesAnothersKeyIsTheSameCipherAndOutlivesIt) {
  const std::string plaintext = pattern(333);
  const std::string reference = openssl_cfb(plaintext);
  for (const auto engine : {CfbStream::Engine::openssl, CfbStream::Engine::multi_buffer}) {
    SCOPED_TRACE(engine == CfbStream::Engine::openssl ? "openssl" : "multi-buffer");
    for (const std::size_t before : {std::size_t{0}, std::size_t{5}, std::size_t{16}, std::size_t{37}}) {
      SCOPED_TRACE(before);
      // Held by pointer so that it can be destroyed while the streams that share its key schedule
      // are still in use.
      auto encryptor = std::make_unique<CfbStream>(CfbStream::Direction::encrypt, key_bytes, iv_bytes, engine);
      CfbStream::Position at_iv;
      // The constructor that shares a schedule takes a position, not an IV. With the IV as its
      // last block, the position stands at the start of the stream.
      std::copy(iv_bytes.begin(), iv_bytes.end(), at_iv.last_block.begin());
      CfbStream decryptor(CfbStream::Direction::decrypt, key_bytes, at_iv, *encryptor);
      // Compared with the encryptor's engine and not with the requested one, because a request for
      // the multi-buffer engine may yield another.
      EXPECT_EQ(decryptor.engine(), encryptor->engine());
      const std::string head = encryptor->process(plaintext.substr(0, before));
      // A stream built from the decryptor, at the encryptor's position.
      CfbStream second_encryptor(CfbStream::Direction::encrypt, key_bytes, encryptor->position(), decryptor);
      // The second encryptor got the schedule through the decryptor, which got it from this
      // stream. Both must go on working once the first owner is gone; its position and head have
      // been taken by now.
      encryptor.reset();
      const std::string ciphertext = head + second_encryptor.process(plaintext.substr(before));
      EXPECT_EQ(to_hex(ciphertext), to_hex(reference));
      EXPECT_EQ(to_hex(decryptor.process(ciphertext)), to_hex(plaintext));
    }
  }
}

TEST(CfbStream, AStreamMayShareOnlyItsOwnKeysSchedule) {
  const CfbStream encryptor(CfbStream::Direction::encrypt, key_bytes, iv_bytes, CfbStream::Engine::multi_buffer);
  if (encryptor.engine() != CfbStream::Engine::multi_buffer) GTEST_SKIP() << "no multi-buffer engine here";
  std::string other_key = key_bytes;
  // One bit of the last byte differs, 0x0f becoming 0x0e, so comparing just the start of the keys
  // would miss it.
  other_key[15] ^= 1;
  EXPECT_THROW(CfbStream(CfbStream::Direction::decrypt, other_key, CfbStream::Position{}, encryptor),
               std::invalid_argument);
  EXPECT_THROW(CfbStream(CfbStream::Direction::decrypt, std::string(15, 'k'), CfbStream::Position{}, encryptor),
               std::invalid_argument);
}

// A partial block holds 0 to 15 bytes, so 16 is the first size out of range. The second check
// shows that this constructor tests the key length too, even with a default position.
TEST(CfbStream, APositionWithAWholeBlockAsItsPartIsRefused) {
  CfbStream::Position position;
  position.partial_size = 16;
  EXPECT_THROW(CfbStream(CfbStream::Direction::encrypt, key_bytes, position), std::invalid_argument);
  EXPECT_THROW(CfbStream(CfbStream::Direction::decrypt, std::string(15, 'k'), CfbStream::Position{}),
               std::invalid_argument);
}

// What one side's SessionCrypto encrypts, a crypto restored from its key,
// IV and positions goes on decrypting, and the other way round.
TEST(SessionCryptoRestore, TakesOverBothStreamsWhereTheyStood) {
  SessionCrypto server(key_bytes, iv_bytes);
  SessionCrypto peer(key_bytes, iv_bytes);
  // The server has now sent 37 bytes and received 51, which leaves 5 and 3 bytes in an unfinished
  // block. As the two positions differ, a restore that swapped them would fail below.
  peer.decrypt(server.encrypt(pattern(37)));
  server.decrypt(peer.encrypt(pattern(51)));

  SessionCrypto restored;
  restored.restore(server.key(), server.iv(), server.encryptor().position(), server.decryptor().position(), "");
  EXPECT_EQ(restored.key(), key_bytes);
  // The peer is not rebuilt or told of the change, so it can read this only if the restored stream
  // goes on at byte 37.
  EXPECT_EQ(peer.decrypt(restored.encrypt("after the handover")), "after the handover");
  EXPECT_EQ(restored.decrypt(peer.encrypt("and back")), "and back");
  EXPECT_TRUE(restored.peer_key_der().empty());
  // The key has 5 bytes instead of 16. Fresh positions are passed with it, so a restore that
  // stored them before checking the key would break the decryption that follows.
  EXPECT_THROW(restored.restore("short", iv_bytes, {}, {}, ""), std::invalid_argument);
  // A refused restore changes nothing.
  EXPECT_EQ(peer.decrypt(restored.encrypt("still")), "still");
}

}  // namespace
