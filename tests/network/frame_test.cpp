/*
 * Checks how a header and body become bytes on the wire and back. Encoding has two steps:
 * encode_payload joins header and body and may compress them behind a 0xF0 marker, then
 * append_frame may encrypt the payload behind a 0xF1 marker, stuffs it and ends it with 0x7E.
 * Receiving undoes this in reverse: drop the terminator, unstuff, decrypt, decompress. Cipher
 * streams carry state from frame to frame, so both sides must handle encrypted frames in the same
 * order. The last tests cover the command object, above all the flag that marks a disconnect
 * notice.
 */
#include "network/frame.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lz4.h>

#include "crypto/cfb_stream.hpp"
#include "network/command.hpp"
#include "protocol/protocol.hpp"

namespace {

using namespace std::string_literals;
using crypto::CfbStream;

// Key and IV are 16 bytes each. Both ends of a test start from this pair, which is what lets a
// decryptor follow its encryptor.
const std::string test_key = "0123456789abcdef";
const std::string test_iv = "fedcba9876543210";

std::string plain_frame(std::int32_t header, const std::string& body) {
  std::string out;
  // The null cipher means no encryption and no 0xF1 marker. Bodies of 100 bytes or more could
  // still come out compressed, so the callers here pass short ones.
  network::append_frame(out, network::encode_payload(header, body), nullptr);
  return out;
}

// Decodes one complete frame as a receiver does: strip the terminator, unstuff, decode.
std::optional<network::DecodedPayload> receive(const std::string& frame, CfbStream* decryptor = nullptr) {
  EXPECT_FALSE(frame.empty());
  EXPECT_EQ(frame.back(), network::frame_terminator);
  const std::string raw = frame.substr(0, frame.size() - 1);
  // Stuffing replaces each 0x7E of the payload, so a receiver can cut the stream at 0x7E without
  // looking at the contents.
  EXPECT_EQ(raw.find(network::frame_terminator), std::string::npos) << "0x7E only ever ends a frame";
  return network::decode_payload(network::unstuff(raw), decryptor);
}

TEST(Frame, PlainFramesAreHeaderBodyStuffedAndTerminated) {
  struct Case {
    const char* name;
    std::int32_t header;
    std::string body;
    std::string expected;
  };
  // The s suffix keeps zero bytes: without it a literal would end at its first 00, and the
  // Revision body would be empty.
  const std::vector<Case> cases = {
      {"header 3, empty body", 3, "", "\x03\x7E"s},
      {"header 2, body AB", 2, "AB", "\x02\x41\x42\x7E"s},
      {"header 126 is stuffed", 126, "", "\x7D\x5E\x7E"s},
      {"header 125 is stuffed", 125, "", "\x7D\x5D\x7E"s},
      {"only the low 8 bits of the header travel", 0x103, "", "\x03\x7E"s},
      {"body bytes 7D and 7E are stuffed", 1, "\x7D\x7E\x20"s, "\x01\x7D\x5D\x7D\x5E\x20\x7E"s},
      {"Revision(7, 3)", 13, "\x00\x00\x00\x07\x00\x00\x00\x03"s, "\x0D\x00\x00\x00\x07\x00\x00\x00\x03\x7E"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain_frame(c.header, c.body), c.expected);
    const auto decoded = receive(c.expected);
    ASSERT_TRUE(decoded.has_value());
    // The header is one byte on the wire, so 0x103 comes back as 3.
    EXPECT_EQ(decoded->header, static_cast<std::uint8_t>(c.header & 0xFF));
    EXPECT_EQ(decoded->body, c.body);
  }
}

TEST(Frame, AppendFrameAddsToWhatIsThereAndReportsItsLength) {
  std::string out = "prefix";
  // The payload's own 7E grows to 7D 5E, so two bytes become 02 7D 5E 7E. The returned 4 leaves
  // out the prefix that was already there.
  const std::size_t appended = network::append_frame(out, "\x02\x7E"s, nullptr);
  EXPECT_EQ(out, "prefix\x02\x7D\x5E\x7E"s);
  EXPECT_EQ(appended, 4u);
}

// Byte stuffing one byte at a time, the plain reading of the rule.
std::string stuffed_byte_by_byte(const std::string& bytes) {
  std::string out;
  for (const char byte : bytes) {
    if (byte == 0x7E || byte == 0x7D) {
      out += '\x7D';
      // Flipping bit 0x20 turns 7E into 5E and 7D into 5D, so neither reserved value appears after
      // the escape byte.
      out += static_cast<char>(byte ^ 0x20);
    } else {
      out += byte;
    }
  }
  return out + '\x7E';
}

TEST(Frame, StuffingEveryByteValueAtEveryPositionRoundTrips) {
  // Sizes around the 16-byte blocks that stuffing scans at once; every byte
  // value at every position, then runs of escapes at the block edges.
  for (std::size_t size = 1; size <= 50; ++size) {
    for (std::size_t position = 0; position < size; ++position) {
      for (int value = 0; value < 256; ++value) {
        std::string payload(size, 'p');
        payload[position] = static_cast<char>(value);
        std::string frame;
        network::append_frame(frame, payload, nullptr);
        // Stops at the first mismatch, since the loops build over 300000 frames. The message is
        // put together only on failure, which is cheaper here than a trace for each round.
        ASSERT_EQ(frame, stuffed_byte_by_byte(payload)) << "size " << size << " position " << position << " value "
                                                        << value;
        ASSERT_EQ(network::unstuff(frame.substr(0, frame.size() - 1)), payload);
      }
    }
  }
  for (std::size_t size = 1; size <= 70; ++size) {
    for (const char escape : {'\x7D', '\x7E'}) {
      SCOPED_TRACE("all-escape run of " + std::to_string(size));
      // The worst case for output size: each payload byte takes two bytes, so a run of 70 gives
      // 141 with the terminator.
      const std::string payload(size, escape);
      std::string frame = "kept";
      network::append_frame(frame, payload, nullptr);
      EXPECT_EQ(frame, "kept" + stuffed_byte_by_byte(payload));
      // Skips the four bytes of the prefix and drops the terminator: 4 + 1 = 5 bytes less than the
      // whole.
      EXPECT_EQ(network::unstuff(frame.substr(4, frame.size() - 5)), payload);
    }
  }
}

TEST(Frame, AFrameFromARunReadsPastItsPayloadButFramesOnlyThePayload) {
  // A payload inside a longer buffer, the bytes after it all to be escaped,
  // and the output past the frame's room filled with a canary: the frame is
  // the payload's alone, whatever the scan of a whole block read, and only
  // the slack is scribbled on.
  for (std::size_t size = 0; size <= 40; ++size) {
    // The last round, position equal to size, changes no byte, so a payload without escapes is
    // covered too, as is the empty one at size 0.
    for (std::size_t position = 0; position <= size; ++position) {
      for (const char value : {'\x7D', '\x7E', 'v'}) {
        std::string payload(size, 'p');
        if (position < size) payload[position] = value;
        for (const bool encrypted : {false, true}) {
          SCOPED_TRACE("size " + std::to_string(size) + " position " + std::to_string(position) + " value " +
                       std::to_string(value) + (encrypted ? " encrypted" : " clear"));
          // Twenty more bytes than the payload, enough for a 16-byte scan that starts at its last
          // byte. They are all 7E, so taking one into the frame would show up as an extra escape.
          const std::string buffer = payload + std::string(20, '\x7E');
          // The frame's own room plus the slack that may be overwritten; the 8 bytes after that
          // must stay untouched.
          const std::size_t room = network::ready_frame_room(size) + network::ready_frame_slack_bytes;
          std::string out(room + 8, '#');
          // The view ends at the payload while the last argument counts the whole buffer, which is
          // what permits reading beyond the view. The flag encrypts nothing here: it only puts F1
          // in front of bytes taken as they are.
          char* const end = network::write_ready_frame(&out[0], std::string_view(buffer.data(), size), encrypted,
                                                       buffer.size());
          const std::string expected = (encrypted ? "\xF1" : "") + stuffed_byte_by_byte(payload);
          ASSERT_EQ(std::string(out.data(), static_cast<std::size_t>(end - out.data())), expected);
          ASSERT_EQ(out.substr(room), std::string(8, '#'));
        }
      }
    }
  }
}

TEST(Frame, FramesOfAStreamEncryptedInOnePassEqualFramesEncryptedOneByOne) {
  // A session encrypts what it queued in one pass of its stream and frames
  // each payload afterwards; the bytes must be those of framing each payload
  // with the encryption on the way. Payloads of every size around the blocks,
  // escapes among them, a clear one first as before a session encrypts.
  std::vector<std::string> payloads = {"\x02clear", std::string(1, '\x07')};
  for (std::size_t size = 1; size <= 40; ++size) {
    std::string payload;
    for (std::size_t i = 0; i < size; ++i) payload.push_back(static_cast<char>(i * 53 + size * 7));
    // Odd sizes get 7E in the middle and even ones 7D, so each payload contains an escape before
    // encryption.
    payload[size / 2] = static_cast<char>(size % 2 ? 0x7E : 0x7D);
    payloads.push_back(payload);
  }
  payloads.push_back(std::string(3000, '\x7E'));

  CfbStream one_by_one(CfbStream::Direction::encrypt, test_key, test_iv);
  std::string expected;
  std::size_t expected_stuffing = 0;
  // The clear payload goes through neither cipher, so both streams start at the second payload and
  // stay comparable.
  network::append_frame(expected, payloads[0], nullptr);
  for (std::size_t i = 1; i < payloads.size(); ++i) network::append_frame(expected, payloads[i], &one_by_one);

  CfbStream in_one_pass(CfbStream::Direction::encrypt, test_key, test_iv);
  std::string joined;
  for (std::size_t i = 1; i < payloads.size(); ++i) joined += payloads[i];
  // One call covers all the encrypted payloads, while the other stream sees the same bytes in
  // pieces. Equal output shows that the cipher carries its state over payload edges that fall
  // inside a block.
  in_one_pass.process(joined.data(), joined.size());
  // Room is the sum of what each frame may need, so the frames can be written back to back without
  // growing the buffer.
  std::size_t room = network::ready_frame_room(payloads[0].size());
  for (std::size_t i = 1; i < payloads.size(); ++i) room += network::ready_frame_room(payloads[i].size());
  std::string framed(room, '\0');
  char* out = network::write_ready_frame(&framed[0], payloads[0], false);
  std::size_t offset = 0;
  for (std::size_t i = 1; i < payloads.size(); ++i) {
    const std::string_view encrypted(joined.data() + offset, payloads[i].size());
    char* const end = network::write_ready_frame(out, encrypted, true);
    // Payload, F1 marker, terminator and one byte for each escape. A one-byte payload takes 3
    // bytes, or 4 if its ciphertext is 7D or 7E.
    EXPECT_EQ(static_cast<std::size_t>(end - out), payloads[i].size() + 2 + network::stuffing_added_bytes(encrypted))
        << "payload " << i;
    expected_stuffing += network::stuffing_added_bytes(encrypted);
    // The returned end is where the next frame starts, which leaves no gap between frames.
    out = end;
    offset += payloads[i].size();
  }
  // The room allowed for more escapes than there were, so the unused end is cut off before
  // comparing.
  framed.resize(static_cast<std::size_t>(out - framed.data()));
  EXPECT_EQ(framed, expected);
  // Stuffing works on the ciphertext, so escapes in the plain payloads prove nothing; without this
  // check the sizes above could match with no escape ever written.
  EXPECT_GT(expected_stuffing, 0u) << "the ciphertext had bytes to escape";
}

TEST(Frame, UnstuffUndoesEscapesAndDropsATrailingEscape) {
  struct Case {
    const char* name;
    std::string raw;
    std::string expected;
  };
  // The byte after 7D is flipped with 0x20 whatever it is, so 7D 41 gives 61, and a second 7D is
  // data, not a new escape: 7D 7D gives 5D.
  const std::vector<Case> cases = {
      {"no escapes", "abc", "abc"},
      {"escaped 7E and 7D", "\x7D\x5E\x7D\x5D"s, "\x7E\x7D"s},
      {"any byte after an escape is XOR 0x20", "\x7D\x41"s, "\x61"s},
      {"trailing escape dropped", "ab\x7D"s, "ab"},
      {"lone escape", "\x7D"s, ""},
      {"escaped escape marker", "\x7D\x7D"s, "\x5D"s},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(network::unstuff(c.raw), c.expected);
  }
}

TEST(Frame, CompressionThresholds) {
  const std::string compressible_99(99, 'a');
  const std::string compressible_100(100, 'a');
  // Incompressible bytes: LZ4 adds a few bytes of overhead.
  std::string random_200;
  // A fixed seed gives the same bytes in each run. They are taken from bit 16 upwards because the
  // low bits of such a generator repeat after short periods.
  unsigned state = 12345;
  for (int i = 0; i < 200; ++i) {
    state = state * 1103515245u + 12345u;
    random_200.push_back(static_cast<char>(state >> 16));
  }

  EXPECT_EQ(network::encode_payload(4, compressible_99), "\x04"s + compressible_99) << "99-byte body stays plain";
  EXPECT_EQ(network::encode_payload(4, random_200), "\x04"s + random_200) << "incompressible body stays plain";

  const std::string compressed = network::encode_payload(4, compressible_100);
  ASSERT_GE(compressed.size(), 4u);
  // The length has its high byte first and counts the header too: 100 body bytes and 1 header byte
  // are 101, or 0x65.
  EXPECT_EQ(compressed.substr(0, 3), "\xF0\x00\x65"s) << "marker and the payload length 101";
  EXPECT_LT(compressed.size(), 101u - 1);
  std::string payload(101, '\0');
  // The block starts after the marker and the two length bytes. The capacity of 101 is exact, so a
  // longer result would fail instead of being cut.
  ASSERT_EQ(LZ4_decompress_safe(compressed.data() + 3, &payload[0], static_cast<int>(compressed.size() - 3), 101),
            101) << "a raw LZ4 block without frame header";
  EXPECT_EQ(payload, "\x04"s + compressible_100);

  std::string frame;
  network::append_frame(frame, compressed, nullptr);
  const auto decoded = receive(frame);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->header, 4);
  EXPECT_EQ(decoded->body, compressible_100);
}

