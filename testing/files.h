// Copyright the qxr authors.
// Test support: a whole file read into a string and written from one.
#ifndef QXR_TESTING_FILES_H_
#define QXR_TESTING_FILES_H_

#include <string>

namespace QXR {
namespace Testing {

// The bytes of the file at `path`; "" for a file that cannot be read.
std::string ReadFile(const std::string& path);

// Replaces the file's content with `content`; false when it cannot be
// written completely.
bool WriteFile(const std::string& path, const std::string& content);

}  // namespace Testing
}  // namespace QXR

#endif  // QXR_TESTING_FILES_H_
