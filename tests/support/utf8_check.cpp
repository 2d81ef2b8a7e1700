#include "tests/support/utf8_check.hpp"

#include <iconv.h>

#include <vector>

namespace test_support {

bool converts_as_utf8(const std::string& text) {
  const iconv_t converter = ::iconv_open("UTF-8", "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  std::string input = text;
  std::vector<char> output(text.size() * 4 + 4);
  char* in = input.data();
  std::size_t in_left = input.size();
  char* out = output.data();
  std::size_t out_left = output.size();
  const std::size_t converted = ::iconv(converter, &in, &in_left, &out, &out_left);
  ::iconv_close(converter);
  return converted != static_cast<std::size_t>(-1) && in_left == 0;
}

}  // namespace test_support
