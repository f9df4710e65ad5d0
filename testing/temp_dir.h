// Copyright the qxr authors.
// Test support: a fresh temporary folder that is removed, with everything in
// it, when it goes away.
#ifndef QXR_TESTING_TEMP_DIR_H_
#define QXR_TESTING_TEMP_DIR_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace QXR {
namespace Testing {

// Who must be able to reach a temporary folder.
enum class Reach {
  kOwner,  // the test's own user only
  // Every user too: a user a test plays (nobody) or a server that runs as
  // its own user (postgres) must find the folder and what is in it.
  kEveryone,
};

// Whether other users may pass through every folder from / down to `path`
// (each searchable by others), and `path` itself when it is a folder. When
// not, `why` (if given) names the first folder that stops them.
bool EveryoneCanReach(const std::string& path, std::string* why = nullptr);

// The folder that temporary folders for every user are made in: TMPDIR when
// every user can reach it, else /tmp when they can; "" when neither, with
// the reason in `why` (if given). A checkout inside a private folder (as
// root's home is) is no such place.
std::string BaseForEveryone(std::string* why = nullptr);

class TempDir {
 public:
  // Makes "<base>/<prefix>XXXXXX" with mkdtemp (mode 0700). The base is
  // TMPDIR, else /tmp (for TempFile too). A folder that cannot be made leaves ok() false and a
  // test failure behind.
  explicit TempDir(const std::string& prefix = "qxr.");
  // With Reach::kEveryone, the folder is made in BaseForEveryone() with
  // mode 0755. Where there is no such base, ok() is false and why() says
  // so, without a test failure: the caller skips what needs the folder.
  TempDir(const std::string& prefix, Reach reach);
  // Removes the folder and its content, subfolders included; links are
  // removed, never followed.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // Why the folder was not made, for a folder of Reach::kEveryone.
  const std::string& why() const { return why_; }
  // The path of `name` inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `text` to the file `name` in the folder and answers its path; a
  // file that cannot be written is a test failure.
  std::string Write(const std::string& name, std::string_view text) const;
  // The same, and the file then given `mode` (a test failure when it cannot).
  std::string Write(const std::string& name, std::string_view text, mode_t mode) const;
  // The names of the folder's entries, "." and ".." left out, sorted.
  std::vector<std::string> Files() const;

 private:
  void Make(const std::string& pattern);

  std::string path_;
  std::string why_;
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
