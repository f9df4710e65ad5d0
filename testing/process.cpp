// Copyright the qxr authors.
// posix_spawn of the programs under test; see process.h.
#include "testing/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

// Runs a program under test to its end and hands back its exit code or signal and what it printed.
// RunProgram lists the child's descriptor changes, builds its environment and arguments, spawns it
// and waits; only then does it read the capture files, which are removed on return. When a step of
// its own fails, it reports a test failure and answers a result whose exit_code is still -1.
extern char** environ;

namespace QXR {
namespace Testing {

namespace {

// A temporary file for one captured stream; removed when done.
class CaptureFile : public TempFile {
 public:
  CaptureFile() : TempFile("qxr_e2e_capture.") {}
};

// Owns the list of file actions, so that the early returns of RunProgram free it too. A copy would
// free the same list twice, hence none is allowed.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::string BuildDir() {
  const char* dir = std::getenv("QXR_BUILD_DIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return QXR_DEFAULT_BUILD_DIR;
}

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, OutputEnd output) {
  ProcessResult result;
  CaptureFile out;
  CaptureFile err;
  if (!out.ok() || !err.ok()) {
    ADD_FAILURE() << "cannot make capture files";
    return result;
  }

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  // The pipe's reading end is closed before the program starts, so that its
  // first write fails whatever the timing.
  int pipe_ends[2] = {-1, -1};
  switch (output) {
    case OutputEnd::kCaptured:
      posix_spawn_file_actions_addopen(actions.get(), 1, out.path().c_str(), O_WRONLY | O_TRUNC,
                                       0600);
      break;
    case OutputEnd::kFullDevice:
      posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/full", O_WRONLY, 0);
      break;
    case OutputEnd::kClosed:
      posix_spawn_file_actions_addclose(actions.get(), 1);
      break;
    case OutputEnd::kPipeWithoutReader:
      // Close-on-exec keeps the pipe's own descriptor out of the program; the copy that dup2 makes
      // as descriptor 1 does not have the flag and stays open.
      if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make a pipe: " << std::strerror(errno);
        return result;
      }
      close(pipe_ends[0]);
      posix_spawn_file_actions_adddup2(actions.get(), pipe_ends[1], 1);
      break;
  }
  posix_spawn_file_actions_addopen(actions.get(), 2, err.path().c_str(), O_WRONLY | O_TRUNC, 0600);

  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    // Compares four characters: QXR_BUILD_DIR=x is left out, QXRX=1 stays.
    if (std::strncmp(*e, "QXR_", 4) != 0) env_texts.emplace_back(*e);
  }
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);

  std::vector<std::string> arg_texts = args;
  // Pointers are collected only when all strings are in place, since a growing vector moves its
  // strings. `program` is not put in front: args[0] becomes the child's argv[0].
  std::vector<char*> argv;
  for (std::string& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  if (pipe_ends[1] >= 0) close(pipe_ends[1]);
  // posix_spawn answers the error number itself, so errno is not used here.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    return result;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid failed for " << program;
      return result;
    }
  }
  // Exit code 3 gives exit_code 3 and signal 0; a death by SIGKILL leaves exit_code at -1 and
  // gives signal 9.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = ReadFile(out.path());
  result.err = ReadFile(err.path());
  return result;
}

}  // namespace Testing
}  // namespace QXR
