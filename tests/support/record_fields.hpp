#pragma once

// Walkers of a state record's field list (upgrade::Fields) for the tests and
// the fuzz target: one that fills every field with a value of its own, one
// that lists every field's value as text. A field added to a list is filled
// and compared with no test of its own; the users link ombrelin_upgrade.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "upgrade/record_codec.hpp"

namespace test_support {

/// Gives every field of a record (of `format`) a value that no other field
/// of it has and that no default has: integers a number of their own in
/// their lowest and their highest byte (so that a half or a byte order
/// mixed up shows), strings and blocks bytes of their own, lists two
/// elements; flags alternate, starting at true for an even `seed` and at
/// false for an odd one, so that two seeds give each flag both values.
class FillFields {
public:
  FillFields(std::uint32_t format, unsigned seed) : format_(format), next_(1 + 100 * (seed / 2)), flag_(seed % 2 == 1) {}

  template <class T>
  void field(const char*, T&& member, upgrade::Formats formats = {}) {
    if (formats.hold(format_)) value(member);
  }
  template <class T>
  void gone(const char*, upgrade::Formats) {}

  template <class T>
  void value(T& member) {
    if constexpr (upgrade::is_record<T>::value) {
      upgrade::Fields<T>::visit(member, *this);
    } else if constexpr (std::is_same_v<T, std::string>) {
      member = "field " + std::to_string(next_++);
    } else if constexpr (upgrade::is_vector<T>::value) {
      member.clear();
      for (int i = 0; i < 2; ++i) value(member.emplace_back());
    } else if constexpr (upgrade::is_byte_array<T>::value) {
      for (std::size_t i = 0; i < member.size(); ++i) member[i] = static_cast<unsigned char>(next_ + i);
      ++next_;
    } else if constexpr (upgrade::is_u8_of<T>::value) {
      member.value = static_cast<std::remove_reference_t<decltype(member.value)>>(next_++ % 256);
    } else if constexpr (std::is_same_v<T, bool>) {
      flag_ = !flag_;
      member = flag_;
    } else {
      static_assert(std::is_integral_v<T>, "a field's type has no bytes");
      const std::uint64_t n = next_++;
      member = static_cast<T>(n | (n << (8 * (sizeof(T) - 1))));
    }
  }

private:
  std::uint32_t format_;
  std::uint64_t next_;
  bool flag_;
};

/// Every field of a record as "name=value", nested records and list
/// elements under their own names: two records are equal field by field
/// when their lists are.
class ListFields {
public:
  template <class Record>
  static std::vector<std::string> of(const Record& record) {
    ListFields list;
    list.value("", record);
    return list.lines_;
  }

  template <class T>
  void field(const char* name, T&& member, upgrade::Formats = {}) {
    value(prefix_ + name, member);
  }
  template <class T>
  void gone(const char*, upgrade::Formats) {}

private:
  template <class T>
  void value(const std::string& name, const T& member) {
    if constexpr (upgrade::is_record<T>::value) {
      const std::string outer = prefix_;
      prefix_ = name.empty() ? "" : name + ".";
      upgrade::Fields<T>::visit(member, *this);
      prefix_ = outer;
    } else if constexpr (std::is_same_v<T, std::string>) {
      lines_.push_back(name + "=\"" + member + "\"");
    } else if constexpr (upgrade::is_vector<T>::value) {
      lines_.push_back(name + ".size=" + std::to_string(member.size()));
      for (std::size_t i = 0; i < member.size(); ++i) value(name + "[" + std::to_string(i) + "]", member[i]);
    } else if constexpr (upgrade::is_byte_array<T>::value) {
      std::string bytes;
      for (const unsigned char byte : member) bytes += std::to_string(byte) + " ";
      lines_.push_back(name + "=" + bytes);
    } else if constexpr (upgrade::is_u8_of<T>::value) {
      lines_.push_back(name + "=" + std::to_string(member.value));
    } else {
      lines_.push_back(name + "=" + std::to_string(member));
    }
  }

  std::string prefix_;
  std::vector<std::string> lines_;
};

}  // namespace test_support
