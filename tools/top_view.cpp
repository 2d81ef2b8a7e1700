/*
 * Turns a pair of console answers into one text frame: a status line, a table of players and the
 * total traffic. Rates come from comparing each player's byte counters with those kept from the
 * previous successful frame. That makes frame stateful: it should be called in time order, and its
 * last step stores the new sample for the next call.
 */
#include "tools/top_view.hpp"

#include <exception>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "base/json_reader.hpp"
#include "tools/admin_text.hpp"
#include "tools/chat_lines.hpp"

namespace tools {

namespace {

namespace pt = boost::property_tree;

std::optional<pt::ptree> ok_answer(const std::string& text) {
  try {
    pt::ptree tree = base::parse_json_text(text);
    // The tree holds scalars as text, so a JSON true is compared as the string "true".
    if (tree.get<std::string>("ok", "") != "true") return std::nullopt;
    return tree;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint64_t count_of(const pt::ptree& tree, const char* name) {
  try {
    // A missing field reads as "0"; text that isn't a number, or is too large, throws and gives 0
    // as well.
    return std::stoull(tree.get<std::string>(name, "0"));
  } catch (const std::exception&) {
    return 0;
  }
}

std::string text_of(const pt::ptree& tree, const char* name) { return printable(tree.get<std::string>(name, "")); }

}  // namespace

std::optional<std::string> TopView::frame(const std::string& status_answer, const std::string& players_answer,
                                          double now_seconds) {
  const auto status = ok_answer(status_answer);
  const auto players = ok_answer(players_answer);
  // Returning before any state changes keeps the previous sample, so the next good frame measures
  // its rates over the whole gap.
  if (!status || !players) return std::nullopt;
  double uptime = 0;
  try {
    uptime = std::stod(status->get<std::string>("uptime_seconds", "0"));
  } catch (const std::exception&) {
  }
  std::string out = text_of(*status, "name") + "  " + text_of(*status, "version") + "  players " +
                    text_of(*status, "connections") + " of " + text_of(*status, "capacity") + "  accounts " +
                    text_of(*status, "accounts") + "  bans " + text_of(*status, "bans") + "  up " +
                    duration_text(uptime) + "\n\n";

  // Stays 0 on the first frame, which the elapsed > 0 test below uses to avoid dividing by zero.
  const double elapsed = previous_seconds_ ? now_seconds - *previous_seconds_ : 0;
  std::map<std::string, Sample> current;
  std::vector<std::vector<std::string>> rows = {
      {"ID", "NAME", "ADDRESS", "STATE", "CONNECTED", "IN/s", "OUT/s", "QUEUED", "IN", "OUT"}};
  double total_in = 0;
  double total_out = 0;
  if (const auto list = players->get_child_optional("players")) {
    for (const auto& entry : *list) {
      const pt::ptree& p = entry.second;
      const std::string key = text_of(p, "id") + "@" + text_of(p, "address");
      const Sample sample{count_of(p, "received_bytes"), count_of(p, "sent_bytes")};
      std::string in_rate = "-";
      std::string out_rate = "-";
      const auto before = previous_.find(key);
      // The counters are unsigned, so a smaller new value, as when a count starts again, would
      // wrap to a huge rate. Both must have held or grown, otherwise both columns show "-". Going
      // from 3000 to 5000 bytes in 2 seconds gives 1000 per second.
      if (before != previous_.end() && elapsed > 0 && sample.received_bytes >= before->second.received_bytes &&
          sample.sent_bytes >= before->second.sent_bytes) {
        const double in = static_cast<double>(sample.received_bytes - before->second.received_bytes) / elapsed;
        const double sent = static_cast<double>(sample.sent_bytes - before->second.sent_bytes) / elapsed;
        total_in += in;
        total_out += sent;
        in_rate = byte_count_text(in);
        out_rate = byte_count_text(sent);
      }
      // Stored even when no rate could be shown, as the baseline for the next frame. Only players
      // in this answer get in, so those who left are forgotten.
      current[key] = sample;
      double connected = 0;
      try {
        connected = std::stod(p.get<std::string>("connected_seconds", "0"));
      } catch (const std::exception&) {
      }
      rows.push_back({text_of(p, "id"), text_of(p, "name"), text_of(p, "address"), text_of(p, "state"),
                      duration_text(connected), in_rate, out_rate,
                      byte_count_text(static_cast<double>(count_of(p, "queued_bytes"))),
                      byte_count_text(static_cast<double>(sample.received_bytes)),
                      byte_count_text(static_cast<double>(sample.sent_bytes))});
    }
  }
  // The header is always the first row, so a size of 1 means no players.
  out += rows.size() == 1 ? std::string("no players\n") : table_text(rows);
  // The totals add up only the players that had a rate in this frame.
  if (previous_seconds_) {
    out += "\nin " + byte_count_text(total_in) + "/s  out " + byte_count_text(total_out) + "/s\n";
  }
  previous_ = std::move(current);
  previous_seconds_ = now_seconds;
  return out;
}

}  // namespace tools
