// Copyright the qxr authors.
// Keeps the prose pointing at the tree: every `file:function` of the
// architecture page names a file that holds the function, every source path
// the pages quote exists, every relative link leads somewhere, and the
// README's first screen links the architecture page.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/files.h"

namespace {

namespace fs = std::filesystem;
using QXR::Testing::ReadFile;

const std::string kSource = QXR_SOURCE_DIR;

// The pages a newcomer reads, each checked for its paths and links: the
// READMEs, the configuration format and every page under docs/.
std::vector<std::string> Pages() {
  std::vector<std::string> pages = {"README.md", "host/README.md", "demo/README.md",
                                    "qxr/agt_cfg/FORMAT.md"};
  for (const auto& entry : fs::directory_iterator(kSource + "/docs")) {
    if (entry.path().extension() == ".md")
      pages.push_back("docs/" + entry.path().filename().string());
  }
  return pages;
}

// What stands between backquotes on a page.
std::vector<std::string> Quoted(const std::string& text) {
  std::vector<std::string> found;
  const std::regex quoted("`([^`\n]+)`");
  for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) {
    found.push_back((*it)[1].str());
  }
  return found;
}

// A quoted source path: a folder, a file name with the extension of a
// source file, and nothing else (no blanks, no wildcard).
bool IsSourcePath(const std::string& text) {
  static const std::regex path(
      R"(([a-z_]+/)+[A-Za-z0-9_.-]+\.(cpp|h|hpp|c|map|dynamic|sql|md|in|py|txt))");
  return std::regex_match(text, path);
}

TEST(ArchitecturePage, EveryFileFunctionNamesAFileThatHoldsIt) {
  const std::string page = ReadFile(kSource + "/docs/architecture.md");
  ASSERT_FALSE(page.empty());
  // `dir/file.ext:Name` or `dir/file.ext:Class::Name`.
  const std::regex step(R"(^(([a-z_]+/)+[A-Za-z0-9_.-]+\.(cpp|h|c)):([A-Za-z_][A-Za-z0-9_:]*)$)");
  int steps = 0;
  for (const std::string& quoted : Quoted(page)) {
    std::smatch m;
    if (!std::regex_match(quoted, m, step)) continue;
    ++steps;
    const std::string file = m[1].str();
    const std::string name = m[4].str();
    if (!fs::is_regular_file(kSource + "/" + file)) {
      ADD_FAILURE() << quoted << ": no such file";
      continue;
    }
    const std::string text = ReadFile(kSource + "/" + file);
    // The name as it is defined or called: followed by its parameter list.
    const std::regex defined("(^|[^A-Za-z0-9_:])" + name + R"(\s*\()");
    EXPECT_TRUE(std::regex_search(text, defined)) << quoted << ": " << file << " has no " << name;
  }
  EXPECT_GE(steps, 25) << "the page's flow should name its steps as file:function";
}

TEST(Pages, EverySourcePathTheyQuoteExists) {
  for (const std::string& page : Pages()) {
    const std::string text = ReadFile(kSource + "/" + page);
    ASSERT_FALSE(text.empty()) << page;
    const std::string folder = fs::path(page).parent_path().string();
    for (std::string quoted : Quoted(text)) {
      const std::size_t colon = quoted.find(':');
      if (colon != std::string::npos) quoted.resize(colon);
      if (!IsSourcePath(quoted)) continue;
      // A path is read from the top of the tree, or from the page's folder.
      const bool there = fs::exists(kSource + "/" + quoted) ||
                         (!folder.empty() && fs::exists(kSource + "/" + folder + "/" + quoted));
      EXPECT_TRUE(there) << page << ": `" << quoted << "` is not in the tree";
    }
  }
}

TEST(Pages, EveryRelativeLinkLeadsToAFile) {
  const std::regex link(R"(\]\(([^)#\s]+)(#[^)\s]*)?\))");
  for (const std::string& page : Pages()) {
    // Code spans are left out: a pattern in one may look like a link.
    const std::string text =
        std::regex_replace(ReadFile(kSource + "/" + page), std::regex("`[^`\n]*`"), "");
    ASSERT_FALSE(text.empty()) << page;
    const fs::path folder = fs::path(kSource) / fs::path(page).parent_path();
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it) {
      const std::string target = (*it)[1].str();
      if (target.find("://") != std::string::npos) continue;
      EXPECT_TRUE(fs::exists(folder / target)) << page << ": link to " << target;
    }
  }
}

TEST(Readme, ItsFirstScreenLinksTheArchitecturePage) {
  std::istringstream lines(ReadFile(kSource + "/README.md"));
  std::string line;
  bool linked = false;
  for (int n = 0; n < 24 && std::getline(lines, line); ++n) {
    if (line.find("](docs/architecture.md)") != std::string::npos) linked = true;
  }
  EXPECT_TRUE(linked);
}

}  // namespace
