#include "base/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/display_text.hpp"
#include "base/json_reader.hpp"
#include "base/logger.hpp"

namespace base {

namespace {

namespace pt = boost::property_tree;

// A location in a tree as its member names, outermost first. Kept as separate
// names rather than one text joined with '.', so that a member whose own name
// holds a full stop is never taken for a nested member.
using TreePath = std::vector<std::string>;

// The tree of `text`, or an empty tree after noting the reader's message.
pt::ptree parse_or_note(const std::string& text, std::vector<std::string>& problems) {
  try {
    return parse_json_text(text);
  } catch (const pt::json_parser_error& e) {
    problems.push_back(e.what());
    return pt::ptree();
  }
}

// The file's bytes, or nothing after noting why they can't be had, as
// "PATH: CAUSE". Only a regular file is read: a FIFO would block the reader
// and a device such as /dev/urandom never ends. Opened without blocking so
// that a FIFO is seen for what it is instead of waiting for a writer.
std::optional<std::string> read_file(const std::string& path, std::vector<std::string>& problems) {
  const auto problem = [&](const std::string& cause) {
    problems.push_back(path + ": " + cause);
    return std::nullopt;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return problem(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) return problem(std::strerror(errno));
  if (S_ISDIR(status.st_mode)) return problem(std::strerror(EISDIR));
  if (!S_ISREG(status.st_mode)) return problem("not a regular file; not read");
  const std::string too_large =
      "larger than " + std::to_string(max_config_file_bytes / 1024 / 1024) + " MiB; not read";
  if (status.st_size > static_cast<off_t>(max_config_file_bytes)) return problem(too_large);
  std::string text;
  // The bound is checked as the bytes come, for a file that grew since fstat.
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return problem(std::strerror(errno));
    if (got == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(got));
    if (text.size() > max_config_file_bytes) return problem(too_large);
  }
  return text;
}

pt::ptree read_file_or_note(const std::string& path, std::vector<std::string>& problems) {
  const auto text = read_file(path, problems);
  if (!text) return pt::ptree();
  try {
    return parse_json_text(*text, path);
  } catch (const pt::json_parser_error& e) {
    problems.push_back(e.what());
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

// The nodes of a tree by member path, each path naming the node that a walk
// by first member of each name reaches (the first in document order). Built
// once and kept up to date as members are added, so that merging a file of
// n members takes n look-ups instead of n scans of a growing tree.
class TreeIndex {
public:
  explicit TreeIndex(pt::ptree& root) : root_(root) { add_subtree(root_, std::string()); }

  pt::ptree* find(const TreePath& path) {
    const auto it = nodes_.find(key_of(path, path.size()));
    return it == nodes_.end() ? nullptr : it->second;
  }

  // Adds `value` at `path`, creating the members on the way that don't exist yet.
  void put(const TreePath& path, const pt::ptree& value) {
    pt::ptree* node = &root_;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const std::string key = key_of(path, i + 1);
      const auto it = nodes_.find(key);
      if (i + 1 < path.size() && it != nodes_.end()) {
        node = it->second;
        continue;
      }
      pt::ptree& added = node->push_back(pt::ptree::value_type(path[i], i + 1 < path.size() ? pt::ptree() : value))->second;
      nodes_.emplace(key, &added);
      add_subtree(added, key);
      node = &added;
    }
  }

private:
  // A path as one text that no other path shares: each name with its length before it.
  static std::string key_of(const TreePath& path, std::size_t names) {
    std::string key;
    for (std::size_t i = 0; i < names; ++i) append_name(key, path[i]);
    return key;
  }
  static void append_name(std::string& key, const std::string& name) {
    key += std::to_string(name.size());
    key += ':';
    key += name;
  }

  // Indexes the named members below `node` (whose own key is `key`), first of each name only.
  void add_subtree(pt::ptree& node, const std::string& key) {
    for (auto& member : node) {
      if (member.first.empty()) continue;
      std::string child = key;
      append_name(child, member.first);
      if (nodes_.emplace(child, &member.second).second) add_subtree(member.second, child);
    }
  }

  pt::ptree& root_;
  std::unordered_map<std::string, pt::ptree*> nodes_;
};

// Copies into the indexed tree every value of `node` for which it has none, by member path.
void merge_tree(TreeIndex& target, const pt::ptree& node, TreePath& path) {
  for (const auto& member : node) {
    if (member.first.empty()) continue;  // array elements have no name to place them by
    path.push_back(member.first);
    const pt::ptree& value = member.second;
    if (!value.empty() && !value.front().first.empty()) {
      merge_tree(target, value, path);
    } else if (target.find(path) == nullptr) {
      target.put(path, value);
    }
    path.pop_back();
  }
}

bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

enum class Conversion { ok, not_a_number, out_of_range };

struct Converted {
  Conversion outcome = Conversion::not_a_number;
  long long value = 0;
};

// Any magnitude above this is out of range for every setting; parsing stops
// growing the number there so that a long run of digits can't overflow it.
constexpr unsigned long long saturated_magnitude = 1ULL << 62;

// A decimal integer with optional surrounding white space and an optional
// sign, in [min, max]. A sign where `allow_sign` is false makes the text no
// number at all, except that a negative value is reported as out of range.
Converted convert_integer(const std::string& text, bool allow_sign, long long min, long long max) {
  std::size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool signed_text = false;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    signed_text = true;
    negative = text[i] == '-';
    ++i;
  }
  unsigned long long magnitude = 0;
  const std::size_t first_digit = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (magnitude < saturated_magnitude) magnitude = magnitude * 10 + static_cast<unsigned long long>(text[i] - '0');
  }
  if (i == first_digit) return {};
  while (i < text.size() && is_c_space(text[i])) ++i;
  if (i != text.size()) return {};
  if (signed_text && !allow_sign) {
    return {negative && magnitude != 0 ? Conversion::out_of_range : Conversion::not_a_number, 0};
  }
  if (magnitude >= saturated_magnitude) return {Conversion::out_of_range, 0};
  const long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  if (value < min || value > max) return {Conversion::out_of_range, 0};
  return {Conversion::ok, value};
}

// Reads the settings out of the merged tree, noting every value that is present but unusable.
class SettingReader {
public:
  SettingReader(const pt::ptree& tree, std::vector<std::string>& problems) : tree_(tree), problems_(problems) {}

