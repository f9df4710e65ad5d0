// Copyright the qxr authors.
// The embedded hub answering the plug-in's agent query (HOSTADDR LIKE
// '*<NM>host</NM>*', read from the host-name index) on generated hubs of
// growing size, beside the lookup of one node by name (the NODE index) as
// the baseline;
// and the hub's LIKE searching texts for a literal, beside the same search
// made a byte at a time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub/files/hub_writer.h"
#include "hub/sqlite/like.h"
#include "hub/sqlite/sqlite_store.h"
#include "hub/wire/soap.h"
#include "testing/temp_dir.h"

namespace {

constexpr int kAgentsPerHost = 4;

// Generated hub files, made once per size and removed at exit.
class Hubs {
 public:
  const std::string& Path(int hosts) {
    auto it = paths_.find(hosts);
    if (it != paths_.end()) return it->second;
    const std::string path = dir_.File(std::to_string(hosts) + ".hub");
    QXR::Status s = QXR::Hub::WriteGeneratedHub(path, {hosts, kAgentsPerHost, 1});
    if (!s.ok()) std::fprintf(stderr, "hub_bench: %s\n", s.message().c_str());
    return paths_.emplace(hosts, path).first->second;
  }

 private:
  QXR::Testing::TempDir dir_{"qxrhub_bench."};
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
  // Items: the DB agents of the hub, one per host, which a scan would match
  // against the pattern; the index reads the one of the host.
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

// "*needle*" the way it was searched before the matcher looked for a
// literal with memchr: every place of the text, ASCII letters folded, the
// needle compared from its first byte. The baseline of BM_LikeSearch.
bool BytewiseContains(std::string_view text, std::string_view folded_needle) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (folded_needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + folded_needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < folded_needle.size() && fold(text[i + k]) == folded_needle[k]) ++k;
    if (k == folded_needle.size()) return true;
  }
  return false;
}

// One LIKE pattern against many texts, as a statement matches it against
// its rows: /0 the agent query's host name against 10,000 addresses (one of
// them matching), /1 a word against 1,000 configuration texts of 3 KB that
// do not hold it. "vs_bytewise" is the time over BytewiseContains'.
void BM_LikeSearch(benchmark::State& state) {
  std::vector<std::string> texts;
  std::string pattern;
  std::string needle;
  if (state.range(0) == 0) {
    for (int h = 1; h <= 10000; ++h) {
      texts.push_back("ip.pipe:#10.0." + std::to_string(h >> 8) + "." + std::to_string(h & 0xFF) +
                      "[1918]<NM>" + QXR::Hub::GeneratedHostName(h) + "</NM>");
    }
    needle = "<nm>" + QXR::Hub::GeneratedHostName(5000) + "</nm>";
  } else {
    std::string config;
    while (config.size() < 3000) config += "[instance main]\n[basic]\nPORT = 20000\nHOST = h1\n";
    texts.assign(1000, config);
    needle = "trace = on";
  }
  pattern = "*" + needle + "*";
  QXR::StatusOr<QXR::Hub::LikePattern> compiled = QXR::Hub::LikePattern::Compile(pattern);
  if (!compiled.ok()) {
    state.SkipWithError(compiled.status().message().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (const std::string& t : texts) bytes += t.size();
  const auto time_of = [&](const auto& match) {
    const auto start = std::chrono::steady_clock::now();
    int found = 0;
    for (const std::string& t : texts) found += match(t) ? 1 : 0;
    benchmark::DoNotOptimize(found);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double matcher_s = 0;
  double bytewise_s = 0;
  for (auto _ : state) {
    matcher_s += time_of([&](const std::string& t) { return compiled->Match(t).value(); });
    bytewise_s += time_of([&](const std::string& t) { return BytewiseContains(t, needle); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["vs_bytewise"] = matcher_s / bytewise_s;
}
BENCHMARK(BM_LikeSearch)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
