// Copyright the qxr authors.
// What loading libcrypto with the plug-in costs a host that never encrypts:
// the plain C host loads the plug-in and makes its first call, as the
// plug-in is built (the crypto service loads the library on first use, so
// this run never does) and with the library loaded into the process at
// start, as a plug-in linked against it made every host do. Interleaved
// whole processes; each figure is the minimum over the runs, and
// "loaded_vs_lazy" is the second over the first. (qxrcli itself loads
// libcrypto today through its HTTPS client, so it is not the host here.)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace {

using QXR::Bench::Here;

// One run of the plain C host with `extra` in its environment; its time in
// milliseconds, or a negative number when it did not end with 0.
double Run(const std::string& extra) {
  const std::string program = Here() + "/plugin_host";
  std::vector<std::string> args = {program, Here() + "/../lib/qxr/libqxrviewagent.so", "-m",
                                   "web01:DB", "web02:MQ"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  if (!extra.empty()) env_strings.push_back(extra);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

void BM_PluginLoadWithoutAndWithLibcrypto(benchmark::State& state) {
  double lazy = 1e9;
  double loaded = 1e9;
  for (auto _ : state) {
    const double a = Run("");
    const double b = Run("LD_PRELOAD=" QXR_LIBCRYPTO_FILE);
    if (a < 0 || b < 0) {
      state.SkipWithError("the host did not end with 0");
      return;
    }
    lazy = std::min(lazy, a);
    loaded = std::min(loaded, b);
  }
  state.counters["lazy_ms"] = lazy;
  state.counters["loaded_ms"] = loaded;
  state.counters["loaded_vs_lazy"] = loaded / lazy;
}
BENCHMARK(BM_PluginLoadWithoutAndWithLibcrypto)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
