#include "app/config.hpp"

#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "app/json_reader.hpp"
#include "app/logger.hpp"

namespace app {

namespace {

namespace pt = boost::property_tree;

const char* const default_config_path = "./config.json";

// A location in a tree as its member names, outermost first. Kept as separate
// names rather than one text joined with '.', so that a member whose own name
// holds a full stop is never taken for a nested member.
using TreePath = std::vector<std::string>;

[[noreturn]] void throw_read_error() { throw pt::json_parser_error("read error", "", 0); }

// The tree of `text`, or an empty tree after logging the reader's message.
pt::ptree parse_or_log(const std::string& text) {
  try {
    return parse_json_text(text);
  } catch (const pt::json_parser_error& e) {
    log_error(e.what());
    return pt::ptree();
  }
}

// The whole file's bytes; throws the reader's "read error" when it can't be opened or read.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::in);
  if (!in.is_open()) throw_read_error();
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    // The file buffer throws on a read failure such as a directory's EISDIR.
    throw_read_error();
  }
  if (in.bad()) throw_read_error();
  return text;
}

pt::ptree read_file_or_log(const std::string& path) {
  try {
    return parse_json_text(read_file(path));
  } catch (const pt::json_parser_error& e) {
    log_error(e.what());
    return pt::ptree();
  }
}

// The first member named `name` in document order, or null.
const pt::ptree* find_member(const pt::ptree& node, const std::string& name) {
  for (const auto& member : node) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

pt::ptree* find_member(pt::ptree& node, const std::string& name) {
  for (auto& member : node) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

const pt::ptree* find_at(const pt::ptree& root, const TreePath& path) {
  const pt::ptree* node = &root;
  for (const auto& name : path) {
    node = find_member(*node, name);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// Adds `value` at `path`, creating the members on the way that don't exist yet.
void put_at(pt::ptree& root, const TreePath& path, const pt::ptree& value) {
  pt::ptree* node = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    pt::ptree* next = find_member(*node, path[i]);
    node = next != nullptr ? next : &node->push_back(pt::ptree::value_type(path[i], pt::ptree()))->second;
  }
  node->push_back(pt::ptree::value_type(path.back(), value));
}

// Copies into `target` every value of `node` for which `target` has none, by member path.
void merge_tree(pt::ptree& target, const pt::ptree& node, const TreePath& prefix) {
  for (const auto& member : node) {
    if (member.first.empty()) continue;  // array elements have no name to place them by
    TreePath path = prefix;
    path.push_back(member.first);
    const pt::ptree& value = member.second;
    if (!value.empty() && !value.front().first.empty()) {
      merge_tree(target, value, path);
    } else if (find_at(target, path) == nullptr) {
      put_at(target, path, value);
    }
  }
}

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A decimal integer in [min, max] with optional surrounding white space and,
// when `allow_sign`, a leading '+' or '-'; nothing else.
std::optional<long long> parse_integer(const std::string& text, bool allow_sign, long long min, long long max) {
  std::size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (allow_sign && i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Magnitudes are bounded by these limits before they can overflow.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(-(min + 1)) + 1 : static_cast<unsigned long long>(max);
  unsigned long long magnitude = 0;
  const std::size_t first_digit = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + static_cast<unsigned long long>(text[i] - '0');
    if (magnitude > limit) return std::nullopt;
  }
  if (i == first_digit) return std::nullopt;
  while (i < text.size() && is_c_space(text[i])) ++i;
  if (i != text.size()) return std::nullopt;
  if (negative) return magnitude == 0 ? 0 : -static_cast<long long>(magnitude - 1) - 1;
  return static_cast<long long>(magnitude);
}

void read_port(const pt::ptree& tree, const char* name, std::uint16_t& field) {
  const pt::ptree* node = find_member(tree, name);
  if (node == nullptr) return;
  if (auto value = parse_integer(node->data(), false, 0, std::numeric_limits<std::uint16_t>::max())) {
    field = static_cast<std::uint16_t>(*value);
  }
}

void read_int32(const pt::ptree& tree, const char* name, std::int32_t& field) {
  const pt::ptree* node = find_member(tree, name);
  if (node == nullptr) return;
  if (auto value = parse_integer(node->data(), true, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max())) {
    field = static_cast<std::int32_t>(*value);
  }
}

// An object or an array has no text of its own, so it reads as the empty string.
void read_string(const pt::ptree& tree, const char* name, std::string& field) {
  if (const pt::ptree* node = find_member(tree, name)) field = node->data();
}

void read_string_list(const pt::ptree& tree, const char* name, std::vector<std::string>& field) {
  const pt::ptree* node = find_member(tree, name);
  if (node == nullptr) return;
  for (const auto& child : *node) field.push_back(child.second.data());
}

}  // namespace

Config::Config(const std::string& overrides) : Config(overrides, default_config_path) {}

Config::Config(const std::string& overrides, const std::string& file_path) {
  pt::ptree settings = parse_or_log(overrides);
  const pt::ptree file = read_file_or_log(file_path);
  merge_tree(settings, file, TreePath());

  read_port(settings, "port", port_);
  read_string(settings, "server_name", server_name_);
  read_string(settings, "stage", stage_);
  read_int32(settings, "capacity", capacity_);
  read_int32(settings, "receive_limit_1", receive_limit_1_);
  read_int32(settings, "receive_limit_2", receive_limit_2_);
  read_string_list(settings, "blocking_address_patterns", blocking_address_patterns_);
}

}  // namespace app
