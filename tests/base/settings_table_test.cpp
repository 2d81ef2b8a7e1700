// The settings reference that --help-config prints, the man page's SETTINGS
// section and docs/operating.md's table all come from the settings table.
#include "base/settings_table.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/config.hpp"

namespace {

using base::Setting;
using base::settings_table;

// The table of docs/operating.md that starts at its heading line, through its last row.
std::string documented_settings_table() {
  std::ifstream file(std::string(OMBRELIN_SOURCE_DIR) + "/docs/operating.md");
  std::string table;
  bool inside = false;
  for (std::string line; std::getline(file, line);) {
    if (line == "| Key | Type | Default | Meaning |") inside = true;
    if (!inside) continue;
    if (line.empty() || line[0] != '|') break;
    table += line + '\n';
  }
  return table;
}

TEST(SettingsReference, TheDocumentsTableIsTheSettingsTable) {
  const std::string printed = base::settings_reference_markdown();
  EXPECT_EQ(documented_settings_table(), printed)
      << "docs/operating.md's table of settings must be what the settings table prints; in its place put:\n"
      << printed;
}

TEST(SettingsReference, DefaultsAreWhatTheServerUses) {
  const base::Config defaults("{}", "", base::Config::Report::keep);
  const auto shown = defaults.settings_text();
  ASSERT_EQ(shown.size(), settings_table.size());
  for (std::size_t i = 0; i < settings_table.size(); ++i) {
    EXPECT_EQ(shown[i].value, base::setting_default_text(settings_table[i])) << settings_table[i].name;
  }
}

TEST(SettingsReference, PrintsEverySettingAsPlainTextInShortLines) {
  const std::string text = base::settings_reference_text();
  for (const Setting& setting : settings_table) {
    const std::string entry = std::string("\n\n") + setting.name + "\n    ";
    EXPECT_NE(text.find(entry), std::string::npos) << setting.name;
  }
  // Markdown shown as what it says: the admin console's link as its text.
  EXPECT_NE(text.find("off (see Admin console); needs"), std::string::npos);
  EXPECT_NE(text.find("integer 1\u201365535; default 39390\n"), std::string::npos);
  EXPECT_NE(text.find("string, a path; default \"admin.sock\"\n"), std::string::npos);
  EXPECT_NE(text.find("string, HOST:PORT; default \"\"\n"), std::string::npos);
  EXPECT_NE(text.find("array of strings; default []\n"), std::string::npos);
  EXPECT_EQ(text.find('`'), std::string::npos);
  EXPECT_EQ(text.find("]("), std::string::npos);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::size_t columns = 0;
    for (const char c : line) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_LE(columns, 79u) << line;
    EXPECT_TRUE(line.empty() || line.back() != ' ') << line;
  }
}

}  // namespace