// The compressed form must be at least 2 bytes shorter than the payload.
// Searches random-prefix-plus-run bodies for the two boundary gains (1 byte:
// stays plain; exactly 2 bytes: compressed), checked against LZ4 itself.
TEST(Frame, CompressionNeedsAGainOfAtLeastTwoBytes) {
  bool found_gain_1 = false;
  bool found_gain_2 = false;
  // Bodies have at least 100 + 4 + 12 bytes, above the size threshold, so only the gain decides
  // whether they are compressed.
  for (std::size_t prefix = 100; prefix < 400 && !(found_gain_1 && found_gain_2); ++prefix) {
    for (std::size_t run = 4; run < 48 && !(found_gain_1 && found_gain_2); ++run) {
      std::string body;
      // Seeding with the prefix length gives each round other bytes, and so more chances to hit
      // the exact gains.
      unsigned state = static_cast<unsigned>(prefix);
      for (std::size_t i = 0; i < prefix; ++i) {
        state = state * 1103515245u + 12345u;
        body.push_back(static_cast<char>(state >> 16));
      }
      // LZ4 ends a block in literals and starts no match in its last 12 bytes, so the closing
      // characters keep the run usable for a match.
      body += std::string(run, 'z') + "0123456789ab";
      const std::string payload = "\x09"s + body;
      std::vector<char> block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(payload.size()))));
      const int block_bytes = LZ4_compress_default(payload.data(), block.data(), static_cast<int>(payload.size()),
                                                   static_cast<int>(block.size()));
      // Signed, because LZ4 can make incompressible input longer, and the difference is then
      // negative.
      const long gain = static_cast<long>(payload.size()) - block_bytes;
      if (gain == 1 && !found_gain_1) {
        found_gain_1 = true;
        EXPECT_EQ(network::encode_payload(9, body), payload) << "gain of 1 byte stays plain";
      } else if (gain == 2 && !found_gain_2) {
        found_gain_2 = true;
        const std::string compressed = network::encode_payload(9, body);
        // The gain is measured on the LZ4 block alone. With the marker and two length bytes the
        // result is 3 - 2 = 1 byte longer than the plain payload.
        EXPECT_EQ(compressed.size(), payload.size() + 1) << "marker, length and a block 2 bytes shorter";
        EXPECT_EQ(compressed[0], '\xF0');
        const auto decoded = network::decode_payload(compressed, nullptr);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->body, body);
      }
    }
  }
  // If the search finds no such body, the checks inside the loop never run; these two make that a
  // failure.
  EXPECT_TRUE(found_gain_1) << "no input with a gain of exactly 1 byte was found";
  EXPECT_TRUE(found_gain_2) << "no input with a gain of exactly 2 bytes was found";
}

