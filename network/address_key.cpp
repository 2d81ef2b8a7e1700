#include "network/address_key.hpp"

#include <algorithm>

namespace network {

namespace {

constexpr int bits_per_byte = 8;

// Keeps the first `bits` bits of `bytes`, the rest zero.
void cut(std::array<std::uint8_t, 16>& bytes, int bits) {
  for (int i = 0; i < static_cast<int>(bytes.size()); ++i) {
    const int kept = std::clamp(bits - i * bits_per_byte, 0, bits_per_byte);
    bytes[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xFF00u >> kept);
  }
}

std::uint64_t eight_bytes(const std::array<std::uint8_t, 16>& bytes, std::size_t from) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << bits_per_byte) | bytes[from + i];
  return value;
}

}  // namespace

boost::asio::ip::address normalised_address(const boost::asio::ip::address& address) {
  if (!address.is_v6()) return address;
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  return boost::asio::ip::address_v6(v6.to_bytes());
}

std::optional<boost::asio::ip::address> parse_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // Only numeric texts: a digit, a colon or a hexadecimal digit each.
  if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) {
    return std::nullopt;
  }
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  return normalised_address(address);
}

AddressKey AddressKey::of(const boost::asio::ip::address& address, int ipv4_bits, int ipv6_bits) {
  const auto plain = normalised_address(address);
  AddressKey key;
  key.v4_ = plain.is_v4();
  if (key.v4_) {
    key.bits_ = std::clamp(ipv4_bits, 0, AddressUnits::ipv4_bits);
    const auto four = plain.to_v4().to_bytes();
    std::copy(four.begin(), four.end(), key.bytes_.begin());
  } else {
    key.bits_ = std::clamp(ipv6_bits, 0, AddressUnits::ipv6_bits);
    key.bytes_ = plain.to_v6().to_bytes();
  }
  cut(key.bytes_, key.bits_);
  return key;
}

std::optional<AddressKey> AddressKey::address_of(std::string_view text, const AddressUnits& units) {
  const auto address = parse_address(text);
  if (!address) return std::nullopt;
  return address_of(*address, units);
}

std::optional<AddressKey> AddressKey::prefix_of(std::string_view text, const AddressUnits& units) {
  const auto address = parse_address(text);
  if (!address) return std::nullopt;
  return prefix_of(*address, units);
}

std::string AddressKey::address_text_of(const std::string& text, const AddressUnits& units) {
  const auto key = address_of(text, units);
  return key ? key->text() : text;
}

std::uint64_t AddressKey::high() const { return eight_bytes(bytes_, 0); }
std::uint64_t AddressKey::low() const { return eight_bytes(bytes_, 8); }

std::uint64_t AddressKey::digest(std::uint64_t seed) const {
  const auto mix = [](std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  };
  const std::uint64_t shape = (static_cast<std::uint64_t>(v4_) << 8) | static_cast<std::uint64_t>(bits_);
  return mix(mix(high() ^ seed) ^ low() ^ shape);
}

bool AddressKey::contains(const boost::asio::ip::address& address) const {
  const AddressKey other = of(address, bits_, bits_);
  return other.v4_ == v4_ && other.bytes_ == bytes_;
}

std::string AddressKey::text() const {
  std::string address;
  if (v4_) {
    boost::asio::ip::address_v4::bytes_type four;
    std::copy(bytes_.begin(), bytes_.begin() + 4, four.begin());
    address = boost::asio::ip::address_v4(four).to_string();
    if (bits_ == AddressUnits::ipv4_bits) return address;
  } else {
    address = boost::asio::ip::address_v6(bytes_).to_string();
    if (bits_ == AddressUnits::ipv6_bits) return address;
  }
  return address + "/" + std::to_string(bits_);
}

}  // namespace network
