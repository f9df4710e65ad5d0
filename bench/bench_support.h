// Copyright the qxr authors.
// What the benchmark programs share: where the build put its programs, and
// a whole qxrcli run timed as a user starts it.
#ifndef QXR_BENCH_BENCH_SUPPORT_H_
#define QXR_BENCH_BENCH_SUPPORT_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

extern char** environ;

namespace QXR {
namespace Bench {

// The folder of the running benchmark program: the build's bin/.
inline std::string Here() {
  std::vector<char> path(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return ".";
  std::string text(path.data(), static_cast<std::size_t>(n));
  return text.substr(0, text.find_last_of('/'));
}

// Wall time of one qxrcli run with `args`, its standard streams on
// /dev/null, in seconds; negative when it could not start or failed.
inline double QxrcliRun(const std::vector<std::string>& args) {
  std::vector<std::string> words = {Here() + "/qxrcli"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// Times `first` and `second` one after the other on every iteration of
// `state`, so that the machine's other load falls on both alike, and keeps
// the fastest of each in seconds: what the work costs when that load leaves
// it alone. Each run answers its seconds, negative when it failed; then the
// benchmark is marked failed and the answer is false.
template <typename State, typename First, typename Second>
bool FastestInterleaved(State& state, First first, Second second, double* first_s,
                        double* second_s) {
  *first_s = 1e9;
  *second_s = 1e9;
  for ([[maybe_unused]] auto _ : state) {
    const double a = first();
    const double b = second();
    if (a < 0 || b < 0) {
      state.SkipWithError("a qxrcli run failed");
      return false;
    }
    *first_s = std::min(*first_s, a);
    *second_s = std::min(*second_s, b);
  }
  return true;
}

}  // namespace Bench
}  // namespace QXR

#endif  // QXR_BENCH_BENCH_SUPPORT_H_
