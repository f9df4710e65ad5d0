// Copyright the qxr authors.
// Test support: a long-lived program (a server) started as a child that is
// killed when the thread that started it ends, so that a test or benchmark
// that is killed takes its servers with it instead of leaving them running.
#ifndef QXR_TESTING_TIED_CHILD_H_
#define QXR_TESTING_TIED_CHILD_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace QXR {
namespace Testing {

// What the child finds at one of its descriptors: `from` (a descriptor of
// the parent), or, when `from` is negative, the file `path` opened with
// `flags` and `mode`.
struct ChildDescriptor {
  static ChildDescriptor Dup(int target, int from) { return {target, from, "", 0, 0}; }
  static ChildDescriptor Open(int target, const std::string& path, int flags, mode_t mode = 0) {
    return {target, -1, path, flags, mode};
  }

  int target = -1;
  int from = -1;
  std::string path;
  int flags = 0;
  mode_t mode = 0;
};

// Starts `program` with `args` (argv[0] included) and `env` (the parent's
// environment when null), its descriptors set as `descriptors` say, in that
// order. The child gets `death_signal` when the starting thread ends, and
// never starts when the parent has already gone. Answers 0 with `pid` set,
// or the errno value of what failed (the exec's included).
inline int StartTiedChild(pid_t& pid, const std::string& program,
                          const std::vector<std::string>& args, const std::vector<std::string>* env,
                          const std::vector<ChildDescriptor>& descriptors,
                          int death_signal = SIGKILL) {
  // Everything the child uses is made before the fork: between fork and
  // exec only calls that are safe in a copy of a threaded process.
  std::vector<std::string> arg_text(args);
  std::vector<char*> argv;
  for (std::string& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (env != nullptr) {
    env_text = *env;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char* const* child_env = env != nullptr ? envp.data() : environ;
  // The child's exec closes this pipe; a failure before it writes errno.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return error;
  }
  if (child == 0) {
    const auto fail = [&]() {
      const int error = errno;
      ssize_t ignored = write(report[1], &error, sizeof error);
      (void)ignored;
      _exit(127);
    };
    prctl(PR_SET_PDEATHSIG, death_signal);
    if (getppid() != parent) _exit(127);
    for (const ChildDescriptor& d : descriptors) {
      int fd = d.from;
      if (fd < 0) {
        fd = open(d.path.c_str(), d.flags, d.mode);
        if (fd < 0) fail();
      }
      if (fd == d.target) {
        // Kept across the exec, as dup2 onto itself would not.
        if (fcntl(fd, F_SETFD, 0) != 0) fail();
      } else if (dup2(fd, d.target) < 0) {
        fail();
      }
      if (d.from < 0 && fd != d.target) close(fd);
    }
    // Signals as a shell leaves them: none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), argv.data(), child_env);
    fail();
  }
  close(report[1]);
  int error = 0;
  ssize_t n;
  do {
    n = read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error != 0 ? error : ECHILD;
  }
  pid = child;
  return 0;
}

}  // namespace Testing
}  // namespace QXR

#endif  // QXR_TESTING_TIED_CHILD_H_