TEST(Frame, PayloadTooLongForTheLengthFieldGoesPlain) {
  // The length field has two bytes, so 65535 is the largest payload it can announce. The header
  // counts, hence a body of 65535 is one too many and a body of 65534 just fits.
  const std::string body(network::max_compressed_payload_bytes, 'a');  // payload is 65536 bytes
  const std::string payload = network::encode_payload(7, body);
  EXPECT_EQ(payload.size(), body.size() + 1);
  EXPECT_EQ(payload[0], '\x07');

  const std::string largest(network::max_compressed_payload_bytes - 1, 'a');  // payload is 65535 bytes
  const std::string compressed = network::encode_payload(7, largest);
  EXPECT_EQ(compressed.substr(0, 3), "\xF0\xFF\xFF"s);
  const auto decoded = network::decode_payload(compressed, nullptr);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->body, largest);
}

// GoogleTest builds a new fixture for each test, so both streams start at the test IV again and no
// test depends on another.
class EncryptedFrame : public ::testing::Test {
protected:
  CfbStream encryptor_{CfbStream::Direction::encrypt, test_key, test_iv};
  CfbStream decryptor_{CfbStream::Direction::decrypt, test_key, test_iv};
};

TEST_F(EncryptedFrame, RoundTripsInOrderIncludingCompressedInsideEncrypted) {
  struct Case {
    const char* name;
    std::int32_t header;
    std::string body;
  };
  std::string long_body;
  for (int i = 0; i < 10000; ++i) {
    long_body += static_cast<char>(i % 7 == 0 ? 0x7E : i % 5 == 0 ? 0x7D : 'x');
  }
  const std::vector<Case> cases = {
      {"empty body", 3, ""},
      {"short body", 20, "{\"text\":\"hi\"}"},
      {"compressible body", 20, std::string(300, 'q')},
      {"long body with stuffed bytes, crossing cipher chunks", 21, long_body},
      {"header 0xF1 inside an encrypted frame is just the header", 0xF1, "x"},
  };
  // One stream per direction: frames must be decoded in the order they were encoded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = network::encode_payload(c.header, c.body);
    std::string frame;
    network::append_frame(frame, payload, &encryptor_);
    ASSERT_GE(frame.size(), 2u);
    // The marker itself is sent in clear, because the receiver has to read it before it knows to
    // decrypt.
    EXPECT_EQ(frame[0], '\xF1');
    // Each case needs the ones before it to have decoded, since the decryptor must have taken in
    // the same ciphertext as the encryptor produced.
    const auto decoded = receive(frame, &decryptor_);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->header, c.header);
    EXPECT_EQ(decoded->body, c.body);
  }
}

