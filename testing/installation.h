// Copyright the qxr authors.
// The build under test installed as an operator installs it: `cmake
// --install` into a fresh prefix, once per test program.
#ifndef QXR_TESTING_INSTALLATION_H_
#define QXR_TESTING_INSTALLATION_H_

#include <string>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Testing {

class Installation {
 public:
  // The installation of this reach, made on first use and removed when the
  // program ends. Reach::kEveryone puts it where other users can run it
  // (a test that plays the user nobody), which a build inside a private
  // folder is not.
  static const Installation& Get(Reach reach = Reach::kOwner);
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // Whether the tree is installed. When not: why() says so for a place
  // that could not be made, and result() holds what cmake said.
  bool ok() const { return dir_.ok() && result_.exit_code == 0; }
  const std::string& why() const { return dir_.why(); }
  const std::string& prefix() const { return prefix_; }
  const ProcessResult& result() const { return result_; }
  // The installed program `name` (bin/name).
  std::string Program(const std::string& name) const { return prefix_ + "/bin/" + name; }

 private:
  explicit Installation(Reach reach);

  TempDir dir_;
  std::string prefix_;
  ProcessResult result_;
};

}  // namespace Testing
}  // namespace QXR

#endif  // QXR_TESTING_INSTALLATION_H_
