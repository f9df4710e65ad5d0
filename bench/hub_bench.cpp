// Copyright the qxr authors.
// The embedded hub answering the plug-in's agent query (a LIKE over the
// HOSTADDR of every agent of one product) on generated hubs of growing size,
// beside the lookup of one node by name (the NODE index) as the baseline.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "hub/hub_writer.h"
#include "hub/soap.h"
#include "hub/store.h"

namespace {

constexpr int kAgentsPerHost = 4;

// Generated hub files, made once per size and removed at exit.
class Hubs {
 public:
  ~Hubs() {
    for (const auto& entry : paths_) ::unlink(entry.second.c_str());
  }
  const std::string& Path(int hosts) {
    auto it = paths_.find(hosts);
    if (it != paths_.end()) return it->second;
    const char* base = std::getenv("TMPDIR");
    const std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                             "/qxrhub_bench." + std::to_string(::getpid()) + "." +
                             std::to_string(hosts) + ".hub";
    QXR::Status s = QXR::Hub::WriteGeneratedHub(path, {hosts, kAgentsPerHost, 1});
    if (!s.ok()) std::fprintf(stderr, "hub_bench: %s\n", s.message().c_str());
    return paths_.emplace(hosts, path).first->second;
  }

 private:
  std::map<int, std::string> paths_;
};

Hubs& TheHubs() {
  static Hubs hubs;
  return hubs;
}

std::string AgentQuery(int host) {
  return "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>" +
         QXR::Hub::GeneratedHostName(host) + "</NM>*' AND PRODUCT = 'DB'";
}

std::string NodeQuery(int host) {
  return "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = '" + QXR::Hub::GeneratedHostName(host) +
         ":DB'";
}

// Mean time of one statement, over enough runs to be measurable.
double MeanNanos(QXR::Hub::Store& store, const std::string& sql) {
  int runs = 0;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::duration::zero();
  while (runs < 20 || elapsed < std::chrono::milliseconds(50)) {
    benchmark::DoNotOptimize(QXR::Hub::EncodeResult(store.Select(sql)));
    ++runs;
    elapsed = std::chrono::steady_clock::now() - start;
  }
  return std::chrono::duration<double, std::nano>(elapsed).count() / runs;
}

std::unique_ptr<QXR::Hub::SqliteStore> OpenHub(benchmark::State& state, int hosts) {
  QXR::StatusOr<std::unique_ptr<QXR::Hub::SqliteStore>> store =
      QXR::Hub::SqliteStore::Open(TheHubs().Path(hosts));
  if (!store.ok()) {
    state.SkipWithError(store.status().message().c_str());
    return nullptr;
  }
  return std::move(*store);
}

// The agent query; "vs_node_lookup" is its time over the baseline's, both
// measured in this process on the same hub.
void BM_AgentQueryLike(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  std::unique_ptr<QXR::Hub::SqliteStore> store = OpenHub(state, hosts);
  if (!store) return;
  const std::string like = AgentQuery(hosts / 2 + 1);
  const double baseline = MeanNanos(*store, NodeQuery(hosts / 2 + 1));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(QXR::Hub::EncodeResult(store->Select(like)));
  const double mean =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  // The PRODUCT index yields one DB agent per host; each is matched against
  // the pattern.
  state.SetItemsProcessed(state.iterations() * hosts);
  state.counters["vs_node_lookup"] = mean / baseline;
}
BENCHMARK(BM_AgentQueryLike)->Arg(10)->Arg(100)->Arg(1000);

void BM_NodeLookup(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  std::unique_ptr<QXR::Hub::SqliteStore> store = OpenHub(state, hosts);
  if (!store) return;
  const std::string sql = NodeQuery(hosts / 2 + 1);
  for (auto _ : state) benchmark::DoNotOptimize(QXR::Hub::EncodeResult(store->Select(sql)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeLookup)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
