#include "app/move_state.hpp"

#include <cstdint>
#include <type_traits>

namespace app {

namespace {

template <class Number>
void put_number(std::string& out, Number value) {
  using Unsigned = std::make_unsigned_t<Number>;
  const auto bits = static_cast<Unsigned>(value);
  for (int shift = 8 * (static_cast<int>(sizeof(Number)) - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((bits >> shift) & 0xFF));
  }
}

void put_bytes(std::string& out, const void* data, std::size_t size) {
  put_number(out, static_cast<std::uint32_t>(size));
  out.append(static_cast<const char*>(data), size);
}

// Writes each field visit_fields hands it.
struct FieldWriter {
  std::string& out;
  void operator()(const char*, bool value) { out.push_back(value ? 1 : 0); }
  template <class Number, std::enable_if_t<std::is_integral_v<Number>, int> = 0>
  void operator()(const char*, Number value) {
    put_number(out, value);
  }
  void operator()(const char*, const std::vector<std::uint8_t>& bytes) { put_bytes(out, bytes.data(), bytes.size()); }
  void operator()(const char*, const std::array<std::uint8_t, 16>& address) {
    out.append(reinterpret_cast<const char*>(address.data()), address.size());
  }
};

// Reads each field visit_fields hands it; the first field cut short names the failure.
struct FieldReader {
  std::string_view& in;
  std::string& error;

  bool take(std::size_t size, const char* name) {
    if (!error.empty()) return false;
    if (in.size() >= size) return true;
    error = std::string("cut short in ") + name;
    return false;
  }
  template <class Number>
  Number number(const char* name) {
    using Unsigned = std::make_unsigned_t<Number>;
    if (!take(sizeof(Number), name)) return 0;
    Unsigned bits = 0;
    for (std::size_t i = 0; i < sizeof(Number); ++i) {
      bits = static_cast<Unsigned>((bits << 8) | static_cast<std::uint8_t>(in[i]));
    }
    in.remove_prefix(sizeof(Number));
    return static_cast<Number>(bits);
  }
  void operator()(const char* name, bool& value) { value = number<std::uint8_t>(name) != 0; }
  template <class Number, std::enable_if_t<std::is_integral_v<Number>, int> = 0>
  void operator()(const char* name, Number& value) {
    value = number<Number>(name);
  }
  void operator()(const char* name, std::vector<std::uint8_t>& bytes) {
    const auto size = number<std::uint32_t>(name);
    if (!take(size, name)) return;
    bytes.assign(in.begin(), in.begin() + size);
    in.remove_prefix(size);
  }
  void operator()(const char* name, std::array<std::uint8_t, 16>& address) {
    if (!take(address.size(), name)) return;
    for (std::size_t i = 0; i < address.size(); ++i) address[i] = static_cast<std::uint8_t>(in[i]);
    in.remove_prefix(address.size());
  }
};

}  // namespace

std::string encode_move_state(const MoveState& state) {
  std::string out(move_state_magic);
  put_bytes(out, state.room_state.data(), state.room_state.size());
  put_number(out, static_cast<std::uint32_t>(state.connections.size()));
  FieldWriter writer{out};
  for (const auto& image : state.connections) move::visit_fields(image, writer);
  return out;
}

std::optional<MoveState> read_move_state(std::string_view bytes, std::string& error) {
  error.clear();
  if (bytes.substr(0, move_state_magic.size()) != move_state_magic) {
    error = "not a move state (another magic)";
    return std::nullopt;
  }
  bytes.remove_prefix(move_state_magic.size());
  FieldReader reader{bytes, error};
  MoveState state;
  const auto room_bytes = reader.number<std::uint32_t>("the room's state");
  if (reader.take(room_bytes, "the room's state")) {
    state.room_state.assign(bytes.data(), room_bytes);
    bytes.remove_prefix(room_bytes);
  }
  const auto count = reader.number<std::uint32_t>("the count of connections");
  // Each connection takes far more than one byte: a count past the bytes left is cut short.
  if (error.empty() && count > bytes.size()) error = "cut short in the connections";
  for (std::uint32_t i = 0; i < count && error.empty(); ++i) {
    move::ConnectionImage image;
    move::visit_fields(image, reader);
    state.connections.push_back(std::move(image));
  }
  if (error.empty() && !bytes.empty()) error = std::to_string(bytes.size()) + " bytes past the end";
  if (!error.empty()) return std::nullopt;
  return state;
}

}  // namespace app
