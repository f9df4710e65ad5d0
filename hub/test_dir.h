// Copyright the qxr authors.
// For the hub's tests: the test-support library's temporary folder and file
// helpers under the names the hub's tests use.
#ifndef QXR_HUB_TEST_DIR_H_
#define QXR_HUB_TEST_DIR_H_

#include <string>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Hub {

// A fresh folder, removed with its files.
class TestDir : public QXR::Testing::TempDir {
 public:
  TestDir() : QXR::Testing::TempDir("qxrhub.") {}
};

using QXR::Testing::ReadFile;

inline void WriteFile(const std::string& path, const std::string& content) {
  (void)QXR::Testing::WriteFile(path, content);
}

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_TEST_DIR_H_
