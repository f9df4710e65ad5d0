// Copyright the qxr authors.
// Test support: golden files of named sections of lines.
#include "testing/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "testing/files.h"

namespace QXR {
namespace Testing {

namespace {

// Treats a golden file as a list of lines and compares or rewrites one section of it at a time.
// ExpectGoldenLines first turns away lines the format cannot hold, then either compares through
// GoldenLines or hands over to Update; both of these locate the section with Find. Nothing is
// cached, so a call reads the file anew and sees what an earlier update wrote.
constexpr const char* kOpen = "== ";

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The 3 is the length of kOpen and must change with it. A shorter line such as "==" compares
// unequal and counts as content.
bool Opens(const std::string& line) { return line.compare(0, 3, kOpen) == 0; }

// The positions [first, last) of the section's lines in `all`; first is
// all.size() + 1 when the section is missing.
std::pair<std::size_t, std::size_t> Find(const std::vector<std::string>& all,
                                         const std::string& section) {
  const std::string head = kOpen + section;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The whole line must match, and the first of two equal headings wins. With "== one", "a",
    // "b", "== empty", "== two", section one gives [1, 3) and empty gives [4, 4).
    if (all[i] != head) continue;
    std::size_t end = i + 1;
    while (end < all.size() && !Opens(all[end])) ++end;
    return {i + 1, end};
  }
  // An empty section at the end of the file has first == all.size(), so a missing one needs a
  // value beyond that.
  return {all.size() + 1, all.size() + 1};
}

void Update(const std::string& path, const std::string& section,
            const std::vector<std::string>& lines) {
  std::vector<std::string> all = SplitLines(ReadFile(path));
  const auto [first, last] = Find(all, section);
  if (first > all.size()) {
    all.push_back(kOpen + section);
    all.insert(all.end(), lines.begin(), lines.end());
  } else {
    // The heading at first - 1 stays in place. Positions are turned into iterators anew for the
    // insert, since the erase invalidates the old ones.
    all.erase(all.begin() + static_cast<long>(first), all.begin() + static_cast<long>(last));
    all.insert(all.begin() + static_cast<long>(first), lines.begin(), lines.end());
  }
  std::string text;
  for (const std::string& line : all) text += line + "\n";
  EXPECT_TRUE(WriteFile(path, text)) << "cannot write " << path;
}

}  // namespace

std::vector<std::string> GoldenLines(const std::string& path, const std::string& section) {
  const std::vector<std::string> all = SplitLines(ReadFile(path));
  if (all.empty()) ADD_FAILURE() << "golden file " << path << " is missing or empty";
  const auto [first, last] = Find(all, section);
  if (first > all.size()) {
    ADD_FAILURE() << "golden file " << path << " has no section [" << section << "]";
    return {};
  }
  return std::vector<std::string>(all.begin() + static_cast<long>(first),
                                  all.begin() + static_cast<long>(last));
}

void ExpectGoldenLines(const std::string& path, const std::string& section,
                       const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // Checked before the update branch, because such a line, once written, would be read back as
    // two lines or as a new section.
    if (line.find('\n') != std::string::npos || Opens(line)) {
      ADD_FAILURE() << "a line of section [" << section << "] cannot stand in a golden file: ["
                    << line << "]";
      return;
    }
  }
  const char* update = std::getenv("QXR_UPDATE_GOLDEN");
  if (update != nullptr && *update != '\0') {
    Update(path, section, lines);
    return;
  }
  EXPECT_EQ(lines, GoldenLines(path, section)) << "section [" << section << "] of " << path;
}

}  // namespace Testing
}  // namespace QXR