  // Each setting by the rules of its row; one that is missing or unusable keeps its default.
  void read(const Setting& setting, SettingValues& values) {
    visit_setting(values, setting, [&](auto& field) { read_value(setting, field); });
  }

private:
  void read_value(const Setting& setting, std::uint16_t& field) { read_whole_number(setting, field); }
  void read_value(const Setting& setting, std::int32_t& field) { read_whole_number(setting, field); }

  // An object or an array has no text of its own, so it reads as the empty string.
  void read_value(const Setting& setting, std::string& field) {
    if (const pt::ptree* node = find_member(tree_, setting.name)) field = node->data();
  }

  void read_value(const Setting& setting, std::vector<std::string>& field) {
    const pt::ptree* node = find_member(tree_, setting.name);
    if (node == nullptr) return;
    // A lone scalar would block nothing; say so rather than let the operator
    // believe an address is blocked. (An empty array has no text either.)
    if (node->empty() && !node->data().empty()) {
      problems_.push_back(std::string("Config: ") + setting.name + ": " + quoted_for_display(node->data()) +
                          " is not an array; using []");
      return;
    }
    for (const auto& child : *node) field.push_back(child.second.data());
  }

  // A whole number in the row's range; anything else keeps the default with a problem line.
  template <typename Field>
  void read_whole_number(const Setting& setting, Field& field) {
    long long value = field;
    if (read_integer(setting.name, setting.allow_sign, setting.min, setting.max, value)) {
      field = static_cast<Field>(value);
    }
  }

  bool read_integer(const char* name, bool allow_sign, long long min, long long max, long long& value) {
    const pt::ptree* node = find_member(tree_, name);
    if (node == nullptr) return false;
    const Converted converted =
        node->empty() ? convert_integer(node->data(), allow_sign, min, max) : Converted{};
    if (converted.outcome == Conversion::ok) {
      value = converted.value;
      return true;
    }
    const std::string shown = node->empty() ? quoted_for_display(node->data()) : std::string("an object or array");
    const char* what = converted.outcome == Conversion::out_of_range ? " is out of range; using "
                                                                      : " is not a whole number; using ";
    problems_.push_back(std::string("Config: ") + name + ": " + shown + what + std::to_string(value));
    return false;
  }