TEST_F(EncryptedFrame, CompressedPayloadIsEncryptedNotReadable) {
  const std::string payload = network::encode_payload(20, std::string(300, 'q'));
  ASSERT_EQ(payload[0], '\xF0');
  std::string frame;
  network::append_frame(frame, payload, &encryptor_);
  const std::string unstuffed = network::unstuff(frame.substr(0, frame.size() - 1));
  // Encryption keeps the length, so only the marker is added.
  ASSERT_EQ(unstuffed.size(), payload.size() + 1);
  EXPECT_NE(unstuffed.substr(1), payload);
  // Decoding takes off two layers: F1 leads to the decryptor, and the F0 that then appears leads
  // to LZ4.
  const auto decoded = network::decode_payload(unstuffed, &decryptor_);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->body, std::string(300, 'q'));
}

TEST_F(EncryptedFrame, PlainFramesDecodeEvenWithADecryptor) {
  // The marker decides whether to decrypt, not the presence of a decryptor, so clear frames can
  // still be read once a session has one.
  const auto decoded = receive(plain_frame(2, "AB"), &decryptor_);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->header, 2);
  EXPECT_EQ(decoded->body, "AB");
}

TEST_F(EncryptedFrame, OneEncodingServesSeveralRecipients) {
  CfbStream second_encryptor(CfbStream::Direction::encrypt, "ABCDEFGHIJKLMNOP", test_iv);
  CfbStream second_decryptor(CfbStream::Direction::decrypt, "ABCDEFGHIJKLMNOP", test_iv);
  // Encoding, with its compression, runs once; only encryption and stuffing are repeated for each
  // recipient, whose cipher has its own key and state.
  const std::string payload = network::encode_payload(21, std::string(150, 'm'));
  std::string first_frame;
  std::string second_frame;
  std::string plain;
  network::append_frame(first_frame, payload, &encryptor_);
  network::append_frame(second_frame, payload, &second_encryptor);
  network::append_frame(plain, payload, nullptr);
  // The null needs its cast so that all three pairs have one type, as a braced list in a range-for
  // requires.
  for (const auto& [frame, decryptor] : {std::pair{first_frame, &decryptor_}, std::pair{second_frame, &second_decryptor},
                                          std::pair{plain, static_cast<CfbStream*>(nullptr)}}) {
    const auto decoded = receive(frame, decryptor);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->body, std::string(150, 'm'));
  }
}

