// The layer table of src/README.md, held against the code: every include under src/ and every
// layer's DEPS in CMakeLists.txt. All of src/ shares one include directory, so nothing else
// stops a file from including a header of a layer above its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = MURVALE_SOURCE_DIR;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
  return out;
}

// Each layer (a folder of src/, or a folder inside one: "database/pg") and the layers its files
// may include besides its own: the rows of the table whose second column is a folder ("`api/`"),
// the third naming layers in backticks. The entry point's row names a file and is not read:
// main.cpp may include anything.
std::map<std::string, std::set<std::string>> layerTable() {
  std::map<std::string, std::set<std::string>> table;
  std::istringstream readme(readFile(kRoot / "src" / "README.md"));
  const std::regex row(R"(^\|[^|]*\|\s*`([a-z_/]+)/`\s*\|([^|]*)\|\s*$)");
  const std::regex name("`([a-z_/]+)`");
  std::string line;
  while (std::getline(readme, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    std::set<std::string>& allowed = table[m[1]];
    const std::string names = m[2];
    for (std::sregex_iterator it(names.begin(), names.end(), name), end; it != end; ++it) {
      allowed.insert((*it)[1]);
    }
  }
  return table;
}

// The innermost layer a path under src/ lies in ("database/pg/pool.h" is in database/pg, not in
// database), or "" for one in no layer.
std::string layerOf(const std::map<std::string, std::set<std::string>>& table,
                    const fs::path& relative) {
  std::string layer, prefix;
  for (auto it = relative.begin(); std::next(it) != relative.end(); ++it) {
    prefix += (prefix.empty() ? "" : "/") + it->string();
    if (table.contains(prefix)) layer = prefix;
  }
  return layer;
}

TEST(Layers, TheTableHasARowForEveryFolderOfSrcAndNamesNoOther) {
  const auto table = layerTable();
  std::set<std::string> folders, rows;
  for (const auto& entry : fs::directory_iterator(kRoot / "src")) {
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  }
  for (const auto& [layer, allowed] : table) {
    rows.insert(layer);
    // A layer inside another must be a folder too; the outer one counts as the folder of src/.
    if (layer.contains('/') && fs::is_directory(kRoot / "src" / layer)) folders.insert(layer);
    for (const std::string& below : allowed) {
      EXPECT_TRUE(table.contains(below)) << layer << " may include " << below << ", not a row";
      EXPECT_NE(below, layer) << layer << " names itself";
    }
  }
  EXPECT_EQ(joined(rows), joined(folders));
}

TEST(Layers, NoFileIncludesAHeaderOfALayerItMayNotInclude) {
  const auto table = layerTable();
  ASSERT_FALSE(table.empty());
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::string wrong;
  for (const auto& entry : fs::recursive_directory_iterator(kRoot / "src")) {
    const fs::path path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".h" && path.extension() != ".cpp")) {
      continue;
    }
    const fs::path relative = path.lexically_relative(kRoot / "src");
    if (std::distance(relative.begin(), relative.end()) == 1) continue;  // the entry point
    const std::string layer = layerOf(table, relative);
    const auto row = table.find(layer);
    if (row == table.end()) continue;  // reported by the test of the table itself
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string target = layerOf(table, fs::path(m[1].str()));
      if (target.empty()) {
        wrong += relative.string() + ": " + line + " (not under a layer)\n";
      } else if (target != layer && !row->second.contains(target)) {
        wrong +=
            relative.string() + ": " + line + " (" + layer + " may not include " + target + ")\n";
      }
    }
  }
  EXPECT_EQ(wrong, "");
}

// A layer that links a library above it could use it without including its headers: through
// a declaration of its own, or a template instantiated there.
TEST(Layers, EachLayerLinksExactlyTheLayersItMayInclude) {
  const auto table = layerTable();
  const std::string cmake = readFile(kRoot / "CMakeLists.txt");
  const std::regex call(R"(murvale_layer\(([\w/]+)([^)]*)\))");
  const std::regex dep(R"(\bmurvale_(\w+))");
  // The library of layer database/pg is murvale_database_pg.
  const auto libraries = [](const std::set<std::string>& layers) {
    std::set<std::string> names;
    for (std::string name : layers) {
      std::replace(name.begin(), name.end(), '/', '_');
      names.insert(name);
    }
    return names;
  };
  std::set<std::string> declared;
  for (std::sregex_iterator it(cmake.begin(), cmake.end(), call), end; it != end; ++it) {
    const std::string layer = (*it)[1];
    const std::string args = (*it)[2];
    declared.insert(layer);
    std::set<std::string> deps;
    for (std::sregex_iterator d(args.begin(), args.end(), dep); d != end; ++d) {
      deps.insert((*d)[1]);
    }
    const auto row = table.find(layer);
    if (row == table.end()) {
      ADD_FAILURE() << "murvale_layer(" << layer << ") has no row in the table";
      continue;
    }
    EXPECT_EQ(joined(deps), joined(libraries(row->second))) << "the DEPS of " << layer;
  }
  std::set<std::string> rows;
  for (const auto& [layer, allowed] : table) rows.insert(layer);
  EXPECT_EQ(joined(declared), joined(rows));
}

}  // namespace
