// Copyright the qxr authors.
// What the host holds while it prints: the peak of the heap in use while a
// session shows 1,000 to 100,000 agents in JSON form, against the peak for
// 100 agents measured in this process. A ratio that stays near 1 shows that
// the document is written agent by agent, never held whole.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "host/catalogue.h"
#include "host/hub_link.h"
#include "host/output.h"
#include "host/session.h"

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void Count(long long delta) {
  long long live = g_live.fetch_add(delta) + delta;
  long long peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

// Every C++ allocation of the program is counted by its usable size.
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  Count(static_cast<long long>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  Count(-static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using QXR::Host::Catalogues;
using QXR::Host::DescriptorStream;
using QXR::Host::HubAnswer;
using QXR::Host::HubLink;
using QXR::Host::OutputFormat;
using QXR::Host::Session;

class NoHub : public HubLink {
 public:
  HubAnswer Run(std::string_view) override { return {}; }
  bool MayQuery() const override { return true; }
  std::string Name() const override { return "the hub none"; }
  std::string Failure() const override { return ""; }
};

const std::vector<std::string> kKeys = {"001U", "002U", "003U", "004U", "005U"};

// The peak of the heap, beyond what was in use before, while a session
// shows `count` agents in JSON form to /dev/null.
long long PeakBytes(int count) {
  DescriptorStream out(open("/dev/null", O_WRONLY));
  std::ostringstream err;
  Catalogues catalogues("/nonexistent");
  long long before = g_live.load();
  g_peak.store(before);
  {
    Session session(std::make_unique<NoHub>(), catalogues, OutputFormat::kJson, out, err);
    std::vector<std::string> values = {"", "DB", "06.30.02.04", "Y",
                                       "\n  INSTANCE=primary\n  basic.PORT=1918\n  basic.HOST=h1"};
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "web%06d:DB", i);
      values[0] = name;
      if (!session.OutputResources(QXR::Host::kAgentResourceFile, kKeys, values)) return -1;
    }
    session.Finish();
  }
  return g_peak.load() - before;
}

void BM_JsonOutputPeakHeap(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  long long peak = 0;
  for (auto _ : state) peak = PeakBytes(count);
  // The baseline, measured here so that both run in the same process.
  const long long baseline = PeakBytes(100);
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_baseline"] =
      baseline > 0 ? static_cast<double>(peak) / static_cast<double>(baseline) : 0;
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_JsonOutputPeakHeap)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
