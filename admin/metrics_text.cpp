#include "admin/metrics_text.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace admin {

namespace {

// Backslash, double quote and line feed are the three a label value escapes.
std::string escaped_label_value(const std::string& value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// HELP texts escape backslash and line feed only.
std::string escaped_help(const std::string& help) {
  std::string escaped;
  for (const char c : help) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string metric_value_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest of 15 to 17 digits that reads back as the same double.
  char buffer[32];
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

void MetricsText::family(const std::string& name, const std::string& type, const std::string& help) {
  name_ = name;
  text_ += "# HELP " + name + " " + escaped_help(help) + "\n";
  text_ += "# TYPE " + name + " " + type + "\n";
}

void MetricsText::sample(double value, const MetricLabels& labels, const std::string& suffix) {
  sample_text(metric_value_text(value), labels, suffix);
}

void MetricsText::sample(std::uint64_t value, const MetricLabels& labels, const std::string& suffix) {
  sample_text(std::to_string(value), labels, suffix);
}

void MetricsText::sample_text(const std::string& value, const MetricLabels& labels, const std::string& suffix) {
  text_ += name_ + suffix;
  if (!labels.empty()) {
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text_ += ',';
      text_ += labels[i].first + "=\"" + escaped_label_value(labels[i].second) + '"';
    }
    text_ += '}';
  }
  text_ += ' ' + value + '\n';
}

}  // namespace admin