TEST(Frame, MalformedPayloadsYieldNothing) {
  std::string valid_block = network::encode_payload(4, std::string(100, 'a'));
  ASSERT_EQ(valid_block.substr(0, 3), "\xF0\x00\x65"s);
  std::string wrong_length_short = valid_block;
  // The low byte of the length sits at index 2, after the marker and the high byte. Changing it
  // leaves the LZ4 block intact, so only the disagreement with the announced size can cause the
  // rejection.
  wrong_length_short[2] = 0x64;  // announces 100, the block holds 101
  std::string wrong_length_long = valid_block;
  wrong_length_long[2] = 0x66;  // announces 102
  std::string truncated_block = valid_block.substr(0, valid_block.size() - 2);

  struct Case {
    const char* name;
    std::string bytes;
    bool with_decryptor;
  };
  // An announced length of 0 is rejected because a payload has at least its header byte. In the
  // match offset case, token 0F means no literals and then a match, and 01 00 points one byte back
  // while nothing has been written yet.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"empty with decryptor", "", true},
      {"F0 alone", "\xF0"s, false},
      {"F0 with 1 length byte", "\xF0\x00"s, false},
      {"F0 with length and no block", "\xF0\x00\x05"s, false},
      {"F0 announcing 0 bytes", "\xF0\x00\x00\x00"s, false},
      {"F0 announcing too few bytes", wrong_length_short, false},
      {"F0 announcing too many bytes", wrong_length_long, false},
      {"F0 with a truncated block", truncated_block, false},
      {"F0 with garbage LZ4", "\xF0\x00\x10\xFF\xFF\xFF\xFF\xFF\xFF"s, false},
      {"F0 with a match offset before the start", "\xF0\x00\x10\x0F\x01\x00"s, false},
      {"F1 without decryptor", "\xF1\x03"s, false},
      {"F1 alone", "\xF1"s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decryptor for each case, so that bytes taken in by one case cannot affect the next.
    CfbStream decryptor(CfbStream::Direction::decrypt, test_key, test_iv);
    EXPECT_FALSE(network::decode_payload(c.bytes, c.with_decryptor ? &decryptor : nullptr).has_value());
  }
}

