#include "move/handover_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "move/handover_message_reader.hpp"

namespace {

using namespace std::string_literals;
using move::HandoverMessage;
using move::HandoverMessageReader;

move::HandoverNonce nonce_of(unsigned char first) {
  move::HandoverNonce nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(first + i);
  return nonce;
}

std::vector<HandoverMessage> one_of_each() {
  move::Hello hello;
  hello.build_version = "0.2.0+b2";
  hello.formats = {1, 2, 0xfffffffe};
  hello.room_name = "Lobby \xc3\xa9";
  move::Accept accept;
  accept.format = 2;
  accept.nonce = nonce_of(1);
  move::Refuse refuse;
  refuse.reason = "this standby already has a room";
  move::State state;
  state.nonce = nonce_of(2);
  state.format = 2;
  state.bytes = "\0\x01state\xff"s + std::string(70000, 's');
  move::Serving serving;
  serving.nonce = nonce_of(3);
  move::Failed failed;
  failed.nonce = nonce_of(4);
  failed.reason = "the accounts did not decode";
  move::Go go;
  go.nonce = nonce_of(5);
  move::TakeBack take_back;
  take_back.nonce = nonce_of(6);
  take_back.reason = "";
  move::Hello empty_hello;
  empty_hello.channel_version = 9;
  return {hello, accept, refuse, state, serving, failed, go, take_back, empty_hello};
}

std::string frame(std::uint8_t type, const std::string& body) {
  const auto size = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(type), static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                     static_cast<char>(size >> 8), static_cast<char>(size)} +
         body;
}

TEST(HandoverMessages, EveryMessageReadsBackAsWrittenFromReadsOfEverySize) {
  const auto messages = one_of_each();
  std::string stream;
  for (const auto& message : messages) stream += move::encode_message(message);
  // Every chunk size up to a few hundred bytes, then a few large ones.
  std::vector<std::size_t> chunks;
  for (std::size_t chunk = 1; chunk <= 300; ++chunk) chunks.push_back(chunk);
  chunks.insert(chunks.end(), {4096, 65536, stream.size()});
  for (const auto chunk : chunks) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    HandoverMessageReader reader;
    std::vector<HandoverMessage> read;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      reader.feed(std::string_view(stream).substr(at, chunk));
      for (auto found = reader.next(); found.kind == HandoverMessageReader::Result::Kind::message;
           found = reader.next()) {
        read.push_back(*found.message);
      }
    }
    ASSERT_EQ(read.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_TRUE(read[i] == messages[i]) << "message " << i;
    EXPECT_EQ(reader.pending_bytes(), 0u);
    EXPECT_EQ(reader.truncation(), "");
  }
}

TEST(HandoverMessages, BadBodiesAreRefusedWithTheirReason) {
  const std::string nonce(16, 'n');
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown type", frame(0, ""), "unknown message type 0"},
      {"unknown high type", frame(9, "x"), "unknown message type 9"},
      {"hello cut in its version", frame(1, "\x00"s), "hello cut short in its channel version"},
      {"hello with a text longer than it says",
       frame(1,
             "\x00\x01\x00\x05"
             "ab"s),
       "hello cut short in its build version"},
      {"hello with too many formats", frame(1, "\x00\x01\x00\x00\x00\x41"s), "hello names 65 formats, more than 64"},
      {"hello with a text past the bound", frame(1, "\x00\x01\x04\x01"s + std::string(1025, 'v')),
       "hello build version of 1025 bytes, more than 1024"},
      {"hello with a byte left over",
       frame(1,
             "\x00\x01\x00\x00\x00\x00\x00\x00"
             "!"s),
       "hello 1 bytes after the last field"},
      {"accept without its nonce", frame(2, "\x00\x00\x00\x01"s + nonce.substr(0, 15)),
       "accept cut short in its nonce"},
      {"state without its format", frame(4, nonce + "\x00\x00"s), "state cut short in its format"},
      {"serving with a longer nonce", frame(5, nonce + "x"), "serving 1 bytes after the last field"},
      {"failed without a reason", frame(6, nonce), "failed cut short in its reason"},
      {"go without a nonce", frame(7, ""), "go cut short in its nonce"},
      {"take back with a short reason",
       frame(8, nonce + "\x00\x04"
                        "ab"s),
       "take back cut short in its reason"},
      {"control message past its bound", frame(5, "").substr(0, 1) + "\x00\x01\x00\x01"s,
       "serving message of 65537 bytes, more than its bound of 65536"},
      {"state past its bound", "\x04\x10\x00\x00\x01"s,
       "state message of 268435457 bytes, more than its bound of 268435456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandoverMessageReader reader;
    reader.feed(c.bytes);
    const auto found = reader.next();
    EXPECT_EQ(found.kind, HandoverMessageReader::Result::Kind::bad);
    EXPECT_EQ(found.error, c.error);
    // A bad frame keeps the reader refusing, whatever comes after it.
    reader.feed(move::encode_message(move::Go{}));
    EXPECT_EQ(reader.next().error, c.error);
    EXPECT_EQ(reader.pending_bytes(), 0u);
  }
}

TEST(HandoverMessages, ABoundIsCheckedFromTheHeaderBeforeAnyBodyIsKept) {
  // Only the header of a state one byte past its bound: refused at once.
  HandoverMessageReader reader;
  reader.feed("\x04\x10\x00\x00"s);
  EXPECT_EQ(reader.next().kind, HandoverMessageReader::Result::Kind::need_more);
  reader.feed("\x01"s);
  EXPECT_EQ(reader.next().kind, HandoverMessageReader::Result::Kind::bad);
  // A state at its bound is waited for, not refused.
  HandoverMessageReader at_bound;
  at_bound.feed("\x04\x10\x00\x00\x00"s + std::string(100, 's'));
  EXPECT_EQ(at_bound.next().kind, HandoverMessageReader::Result::Kind::need_more);
}

TEST(HandoverMessages, AnEndInTheMiddleOfAMessageSaysWhereItCut) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string truncation;
  };
  const std::string hello = move::encode_message(move::Hello{});
  const std::string go = move::encode_message(move::Go{});
  const std::vector<Case> cases = {
      {"nothing", "", ""},
      {"a whole message", go, ""},
      {"in a header", go.substr(0, 3), "the channel ended 3 bytes into a frame's header"},
      {"in a body", hello.substr(0, 8), "the channel ended after 3 of the 8 bytes of a hello message"},
      {"after a whole message", go + hello.substr(0, 5), "the channel ended after 0 of the 8 bytes of a hello message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandoverMessageReader reader;
    reader.feed(c.bytes);
    while (reader.next().kind == HandoverMessageReader::Result::Kind::message) {
    }
    EXPECT_EQ(reader.truncation(), c.truncation);
  }
}

TEST(HandoverMessages, AMessageBeyondABoundIsNotWritten) {
  move::Hello long_name;
  long_name.room_name = std::string(move::max_handover_text_bytes + 1, 'n');
  EXPECT_THROW(move::encode_message(long_name), std::invalid_argument);
  move::Hello many_formats;
  many_formats.formats.assign(move::max_handover_formats + 1, 1);
  EXPECT_THROW(move::encode_message(many_formats), std::invalid_argument);
  move::Refuse at_bound;
  at_bound.reason = std::string(move::max_handover_text_bytes, 'r');
  EXPECT_NO_THROW(move::encode_message(at_bound));
}

}  // namespace
