// Every link in the README and in docs/ leads somewhere: a relative link
// names a file or folder of the tree, and a "#anchor" names a heading of the
// Markdown file it points into, as GitHub makes anchors of headings. A
// document moved or a heading renamed fails here instead of on a reader.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/net.hpp"

namespace {

namespace fs = boost::filesystem;

const fs::path source_dir = OMBRELIN_SOURCE_DIR;

std::string read_file(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A line's text without its code spans, which hold no links.
std::string without_code_spans(const std::string& line) {
  static const std::regex code_span("(`+)[^`]*?\\1");
  return std::regex_replace(line, code_span, "");
}

// The lines of a Markdown text outside fenced code blocks, numbered from 1.
std::vector<std::pair<int, std::string>> prose_lines(const std::string& text) {
  static const std::regex fence(R"(^\s{0,3}(```|~~~))");
  std::vector<std::pair<int, std::string>> lines;
  std::istringstream in(text);
  bool in_fence = false;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (std::regex_search(line, fence)) {
      in_fence = !in_fence;
      continue;
    }
    if (!in_fence) lines.emplace_back(number, line);
  }
  return lines;
}

// The anchor GitHub gives a heading: its text without markup, in lower
// case, with every character but letters, digits, '-', '_' and spaces left
// out and the spaces made '-'. Bytes of characters beyond ASCII are kept.
std::string heading_anchor(const std::string& heading) {
  static const std::regex link(R"(!?\[([^\]]*)\]\([^)]*\))");
  const std::string text = std::regex_replace(heading, link, "$1");
  std::string anchor;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || std::isalnum(byte) || c == '-' || c == '_') {
      anchor += static_cast<char>(std::tolower(byte));
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

// Every anchor of a Markdown text's headings; a heading met again gets
// "-1", "-2", ... as on GitHub.
std::set<std::string> anchors_of(const std::string& text) {
  static const std::regex heading(R"(^\s{0,3}#{1,6}\s+(.*?)\s*#*\s*$)");
  std::set<std::string> anchors;
  std::map<std::string, int> seen;
  for (const auto& [number, line] : prose_lines(text)) {
    std::smatch match;
    if (!std::regex_match(line, match, heading)) continue;
    const std::string base = heading_anchor(match[1]);
    const int times = seen[base]++;
    anchors.insert(times == 0 ? base : base + "-" + std::to_string(times));
  }
  return anchors;
}

struct Link {
  int line = 0;
  std::string target;
};

// The targets of a Markdown text's inline links and images and of its
// reference definitions.
std::vector<Link> links_of(const std::string& text) {
  static const std::regex inline_link(R"(!?\[[^\]]*\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\))");
  static const std::regex reference(R"(^\s{0,3}\[[^\]]+\]:\s*<?([^\s>]+)>?)");
  std::vector<Link> links;
  for (const auto& [number, line] : prose_lines(text)) {
    const std::string prose = without_code_spans(line);
    for (std::sregex_iterator it(prose.begin(), prose.end(), inline_link), end; it != end; ++it) {
      links.push_back({number, (*it)[1]});
    }
    std::smatch match;
    if (std::regex_search(prose, match, reference)) links.push_back({number, match[1]});
  }
  return links;
}

bool is_external(const std::string& target) {
  static const std::regex scheme("^[A-Za-z][A-Za-z0-9+.-]*:");
  return std::regex_search(target, scheme);
}

// One line per link of `file` that leads nowhere: "FILE:LINE: TARGET: why".
std::vector<std::string> broken_links(const fs::path& file, const fs::path& root) {
  std::vector<std::string> broken;
  const std::string name = fs::relative(file, root).generic_string();
  for (const Link& link : links_of(read_file(file))) {
    if (link.target.empty() || is_external(link.target)) continue;
    const auto hash = link.target.find('#');
    const std::string path = link.target.substr(0, hash);
    const fs::path target = path.empty() ? file : file.parent_path() / path;
    const std::string where = name + ":" + std::to_string(link.line) + ": " + link.target + ": ";
    if (!path.empty() && path[0] == '/') {
      broken.push_back(where + "an absolute path, which no copy of the tree has");
    } else if (!fs::exists(target)) {
      broken.push_back(where + "no such file");
    } else if (hash != std::string::npos) {
      const std::string anchor = link.target.substr(hash + 1);
      if (target.extension() != ".md" || !fs::is_regular_file(target)) {
        broken.push_back(where + "an anchor into a file that is no Markdown document");
      } else if (anchors_of(read_file(target)).count(anchor) == 0) {
        broken.push_back(where + "no heading makes the anchor #" + anchor);
      }
    }
  }
  return broken;
}

// The README and every Markdown file under docs/ of `root`.
std::vector<fs::path> documents(const fs::path& root) {
  std::vector<fs::path> files;
  if (fs::is_regular_file(root / "README.md")) files.push_back(root / "README.md");
  if (fs::is_directory(root / "docs")) {
    for (fs::recursive_directory_iterator it(root / "docs"), end; it != end; ++it) {
      if (fs::is_regular_file(it->path()) && it->path().extension() == ".md") files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> broken_links_under(const fs::path& root) {
  std::vector<std::string> broken;
  for (const auto& file : documents(root)) {
    const auto found = broken_links(file, root);
    broken.insert(broken.end(), found.begin(), found.end());
  }
  return broken;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(DocumentLinks, EveryLinkOfTheReadmeAndTheDocsResolves) {
  const auto files = documents(source_dir);
  ASSERT_NE(std::find(files.begin(), files.end(), source_dir / "README.md"), files.end())
      << "no README.md under " << source_dir;
  ASSERT_GT(files.size(), 5u) << "the documents were not found under " << source_dir / "docs";
  std::size_t links = 0;
  for (const auto& file : files) links += links_of(read_file(file)).size();
  EXPECT_GT(links, 20u) << "the links were not read";
  const auto broken = broken_links_under(source_dir);
  EXPECT_TRUE(broken.empty()) << joined(broken);
}

TEST(DocumentLinks, HeadingsMakeGitHubAnchors) {
  struct Case {
    const char* heading;
    const char* anchor;
  };
  const Case cases[] = {
      {"Command line", "command-line"},
      {"Configuration: `config.json`", "configuration-configjson"},
      {"Reload (SIGHUP)", "reload-sighup"},
      {"Benchmark suite: `bench/run.sh` and `ombrelin-bench`", "benchmark-suite-benchrunsh-and-ombrelin-bench"},
      {"`receive_limit_1` and the rest", "receive_limit_1-and-the-rest"},
      {"A [linked](other.md) word", "a-linked-word"},
      {"Crowds: the players first", "crowds-the-players-first"},
      {"Mémoire par session", "mémoire-par-session"},
  };
  for (const auto& c : cases) EXPECT_EQ(heading_anchor(c.heading), c.anchor) << c.heading;
}

// The checker itself, on a small tree of its own: each case writes
// README.md and docs/guide.md and names the links it must find broken.
TEST(DocumentLinks, BrokenLinksAreFound) {
  struct Case {
    const char* name;
    const char* readme;
    std::vector<std::string> broken;
  };
  const std::string guide =
      "# Guide\n\n## Running a room\n\ntext\n\n## Running a room\n\n```sh\n# not a heading\n```\n";
  const Case cases[] = {
      {"links that resolve",
       "# Top\n\n[guide](docs/guide.md), [room](docs/guide.md#running-a-room), "
       "[again](docs/guide.md#running-a-room-1), [top](#top), [folder](docs), [web](https://example.org/x#y)\n",
       {}},
      {"a file that is not there", "[gone](docs/gone.md)\n", {"README.md:1: docs/gone.md: no such file"}},
      {"an anchor no heading makes", "[x](docs/guide.md#running)\n",
       {"README.md:1: docs/guide.md#running: no heading makes the anchor #running"}},
      {"a heading met a third time is not there", "[x](docs/guide.md#running-a-room-2)\n",
       {"README.md:1: docs/guide.md#running-a-room-2: no heading makes the anchor #running-a-room-2"}},
      {"a comment in a code block is no heading", "[x](docs/guide.md#not-a-heading)\n",
       {"README.md:1: docs/guide.md#not-a-heading: no heading makes the anchor #not-a-heading"}},
      {"an anchor of the same file", "# Top\n\ntext\n\n[x](#bottom)\n",
       {"README.md:5: #bottom: no heading makes the anchor #bottom"}},
      {"an absolute path", "[x](/docs/guide.md)\n",
       {"README.md:1: /docs/guide.md: an absolute path, which no copy of the tree has"}},
      {"an anchor into a folder", "[x](docs#guide)\n",
       {"README.md:1: docs#guide: an anchor into a file that is no Markdown document"}},
      {"an image", "![plan](docs/plan.png)\n", {"README.md:1: docs/plan.png: no such file"}},
      {"a reference definition", "[guide][g]\n\n[g]: docs/guides.md\n", {"README.md:3: docs/guides.md: no such file"}},
      {"links in code are no links", "`[x](gone.md)`\n\n```\n[y](gone.md)\n```\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir root;
    fs::create_directories(fs::path(root.path()) / "docs");
    std::ofstream(root.path() + "/README.md") << c.readme;
    std::ofstream(root.path() + "/docs/guide.md") << guide;
    EXPECT_EQ(broken_links_under(root.path()), c.broken);
  }
  // A document under docs/ is checked as well, its links taken from its own folder.
  test_support::TempDir root;
  fs::create_directories(fs::path(root.path()) / "docs" / "design");
  std::ofstream(root.path() + "/README.md") << "# Top\n";
  std::ofstream(root.path() + "/docs/design/note.md") << "[up](../../README.md#top) [down](../guide.md)\n";
  EXPECT_EQ(broken_links_under(root.path()),
            (std::vector<std::string>{"docs/design/note.md:1: ../guide.md: no such file"}));
}

}  // namespace