TEST(Frame, EachMarkerIsLookedForOnce) {
  // A compressed payload whose header byte is itself 0xF0: after decompression
  // that byte is simply the header.
  const std::string payload = network::encode_payload(0xF0, std::string(200, 'b'));
  ASSERT_EQ(payload[0], '\xF0');
  // Looking for the marker a second time would take the two b bytes after the header, 62 62, as a
  // length of 25186 and fail.
  const auto decoded = network::decode_payload(payload, nullptr);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->header, 0xF0);
  EXPECT_EQ(decoded->body, std::string(200, 'b'));
}

TEST(Command, ServerBuiltCommandHasNoSenderAndTheDefaultEndpoint) {
  const network::Command command(5, "");
  EXPECT_EQ(command.header(), 5);
  EXPECT_TRUE(command.body().empty());
  // The sender is a weak reference, so code that handles a command has to lock it and be ready for
  // null.
  EXPECT_EQ(command.sender().lock(), nullptr);
  EXPECT_TRUE(command.endpoint().address().is_v4());
  EXPECT_EQ(command.endpoint().address().to_string(), "0.0.0.0");
  EXPECT_EQ(command.endpoint().port(), 0);
  EXPECT_FALSE(command.is_disconnect_notice());
}

TEST(Command, OnlyTheFactoryMakesADisconnectNotice) {
  // Same header and body as the notice below, so a peer can send these very bytes. Only the flag
  // tells the two apart, and it cannot come from the wire contents.
  const network::Command peer_logout(ombrelin::protocol::header::Logout, "\x00\x00\x00\x05"s);
  EXPECT_FALSE(peer_logout.is_disconnect_notice());

  const network::Command notice = network::Command::disconnect_notice("\x00\x00\x00\x05"s);
  EXPECT_TRUE(notice.is_disconnect_notice());
  EXPECT_EQ(notice.header(), ombrelin::protocol::header::Logout);
  EXPECT_EQ(notice.body(), "\x00\x00\x00\x05"s);
  EXPECT_EQ(notice.sender().lock(), nullptr);

  // The flag has to survive copying, or a copied notice would look like a logout sent by the peer.
  const network::Command copy = notice;
  EXPECT_TRUE(copy.is_disconnect_notice());
  EXPECT_TRUE(network::Command::disconnect_notice("").body().empty());
}

}  // namespace
