#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "network/encoding.hpp"

namespace upgrade {

/// The version of the state format this build writes. A build reads the
/// versions from oldest_readable_state_format to this one. Format 2 carries
/// each session's byte totals and no longer its group and send limit.
constexpr std::uint32_t state_format_version = 2;

// The records of a room's state (the envelope's body, every session, the
// account store) each list their fields once, in a specialisation of
// Fields<Record>; writing, reading, sizing and the tests walk that list.
// A field's C++ type decides its bytes, in the body encoding's big-endian
// layout: bool and std::uint8_t one byte (a bool 0 or 1), std::uint16_t two,
// std::int32_t and std::uint32_t four, std::int64_t and std::uint64_t eight
// (signed ones as their two's-complement pattern), std::string a u32 count
// and the bytes, std::array<unsigned char, N> its N bytes, a std::vector a
// u32 count and its elements, a record its fields in order; AsU8 carries a
// wider member in one byte.

/// Which state formats hold a field: from `first` to `last`, both included.
struct Formats {
  std::uint32_t first = 0;
  std::uint32_t last = std::numeric_limits<std::uint32_t>::max();
  bool hold(std::uint32_t format) const { return format >= first && format <= last; }
};
/// A field added in `format`.
constexpr Formats since(std::uint32_t format) { return Formats{format, std::numeric_limits<std::uint32_t>::max()}; }
/// A field that formats up to `format` carry and later ones do not.
constexpr Formats until(std::uint32_t format) { return Formats{0, format}; }

/// A member of a wider type carried in one byte (its value fits).
template <class T>
struct AsU8 {
  T& value;
};
template <class T>
AsU8<T> as_u8(T& value) {
  return AsU8<T>{value};
}

/// The field list of a record: a specialisation holds `name`, a
/// `template <class R, class V> static void visit(R& record, V& visitor)`
/// that calls visitor.field(name, member[, formats]) for every member (and
/// visitor.template gone<Type>(name, formats) for what only older formats
/// carried), and `acceptable(record)`: whether a record read holds values
/// that record can have.
template <class Record>
struct Fields;

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Fields<T>::name)>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct is_u8_of : std::false_type {};
template <class T>
struct is_u8_of<AsU8<T>> : std::true_type {};

template <class T>
struct is_byte_array : std::false_type {};
template <std::size_t N>
struct is_byte_array<std::array<unsigned char, N>> : std::true_type {};

/// The one writer of the state's bytes: appends each value in place to a
/// string laid out once, so that no temporary per field is made (a room's
/// state runs to megabytes, and a temporary copy of a key would go back to
/// the heap unwiped).
class RecordWriter {
public:
  explicit RecordWriter(std::string& out) : out_(out) {}

  void u8(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
  void u16(std::uint16_t value);
  void u32(std::uint32_t value);
  void u64(std::uint64_t value);
  /// A u32 byte count, then the bytes.
  void bytes(std::string_view bytes);
  /// The bytes as they are.
  void raw(const unsigned char* data, std::size_t size) { out_.append(reinterpret_cast<const char*>(data), size); }
  /// Bytes written to the string so far (what it held before included).
  std::size_t size() const { return out_.size(); }
  /// Overwrites the eight bytes at `at` with `value`.
  void patch_u64(std::size_t at, std::uint64_t value);

private:
  std::string& out_;
};

/// The one reader of the state's bytes: a cursor that never looks past the
/// end. A value that does not fit in what is left, a flag other than 0 or 1,
/// an implausible count or a record that holds what none can hold marks it
/// failed (overran()); reads after that give zeros and empty strings.
class RecordReader {
public:
  explicit RecordReader(std::string_view bytes) : reader_(bytes) {}

  std::uint8_t u8() { return reader_.read_u8(); }
  std::uint16_t u16() { return reader_.read_u16(); }
  std::uint32_t u32() { return reader_.read_u32(); }
  std::uint64_t u64();
  bool boolean();
  std::string bytes() { return reader_.read_string(); }
  void raw(unsigned char* data, std::size_t size);

  /// Whether `count` entries of at least `entry_bytes` each fit in what is
  /// left: no count, however corrupt, makes a reader allocate for more
  /// entries than the rest could hold. False once the reader failed.
  bool plausible_count(std::uint32_t count, std::size_t entry_bytes) const;

  /// Marks the reader failed.
  void fail() { failed_ = true; }
  bool overran() const { return failed_ || reader_.overran(); }
  std::size_t remaining() const { return reader_.remaining(); }
  bool empty() const { return reader_.empty(); }
  std::size_t consumed() const { return reader_.consumed(); }

private:
  network::BodyReader reader_;
  bool failed_ = false;
};

/// Writes a record's fields as `format` holds them into `Sink`: a
/// RecordWriter, or a ByteCount that only counts what would be written.
template <class Sink = RecordWriter>
class FieldWriter {
public:
  FieldWriter(Sink& out, std::uint32_t format) : out_(out), format_(format) {}

  template <class T>
  void field(const char*, T&& member, Formats formats = {}) {
    if (formats.hold(format_)) value(member);
  }
  /// What only older formats carried is written, should such a format be
  /// written, as its type's zero.
  template <class T>
  void gone(const char*, Formats formats) {
    if (formats.hold(format_)) value(T{});
  }

