#include "tools/admin_text.hpp"

#include <cstdio>
#include <exception>
#include <iterator>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "base/json_reader.hpp"
#include "tools/chat_lines.hpp"

namespace tools {

namespace {

namespace pt = boost::property_tree;

std::string value_of(const pt::ptree& tree, const char* name) { return printable(tree.get<std::string>(name, "")); }

double number_of(const pt::ptree& tree, const char* name) {
  try {
    return std::stod(tree.get<std::string>(name, "0"));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::string table_text(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      if (row[i].size() > widths[i]) widths[i] = row[i].size();
    }
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

namespace {

std::string players_text(const pt::ptree& answer) {
  std::vector<std::vector<std::string>> rows = {
      {"ID", "NAME", "ADDRESS", "UDP", "STATE", "ENCRYPTED", "CONNECTED", "IN", "OUT", "QUEUED"}};
  const auto players = answer.get_child_optional("players");
  if (players) {
    for (const auto& entry : *players) {
      const pt::ptree& p = entry.second;
      rows.push_back({value_of(p, "id"), value_of(p, "name"), value_of(p, "address"), value_of(p, "udp_port"),
                      value_of(p, "state"), value_of(p, "encrypted") == "true" ? "yes" : "no",
                      duration_text(number_of(p, "connected_seconds")), byte_count_text(number_of(p, "received_bytes")),
                      byte_count_text(number_of(p, "sent_bytes")), byte_count_text(number_of(p, "queued_bytes"))});
    }
  }
  if (rows.size() == 1) return "no players\n";
  return table_text(rows);
}

std::string status_text(const pt::ptree& answer) {
  return "name: " + value_of(answer, "name") + "\n" + "version: " + value_of(answer, "version") + "\n" +
         "players: " + value_of(answer, "connections") + " of " + value_of(answer, "capacity") + "\n" +
         "stage: " + value_of(answer, "stage") + "\n" + "uptime: " + duration_text(number_of(answer, "uptime_seconds")) +
         "\n" + "accounts: " + value_of(answer, "accounts") + "\n" + "bans: " + value_of(answer, "bans") + "\n";
}

// "5 (10.0.0.1), 0 (10.0.0.2)" for the sessions a kick or a ban closed.
std::string sessions_text(const pt::ptree& answer, const char* name) {
  std::string out;
  if (const auto sessions = answer.get_child_optional(name)) {
    for (const auto& entry : *sessions) {
      if (!out.empty()) out += ", ";
      out += "user " + value_of(entry.second, "id") + " (" + value_of(entry.second, "address") + ")";
    }
  }
  return out;
}

std::string ok_text(const std::string& command, const pt::ptree& answer) {
  if (command == "players") return players_text(answer);
  if (command == "status") return status_text(answer);
  if (command == "kick") return "kicked " + sessions_text(answer, "kicked") + "\n";
  if (command == "ban") {
    const std::string closed = sessions_text(answer, "closed");
    return "banned " + value_of(answer, "pattern") + (closed.empty() ? "; no session matched" : "; closed " + closed) +
           "\n";
  }
  if (command == "unban") return "unbanned " + value_of(answer, "pattern") + "\n";
  if (command == "bans") {
    std::string out;
    if (const auto bans = answer.get_child_optional("bans")) {
      for (const auto& entry : *bans) out += printable(entry.second.data()) + "\n";
    }
    return out.empty() ? "no bans\n" : out;
  }
  if (command == "move") return "moving to " + value_of(answer, "moving_to") + "\n";
  if (command == "help") return value_of(answer, "commands") + "\n";
  return "ok\n";
}

}  // namespace

std::string duration_text(double seconds) {
  const auto whole = static_cast<long long>(seconds < 0 ? 0 : seconds);
  const long long days = whole / 86400;
  const long long hours = whole / 3600 % 24;
  const long long minutes = whole / 60 % 60;
  const long long rest = whole % 60;
  char buffer[64];
  if (days > 0) {
    std::snprintf(buffer, sizeof buffer, "%lldd %02lldh %02lldm", days, hours, minutes);
  } else if (hours > 0) {
    std::snprintf(buffer, sizeof buffer, "%lldh %02lldm %02llds", hours, minutes, rest);
  } else if (minutes > 0) {
    std::snprintf(buffer, sizeof buffer, "%lldm %02llds", minutes, rest);
  } else {
    std::snprintf(buffer, sizeof buffer, "%llds", rest);
  }
  return buffer;
}

std::string byte_count_text(double bytes) {
  const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  char buffer[32];
  if (bytes < 1024) {
    std::snprintf(buffer, sizeof buffer, "%.0f B", bytes < 0 ? 0 : bytes);
    return buffer;
  }
  std::size_t unit = 0;
  double value = bytes / 1024;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  std::snprintf(buffer, sizeof buffer, "%.1f %s", value, units[unit]);
  return buffer;
}

AdminText admin_answer_text(const std::string& command, const std::string& answer) {
  pt::ptree tree;
  try {
    tree = base::parse_json_text(answer);
  } catch (const std::exception&) {
    return {false, "the console's answer is not JSON: " + printable(answer)};
  }
  const std::string ok = tree.get<std::string>("ok", "");
  if (ok != "true") {
    const std::string error = value_of(tree, "error");
    return {false, error.empty() ? "the console's answer says neither ok nor why: " + printable(answer) : error};
  }
  return {true, ok_text(command, tree)};
}

}  // namespace tools
