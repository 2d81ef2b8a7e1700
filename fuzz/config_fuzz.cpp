// Builds the server's settings from an arbitrary text, given as the overrides
// or as config.json by the first byte. Every text must give a configuration
// (problems are logged, never raised), and the texts that reach the status
// answer must come back from it unchanged: its JSON, read by our own reader,
// holds the server name and stage exactly. Seeds: configuration files made
// with our string escaper.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "base/config.hpp"
#include "base/json_reader.hpp"
#include "fuzz/fuzz_support.hpp"
#include "base/json_escape.hpp"

namespace {

const char* const file_path = "config.json";

std::vector<std::string> make_seeds() {
  using base::json_escape;
  const std::string body =
      "{\"port\": 39391, \"server_name\": \"" + json_escape("Ombrelin \"test\"\n\x01") + "\", \"stage\": \"" +
      json_escape("stage:\\Ostrevin\xc3\xa9") +
      "\", \"capacity\": -5, \"receive_limit_1\": 2147483647, \"receive_limit_2\": \"100\","
      " // comment\n \"blocking_address_patterns\": [\"127.0.0.*\", {\"x\":1}, [2]], \"a.b\": {\"c\": 1}}";
  return {
      std::string(1, '\0') + body,
      std::string(1, '\1') + body,
      std::string(1, '\0') + "{\"port\": \"-1\", \"capacity\": 1e3, \"stage\": {\"nested\": true}}",
      std::string(1, '\1') + "[1, 2, {\"port\": 80}]",
      std::string(1, '\1') + "/* nothing but a comment */",
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::write_seeds_if_asked(make_seeds);
  fuzz_support::silence_log_file();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool as_file = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::ofstream(file_path, std::ios::binary | std::ios::trunc) << (as_file ? text : std::string("{}"));
  const base::Config config(as_file ? std::string("{}") : text, file_path);

  const std::string status = "{\"nam\":\"" + base::json_escape(config.server_name()) + "\",\"stg\":\"" +
                             base::json_escape(config.stage()) + "\"}";
  const boost::property_tree::ptree tree = base::parse_json_text(status);
  if (tree.get<std::string>("nam") != config.server_name() || tree.get<std::string>("stg") != config.stage()) {
    std::abort();
  }
  return 0;
}
