// Copyright the qxr authors.
// Running a program of the build as a user would: posix_spawn with standard
// input from /dev/null, standard output and error captured, the exit code
// returned, and the QXR_ settings of the environment under the test's
// control.
#ifndef QXR_TESTING_PROCESS_H_
#define QXR_TESTING_PROCESS_H_

#include <map>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  int signal = 0;      // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// Where the program's standard output goes: captured (the default), a
// device that is always full (/dev/full), nowhere (the descriptor closed),
// or a pipe whose reading end is closed before the program starts. Only a
// captured output fills ProcessResult::out.
enum class OutputEnd { kCaptured, kFullDevice, kClosed, kPipeWithoutReader };

// Runs `program` with `args` (argv[0] is the program path). The child gets
// the parent's environment without any QXR_ variable, plus `env`. A failure
// to start the program fails the current test.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         OutputEnd output = OutputEnd::kCaptured);

// The build tree under test: $QXR_BUILD_DIR, else the tree this test was
// configured in.
std::string BuildDir();

}  // namespace Testing
}  // namespace QXR

#endif  // QXR_TESTING_PROCESS_H_
