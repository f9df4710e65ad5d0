// Copyright the qxr authors.
// Cost per name of the command's work lists, each against the same names
// appended to a std::vector<std::string> in this process: a ratio that stays
// flat as the list grows shows that the work is linear.
// - BM_AgentQueryReply: taking an agent-query reply of 1,000 to 50,000
//   managed systems into the list.
// - BM_ReadManagedSystemOptions: the first call of a run with 1,000 to
//   100,000 names after -m, up to the first statement.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "qxr/cli/state.h"
#include "qxr/cli/testing/fake_host.h"
#include "qxr/host_framework.h"
#include "qxr/qxrcli.h"
#include "support/trace.h"

namespace {

using Clock = std::chrono::steady_clock;
using QXR::Testing::FakeHost;

// Builds names of equal length: 0 gives "web000000:KA", 12 characters. The six digits keep them
// all the same width up to 999999, well above the largest count used here.
std::vector<std::string> Names(int count) {
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "web%06d:KA", i);
    names.emplace_back(name);
  }
  return names;
}

// The fake host holds a scripted reply under "agents" with one row per name, and each round has
// the handler take it into the global m_msnArray. The scripting is done before the clock starts.
void BM_AgentQueryReply(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::vector<std::string> names = Names(count);

  TRC1_Configure(nullptr, nullptr);
  QXR::Cli::ResetStateForTesting();
  FakeHost& host = FakeHost::Get();
  host.Reset();
  QXR::Testing::ParseScript reply;
  for (const std::string& name : names) reply.rows.push_back(QXR::Testing::Row{name});
  host.SetParse("agents", reply);
  m_currentAgentInfo = static_cast<AgentInfo*>(std::malloc(sizeof(AgentInfo)));
  initAgentInfoStruct();
  std::vector<char> buffer(QXR_REQUEST_MAX, '\0');
  // The handler gets the address of this pointer, while the vector keeps owning the memory.
  char* request = buffer.data();

  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    // The check below compares the whole list's size with count, so each round has to start from
    // an empty list.
    m_msnArray.clear();
    m_msnArrayIdx = 0;
    char processed = 'N';
    char send = 'N';
    const int rc =
        processGetAgentManagedSystemInfoQueryResponse("agents", &request, &send, &processed);
    // A zero return is not enough: the time is divided by count, so a list cut short would look
    // like a fast one.
    if (rc != 0 || m_msnArray.getSize() != static_cast<unsigned>(count)) {
      state.SkipWithError("the reply was not taken into the list");
      break;
    }
    // The host outlives the round, so what these two hold must not carry over into the next one.
    host.parsedReplies.clear();
    host.parsedColumnCounts.clear();
  }
  const double handler = std::chrono::duration<double>(Clock::now() - start).count();

  // The baseline, same names, same number of rounds.
  const Clock::time_point baselineStart = Clock::now();
  // A plain loop, since a benchmark state can be iterated only once.
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
    std::vector<std::string> list;
    // No reserve, so the baseline pays for the vector's regrowth too.
    for (const std::string& name : names) list.push_back(name);
    benchmark::DoNotOptimize(list.data());
    benchmark::ClobberMemory();
  }
  const double baseline = std::chrono::duration<double>(Clock::now() - baselineStart).count();

  // With 10 rounds of 1,000 names, 0.002 s in the handler is 200 ns per name; a baseline of 0.0005
  // s is 50 ns, a ratio of 4.
  const double items = static_cast<double>(state.iterations()) * count;
  state.SetItemsProcessed(static_cast<int64_t>(items));
  state.counters["ns_per_name"] = items > 0 ? handler * 1e9 / items : 0;
  state.counters["vector_ns_per_name"] = items > 0 ? baseline * 1e9 / items : 0;
  state.counters["ratio_to_vector"] = baseline > 0 ? handler / baseline : 0;

  // List and host are shared by the whole process. A failed round leaves the loop by break, not
  // return, so it gets here as well.
  QXR::Cli::ResetStateForTesting();
  host.Reset();
}

BENCHMARK(BM_AgentQueryReply)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_ReadManagedSystemOptions(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<std::string> words = {"qxrcli", "viewagent", "-m"};
  for (std::string& name : Names(count)) words.push_back(std::move(name));
  std::vector<char*> argv;
  // These pointers lead into the strings of words, which must not be added to or changed from here
  // on.
  for (std::string& word : words) argv.push_back(word.data());
  // Ends the array as main's argv ends; argc comes from words and so leaves it out: 1,003 for
  // 1,000 names.
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  TRC1_Configure(nullptr, nullptr);
  FakeHost& host = FakeHost::Get();
  host.Reset();
  std::vector<char> buffer(QXR_REQUEST_MAX, '\0');
  char* request = buffer.data();

  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    // Every round must be the first call of a run, so the reset is inside the loop and its cost
    // counts in firstCall.
    QXR::Cli::ResetStateForTesting();
    int calls = 0;
    char processed = 'N';
    char send = 'N';
    const int rc =
        viewagent(argc, argv.data(), &request, "", 0, &calls, &processed, &send, nullptr);
    // Requiring send to be 'Y' makes sure the call got as far as a statement to send.
    if (rc != 0 || send != 'Y' || m_msnArray.getSize() != static_cast<unsigned>(count)) {
      state.SkipWithError("the first call did not read every name");
      break;
    }
  }
  const double firstCall = std::chrono::duration<double>(Clock::now() - start).count();

  // The baseline: the same words copied into a vector, as often.
  const Clock::time_point baselineStart = Clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
    std::vector<std::string> list;
    // Index 3 skips the program, the command and -m.
    for (int w = 3; w < argc; ++w) list.push_back(argv[static_cast<std::size_t>(w)]);
    benchmark::DoNotOptimize(list.data());
    benchmark::ClobberMemory();
  }
  const double baseline = std::chrono::duration<double>(Clock::now() - baselineStart).count();

  const double items = static_cast<double>(state.iterations()) * count;
  state.SetItemsProcessed(static_cast<int64_t>(items));
  state.counters["ns_per_name"] = items > 0 ? firstCall * 1e9 / items : 0;
  state.counters["vector_ns_per_name"] = items > 0 ? baseline * 1e9 / items : 0;
  state.counters["ratio_to_vector"] = baseline > 0 ? firstCall / baseline : 0;

  QXR::Cli::ResetStateForTesting();
  host.Reset();
}

BENCHMARK(BM_ReadManagedSystemOptions)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
