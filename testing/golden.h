// Copyright the qxr authors.
// Test support: lines checked against a golden file. The file holds
// sections, each opened by a line "== <name>" and followed by the lines
// expected under that name (none for an empty section). A line may neither
// hold a line end nor open with "== ".
#ifndef QXR_TESTING_GOLDEN_H_
#define QXR_TESTING_GOLDEN_H_

#include <string>
#include <vector>

namespace QXR {
namespace Testing {

// The lines of `section` in the golden file at `path`; a test failure when
// the file or the section is missing.
std::vector<std::string> GoldenLines(const std::string& path, const std::string& section);

// Expects `lines` to be exactly the section's lines. With QXR_UPDATE_GOLDEN
// set in the environment the section is written from `lines` instead (a
// missing section is appended), so a deliberate change is one review of the
// file's diff.
void ExpectGoldenLines(const std::string& path, const std::string& section,
                       const std::vector<std::string>& lines);

}  // namespace Testing
}  // namespace QXR

#endif  // QXR_TESTING_GOLDEN_H_
