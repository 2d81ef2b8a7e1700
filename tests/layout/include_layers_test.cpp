// The folders are layers: each may include its own headers and those of the
// layers below it, never one above or beside it, no header reaches itself
// again through its includes, and no class's pair of files (its .hpp and
// .cpp) needs itself through another's. These tests read the sources'
// #include lines.

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace {

namespace fs = boost::filesystem;

const fs::path source_dir = OMBRELIN_SOURCE_DIR;

// What each folder may include besides itself. The client library is compiled
// into the SDK with the codecs only, so it stays below the game and the process.
const std::map<std::string, std::set<std::string>> allowed_below = {
    {"protocol", {}},
    {"base", {}},
    {"move", {"protocol", "base", "crypto"}},
    {"crypto", {"protocol", "base"}},
    {"network", {"protocol", "base", "crypto"}},
    {"game", {"protocol", "base", "crypto", "network"}},
    {"client", {"protocol", "crypto", "network"}},
    {"admin", {"protocol", "base", "crypto", "network", "game"}},
    {"upgrade", {"protocol", "base", "crypto", "network", "game"}},
    {"app", {"protocol", "base", "crypto", "network", "game", "admin", "upgrade", "move"}},
    {"tools", {"protocol", "base", "crypto", "network", "client"}},
};

// Project headers named by a source's #include "folder/name" lines (and the
// SDK's sibling form "../folder/name"), as paths from the source root.
std::vector<std::string> project_includes(const fs::path& file) {
  static const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<std::string> names;
  std::ifstream in(file.string());
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, include_line)) continue;
    std::string name = match[1];
    if (name.rfind("../", 0) == 0) {
      name = name.substr(3);
    } else if (name.find('/') == std::string::npos) {
      name = fs::relative(file.parent_path(), source_dir).string() + "/" + name;
    }
    names.push_back(name);
  }
  return names;
}

std::map<std::string, std::vector<std::string>> include_graph() {
  std::map<std::string, std::vector<std::string>> graph;
  for (const auto& [folder, below] : allowed_below) {
    const fs::path dir = source_dir / folder;
    if (!fs::is_directory(dir)) continue;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
      const auto extension = it->path().extension().string();
      if (extension != ".cpp" && extension != ".hpp") continue;
      graph[folder + "/" + it->path().filename().string()] = project_includes(it->path());
    }
  }
  return graph;
}

std::string folder_of(const std::string& path) { return path.substr(0, path.find('/')); }

TEST(IncludeLayers, EveryFolderIncludesOnlyItselfAndTheLayersBelow) {
  const auto graph = include_graph();
  ASSERT_GT(graph.size(), 50u) << "the sources were not found under " << source_dir;
  std::vector<std::string> upward;
  for (const auto& [file, includes] : graph) {
    const auto& below = allowed_below.at(folder_of(file));
    for (const auto& name : includes) {
      const auto target = folder_of(name);
      if (target != folder_of(file) && below.count(target) == 0) upward.push_back(file + " -> " + name);
    }
  }
  EXPECT_EQ(upward, std::vector<std::string>{});
}

// Every circle of `graph` (each node's list of the nodes it needs), as
// "a -> b -> a", found by one walk in depth.
template <typename Graph>
std::vector<std::string> circles_in(const Graph& graph) {
  enum class Mark { unseen, open, done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::vector<std::string> circles;
  std::function<void(const std::string&)> visit = [&](const std::string& node) {
    marks[node] = Mark::open;
    path.push_back(node);
    const auto found = graph.find(node);
    if (found != graph.end()) {
      for (const auto& next : found->second) {
        if (marks[next] == Mark::open) {
          const auto start = std::find(path.begin(), path.end(), next);
          std::string circle;
          for (auto it = start; it != path.end(); ++it) circle += *it + " -> ";
          circles.push_back(circle + next);
        } else if (marks[next] == Mark::unseen) {
          visit(next);
        }
      }
    }
    path.pop_back();
    marks[node] = Mark::done;
  };
  for (const auto& entry : graph) {
    if (marks[entry.first] == Mark::unseen) visit(entry.first);
  }
  return circles;
}

TEST(IncludeLayers, NoHeaderIncludesItselfThroughOthers) {
  EXPECT_EQ(circles_in(include_graph()), std::vector<std::string>{});
}

// A class's header and source (and the private header of its
// implementation, NAME_impl.hpp) are one unit: `network/session` stands for
// them all. A unit that includes another which includes it back, through
// any of its files, is a circle too, though no header includes itself: the
// two can only be understood, built and tested together.
TEST(IncludeLayers, NoClassNeedsItselfThroughTheFilesOfAnother) {
  std::map<std::string, std::set<std::string>> units;
  const auto unit_of = [](const std::string& path) {
    std::string unit = path.substr(0, path.rfind('.'));
    const std::string impl = "_impl";
    if (unit.size() > impl.size() && unit.compare(unit.size() - impl.size(), impl.size(), impl) == 0)
      unit.resize(unit.size() - impl.size());
    return unit;
  };
  for (const auto& [file, includes] : include_graph()) {
    auto& needs = units[unit_of(file)];
    for (const auto& name : includes) {
      if (unit_of(name) != unit_of(file)) needs.insert(unit_of(name));
    }
  }
  EXPECT_EQ(circles_in(units), std::vector<std::string>{});
}

}  // namespace
