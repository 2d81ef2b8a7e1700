#include "app/move_state.hpp"

#include <array>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "move/connection_image.hpp"

namespace {

// Sets every field to a value of its own, so that a field the codec drops
// or puts in another's place reads back different.
struct Filler {
  std::uint8_t next;
  void operator()(const char*, bool& value) { value = (next++ % 2) == 1; }
  template <class Number, std::enable_if_t<std::is_integral_v<Number>, int> = 0>
  void operator()(const char*, Number& value) {
    // Every byte set, the top one too, so that a narrowed or reordered field shows.
    Number n = 0;
    for (std::size_t i = 0; i < sizeof(Number); ++i) n = static_cast<Number>((n << 8) | (0x80 | next++));
    value = n;
  }
  void operator()(const char*, std::vector<std::uint8_t>& bytes) {
    const std::uint8_t fill = next++;
    bytes.assign(3 + fill % 5, fill);
  }
  void operator()(const char*, std::array<std::uint8_t, 16>& address) {
    for (auto& b : address) b = next++;
  }
};

// Every field as "name=value;", in the codec's order.
struct Printer {
  std::string& out;
  void operator()(const char* name, bool value) { out += std::string(name) + "=" + (value ? "1" : "0") + ";"; }
  template <class Number, std::enable_if_t<std::is_integral_v<Number>, int> = 0>
  void operator()(const char* name, Number value) {
    out += std::string(name) + "=" + std::to_string(static_cast<long long>(value)) + ";";
  }
  void operator()(const char* name, const std::vector<std::uint8_t>& bytes) {
    out += std::string(name) + "=" + std::string(bytes.begin(), bytes.end()) + ";";
  }
  void operator()(const char* name, const std::array<std::uint8_t, 16>& address) {
    out += std::string(name) + "=" + std::string(address.begin(), address.end()) + ";";
  }
};

move::ConnectionImage distinct_image(std::uint8_t seed) {
  move::ConnectionImage image;
  Filler filler{seed};
  move::visit_fields(image, filler);
  return image;
}

std::string fields_text(const move::ConnectionImage& image) {
  std::string text;
  Printer printer{text};
  move::visit_fields(image, printer);
  return text;
}

TEST(MoveState, ReadsBackEveryFieldOfTheRoomAndItsConnections) {
  app::MoveState state;
  state.room_state = std::string("OMBRSTAT\0room", 13);
  state.connections = {distinct_image(1), distinct_image(101), move::ConnectionImage()};
  const std::string bytes = app::encode_move_state(state);
  std::string error;
  const auto read = app::read_move_state(bytes, error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->room_state, state.room_state);
  ASSERT_EQ(read->connections.size(), state.connections.size());
  for (std::size_t i = 0; i < state.connections.size(); ++i) {
    EXPECT_EQ(fields_text(read->connections[i]), fields_text(state.connections[i])) << i;
  }
}

TEST(MoveState, RefusesBytesCutShortPaddedOrOfAnotherKind) {
  app::MoveState state;
  state.room_state = "room";
  state.connections = {distinct_image(7)};
  const std::string bytes = app::encode_move_state(state);
  std::string error;
  // Every cut refused, none read as a shorter state.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_FALSE(app::read_move_state(bytes.substr(0, size), error)) << size;
    EXPECT_FALSE(error.empty()) << size;
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  std::string huge_count = std::string(app::move_state_magic) + std::string("\0\0\0\0\xff\xff\xff\xff", 8);
  const Case cases[] = {
      {"a byte past the end", bytes + "x", "1 bytes past the end"},
      {"another magic", "OMBRSTAT" + bytes.substr(8), "another magic"},
      {"a count of connections past the bytes", huge_count, "cut short in the connections"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(app::read_move_state(c.bytes, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