  template <class T>
  void value(const T& member) {
    if constexpr (is_record<T>::value) {
      Fields<T>::visit(member, *this);
    } else if constexpr (std::is_same_v<T, std::string>) {
      out_.bytes(member);
    } else if constexpr (is_vector<T>::value) {
      out_.u32(static_cast<std::uint32_t>(member.size()));
      for (const auto& element : member) value(element);
    } else if constexpr (is_byte_array<T>::value) {
      out_.raw(member.data(), member.size());
    } else if constexpr (is_u8_of<T>::value) {
      out_.u8(static_cast<std::uint8_t>(member.value));
    } else if constexpr (std::is_same_v<T, bool>) {
      out_.u8(member ? 1 : 0);
    } else if constexpr (sizeof(T) == 1) {
      out_.u8(static_cast<std::uint8_t>(member));
    } else if constexpr (sizeof(T) == 2) {
      out_.u16(static_cast<std::uint16_t>(member));
    } else if constexpr (sizeof(T) == 4) {
      out_.u32(static_cast<std::uint32_t>(member));
    } else {
      static_assert(std::is_integral_v<T> && sizeof(T) == 8, "a field's type has no bytes");
      out_.u64(static_cast<std::uint64_t>(member));
    }
  }

private:
  Sink& out_;
  std::uint32_t format_;
};

/// A sink for FieldWriter that counts the bytes a RecordWriter would append.
class ByteCount {
public:
  void u8(std::uint8_t) { bytes_ += 1; }
  void u16(std::uint16_t) { bytes_ += 2; }
  void u32(std::uint32_t) { bytes_ += 4; }
  void u64(std::uint64_t) { bytes_ += 8; }
  void bytes(std::string_view bytes) { bytes_ += 4 + bytes.size(); }
  void raw(const unsigned char*, std::size_t size) { bytes_ += size; }
  std::size_t size() const { return bytes_; }

private:
  std::size_t bytes_ = 0;
};

/// The exact bytes FieldWriter writes for `record` in `format`: for a
/// buffer laid out once, and (of a record all of whose strings and lists
/// are empty) the fewest bytes one can take, for a count's plausibility.
template <class Record>
std::size_t encoded_bytes(const Record& record, std::uint32_t format) {
  ByteCount count;
  FieldWriter<ByteCount>(count, format).value(record);
  return count.size();
}

/// Reads a record's fields as `format` holds them, through a RecordReader;
/// what fails marks the reader (see RecordReader).
class FieldReader {
public:
  FieldReader(RecordReader& in, std::uint32_t format) : in_(in), format_(format) {}

  template <class T>
  void field(const char*, T&& member, Formats formats = {}) {
    if (formats.hold(format_) && !in_.overran()) value(member);
  }
  /// Read and dropped: no member holds it any more.
  template <class T>
  void gone(const char*, Formats formats) {
    T discarded{};
    if (formats.hold(format_) && !in_.overran()) value(discarded);
  }

  template <class T>
  void value(T& member) {
    if constexpr (is_record<T>::value) {
      Fields<T>::visit(member, *this);
      if (!in_.overran() && !Fields<T>::acceptable(member)) in_.fail();
    } else if constexpr (std::is_same_v<T, std::string>) {
      member = in_.bytes();
    } else if constexpr (is_vector<T>::value) {
      using Element = typename T::value_type;
      const std::uint32_t count = in_.u32();
      if (!in_.plausible_count(count, element_min_bytes<Element>())) {
        in_.fail();
        return;
      }
      member.clear();
      member.reserve(count);
      for (std::uint32_t i = 0; i < count && !in_.overran(); ++i) {
        Element element{};
        value(element);
        member.push_back(std::move(element));
      }
    } else if constexpr (is_byte_array<T>::value) {
      in_.raw(member.data(), member.size());
    } else if constexpr (is_u8_of<T>::value) {
      member.value = in_.u8();
    } else if constexpr (std::is_same_v<T, bool>) {
      member = in_.boolean();
    } else if constexpr (sizeof(T) == 1) {
      member = static_cast<T>(in_.u8());
    } else if constexpr (sizeof(T) == 2) {
      member = static_cast<T>(in_.u16());
    } else if constexpr (sizeof(T) == 4) {
      member = static_cast<T>(in_.u32());
    } else {
      static_assert(std::is_integral_v<T> && sizeof(T) == 8, "a field's type has no bytes");
      member = static_cast<T>(in_.u64());
    }
  }
private:
  template <class Element>
  std::size_t element_min_bytes() const {
    if constexpr (is_record<Element>::value) {
      return std::max<std::size_t>(encoded_bytes(Element{}, format_), 1);
    } else if constexpr (std::is_same_v<Element, std::string>) {
      return 4;
    } else {
      return sizeof(Element);
    }
  }

  RecordReader& in_;
  std::uint32_t format_;
};

/// Appends `record` in `format` to `out`.
template <class Record>
void write_record(std::string& out, const Record& record, std::uint32_t format) {
  RecordWriter writer(out);
  FieldWriter<RecordWriter>(writer, format).value(record);
}

/// Reads one `Record` in `format` from the front of what `in` has left;
/// `in` is marked failed when it does not decode.
template <class Record>
Record read_record(RecordReader& in, std::uint32_t format) {
  Record record{};
  FieldReader fields(in, format);
  fields.value(record);
  return record;
}

}  // namespace upgrade
