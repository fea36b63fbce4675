// Every quoted include of every source file stays on its own floor or goes
// down. The build links all layers into one archive, so nothing else would
// catch an include that runs up a layer.
//
// Layers, bottom to top: platform, runtime, network, identity, synchronizer,
// bridge; standins, tests, bench and fuzz sit above them. include/ holds the
// exported interface: it includes nothing of ours, the bridge implements it,
// the synchronizer layer speaks its types and the host stand-in includes it,
// so it is allowed from the synchronizer layer up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Folders = std::set<std::string>;

const Folders kLibrary = {"platform", "runtime", "network", "identity", "synchronizer", "bridge", "include"};

Folders With(Folders base, const Folders& more) {
  base.insert(more.begin(), more.end());
  return base;
}

// Which other folders the files of each folder may include.
const std::map<std::string, Folders>& AllowedEdges() {
  static const std::map<std::string, Folders> edges = {
      {"include", {}},
      {"platform", {}},
      {"runtime", {"platform"}},
      {"network", {"platform", "runtime"}},
      {"identity", {"platform", "runtime", "network"}},
      {"synchronizer", {"platform", "runtime", "network", "identity", "include"}},
      {"bridge", {"platform", "runtime", "network", "identity", "synchronizer", "include"}},
      {"standins", kLibrary},
      {"tests", With(kLibrary, {"standins"})},
      {"bench", With(kLibrary, {"standins", "tests"})},
      {"fuzz", With(kLibrary, {"standins", "tests"})},
  };
  return edges;
}

// Inside platform/: the modules below every other one, and what each may
// include besides itself. text converts and compares; system builds on it.
const std::map<std::string, Folders>& AllowedPlatformEdges() {
  static const std::map<std::string, Folders> edges = {
      {"platform/text", {}},
      {"platform/system", {"platform/text"}},
  };
  return edges;
}

struct Include {
  fs::path file;  // relative to the source folder
  int line;
  std::string target;
};

std::vector<Include> ReadIncludes(const fs::path& root) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<Include> out;
  for (const auto& [folder, allowed] : AllowedEdges()) {
    const fs::path dir = root / folder;
    if (!fs::is_directory(dir)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".cc" && ext != ".c")) continue;
      std::ifstream in(entry.path());
      std::string text;
      int number = 0;
      while (std::getline(in, text)) {
        ++number;
        std::smatch m;
        if (std::regex_search(text, m, kInclude)) out.push_back({fs::relative(entry.path(), root), number, m[1]});
      }
    }
  }
  return out;
}

// The first `depth` components of a path, joined with "/".
std::string Head(const fs::path& path, int depth) {
  std::string out;
  for (const fs::path& part : path) {
    if (depth-- == 0) break;
    if (!out.empty()) out += "/";
    out += part.string();
  }
  return out;
}

std::string Where(const Include& inc) {
  return inc.file.string() + ":" + std::to_string(inc.line) + " includes \"" + inc.target + "\"";
}

TEST(Layering, NoIncludeRunsUpALayer) {
  const std::vector<Include> includes = ReadIncludes(NIMBREL_SOURCE_DIR);
  ASSERT_GT(includes.size(), 1000u) << "the sources were not found below " << NIMBREL_SOURCE_DIR;
  const auto& edges = AllowedEdges();
  const auto& platform_edges = AllowedPlatformEdges();
  for (const Include& inc : includes) {
    const std::string from = Head(inc.file, 1), to = Head(inc.target, 1);
    // Every include names its file from the source folder: a root the table
    // does not know is an error too, so a new folder needs its row.
    if (edges.count(to) == 0) {
      ADD_FAILURE() << Where(inc) << ": no layer is named \"" << to << "\"";
      continue;
    }
    if (from != to && edges.at(from).count(to) == 0) ADD_FAILURE() << Where(inc) << ": " << to << " is above " << from;
    if (from == "platform" && to == "platform") {
      const std::string module = Head(inc.file, 2), target = Head(inc.target, 2);
      auto it = platform_edges.find(module);
      if (module != target && it != platform_edges.end() && it->second.count(target) == 0)
        ADD_FAILURE() << Where(inc) << ": " << module << " sits below " << target;
    }
  }
}

}  // namespace
