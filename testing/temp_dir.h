// Copyright the qxr authors.
// Test support: a fresh temporary folder that is removed, with everything in
// it, when it goes away.
#ifndef QXR_TESTING_TEMP_DIR_H_
#define QXR_TESTING_TEMP_DIR_H_

#include <string>
#include <string_view>
#include <vector>

namespace QXR {
namespace Testing {

class TempDir {
 public:
  // Makes "<base>/<prefix>XXXXXX" with mkdtemp (mode 0700). The base is
  // TMPDIR, else /tmp (for TempFile too). A folder that cannot be made leaves ok() false and a
  // test failure behind.
  explicit TempDir(const std::string& prefix = "qxr.");
  // Removes the folder and its content, subfolders included; links are
  // removed, never followed.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `text` to the file `name` in the folder and answers its path; a
  // file that cannot be written is a test failure.
  std::string Write(const std::string& name, std::string_view text) const;
  // The names of the folder's entries, "." and ".." left out, in no order.
  std::vector<std::string> Files() const;

 private:
  std::string path_;
};

// A fresh empty temporary file ("<base>/<prefix>XXXXXX" by mkstemp, mode
// 0600), removed when it goes away. One that cannot be made leaves ok()
// false and a test failure behind.
class TempFile {
 public:
  explicit TempFile(const std::string& prefix = "qxr.");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace Testing
}  // namespace QXR

#endif  // QXR_TESTING_TEMP_DIR_H_