  const pt::ptree& tree_;
  std::vector<std::string>& problems_;
};

// How many unknown member names the note lists before it only counts the rest.
constexpr std::size_t max_listed_unknown_members = 8;
// How many patterns a setting line lists before it only counts the rest.
constexpr std::size_t max_listed_patterns = 16;

// One line naming the top-level members that no setting has, or nothing.
std::optional<std::string> unknown_members_note(const pt::ptree& tree) {
  std::vector<std::string> unknown;
  for (const auto& member : tree) {
    if (member.first.empty()) continue;
    bool known = false;
    for (const Setting& setting : settings_table) known = known || member.first == setting.name;
    if (!known) unknown.push_back(member.first);
  }
  if (unknown.empty()) return std::nullopt;
  std::string note = "Config: ignoring members that are no setting:";
  for (std::size_t i = 0; i < unknown.size() && i < max_listed_unknown_members; ++i) {
    note += (i == 0 ? " " : ", ") + quoted_for_display(unknown[i]);
  }
  if (unknown.size() > max_listed_unknown_members) {
    note += " and " + std::to_string(unknown.size() - max_listed_unknown_members) + " more";
  }
  return note;
}

std::string shown_value(std::uint16_t value) { return std::to_string(value); }
std::string shown_value(std::int32_t value) { return std::to_string(value); }
std::string shown_value(const std::string& value) { return quoted_for_display(value); }
std::string shown_value(const std::vector<std::string>& patterns) {
  std::string shown = "[";
  for (std::size_t i = 0; i < patterns.size() && i < max_listed_patterns; ++i) {
    if (i > 0) shown += ", ";
    shown += quoted_for_display(patterns[i]);
  }
  if (patterns.size() > max_listed_patterns) {
    shown += ", ... " + std::to_string(patterns.size() - max_listed_patterns) + " more";
  }
  shown += "]";
  return shown;
}

// A setting kept as a member of Config beside values_ would be read, shown
// and carried by nothing that walks settings_table: Config holds its
// settings' values and what reading them met, and nothing else.
static_assert(sizeof(Config) == sizeof(SettingValues) + 2 * sizeof(std::vector<std::string>),
              "a setting belongs in SettingValues, with its row in settings_table");

}  // namespace

Config::Config(const std::string& overrides) : Config(overrides, default_config_path) {}

Config::Config(const std::string& overrides, const std::string& file_path, Report report) {
  pt::ptree settings = parse_or_note(overrides, problems_);
  const pt::ptree file = read_file_or_note(file_path, problems_);
  // An array's elements have no names, so nothing in it can be a setting.
  if (!file.empty() && file.front().first.empty()) {
    problems_.push_back("Config: the file's top level is an array, not an object; none of it is used");
  }
  TreeIndex index(settings);
  TreePath path;
  merge_tree(index, file, path);

  SettingReader reader(settings, problems_);
  for (const Setting& setting : settings_table) reader.read(setting, values_);
  if (auto note = unknown_members_note(settings)) notes_.push_back(*note);

  if (report == Report::log) {
    for (const auto& problem : problems_) log_error(problem);
    for (const auto& note : notes_) log_info(note);
  }
}

Config Config::with_port(std::uint16_t port) const {
  Config copy = *this;
  copy.values_.port = port;
  return copy;
}

Config Config::with_host_settings(const Config& host) const {
  Config copy = *this;
  for (const Setting& setting : settings_table) {
    if (!setting.host_local) continue;
    std::visit([&](auto member) { copy.values_.*member = host.values_.*member; }, setting.member);
  }
  return copy;
}

Config Config::with_admin_endpoints(const std::string& admin_socket, const std::string& metrics_address) const {
  Config copy = *this;
  copy.values_.admin_socket = admin_socket;
  copy.values_.metrics_address = metrics_address;
  return copy;
}

bool Config::same_value(const Setting& setting, const Config& other) const {
  bool same = false;
  visit(setting, [&](const auto& value) {
    using Value = std::decay_t<decltype(value)>;
    same = value == other.values_.*std::get<Value SettingValues::*>(setting.member);
  });
  return same;
}

std::vector<SettingText> Config::settings_text() const {
  std::vector<SettingText> texts;
  texts.reserve(settings_table.size());
  for (const Setting& setting : settings_table) {
    visit(setting, [&](const auto& value) { texts.push_back({setting.name, shown_value(value)}); });
  }
  return texts;
}

}  // namespace base
