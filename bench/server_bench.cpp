// Copyright the qxr authors.
// The hub server on loopback, each figure against a baseline in this same
// process:
//   BM_SoapRate       POST /soap of a small statement through qxrhub's server,
//                     against a plain cpp-httplib server answering a canned
//                     reply of the same size (same workers, same clients, same
//                     keep-alive), the best of each; "vs_plain" is qxrhub's
//                     rate over the plain one (goal: at least 0.9), and
//                     "vs_plain_median" the median of the rounds' ratios.
//   BM_RemoteRun      qxrcli -t UX DB -n web01 through qxrhub against the same
//                     run on the embedded hub; "vs_embedded" is the remote
//                     wall time over the embedded one, the fastest of each
//                     (goal: at most 1.5).
//   BM_ServerMemory   the process's resident memory over 100 batches of 1,000
//                     requests (10 with QXR_BENCH_SMOKE=1); "growth_per_request"
//                     in bytes after a warm-up batch, "vs_start" the end's over
//                     the start's (flat: 1).
//   BM_HandleRequest  one request decoded, run and encoded, without HTTP: what
//                     the statement adds to a request; on one thread, and on
//                     four at once, each with its own store as a worker has
//                     (what they share of SQLite costs each of them).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/in_process_hub.h"
#include "hub/request.h"
#include "hub/store.h"
#include "hub/wire/soap.h"
#include "server/hub_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 4;
constexpr int kClients = 4;
const char kStatement[] =
    "SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE "
    "NODE='web01:DB'";

using QXR::Bench::Here;
using QXR::Bench::InProcessHub;
using QXR::Bench::QxrcliRun;

std::string DemoHub() { return Here() + "/../share/qxr/demo/demo.hub"; }

// A plain cpp-httplib server answering every POST /soap with `reply`.
class PlainServer {
 public:
  explicit PlainServer(std::string reply) : reply_(std::move(reply)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // The same connection settings as qxrhub's (hub_server.cpp).
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(10000);
    server_.set_keep_alive_timeout(5);
    server_.set_read_timeout(5, 0);
    server_.set_write_timeout(5, 0);
    server_.set_payload_max_length(64 * 1024);
    server_.Post("/soap", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(reply_, "text/xml; charset=utf-8");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PlainServer() {
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    serving_.join();
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  httplib::Server server_;
  std::thread serving_;
  int port_ = 0;
};

// `clients` keep-alive clients, each sending `each` requests; answers the
// requests per second, or 0 when one failed.
double Rate(int port, int clients, int each) {
  std::atomic<bool> failed{false};
  const std::string body = QXR::Hub::EncodeSelectRequest(kStatement);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (int i = 0; i < each; ++i) {
        httplib::Result res = client.Post("/soap", body, "text/xml; charset=utf-8");
        if (!res || res->status != 200) failed = true;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? 0 : clients * each / seconds;
}

void BM_SoapRate(benchmark::State& state) {
  InProcessHub hub(DemoHub(), kWorkers);
  if (!hub.error().empty()) {
    state.SkipWithError(hub.error().c_str());
    return;
  }
  const httplib::Result sample =
      httplib::Client("127.0.0.1", hub.port())
          .Post("/soap", QXR::Hub::EncodeSelectRequest(kStatement), "text/xml; charset=utf-8");
  if (!sample || sample->status != 200) {
    state.SkipWithError("qxrhub gave no reply");
    return;
  }
  PlainServer plain(sample->body);
  constexpr int kEach = 500;
  // Rounds of each per iteration, so that the fastest is taken from a dozen
  // or more even at a short minimum time: of three it is mostly the luck of
  // the machine's other load. The smoke run (QXR_BENCH_SMOKE=1) makes one.
  const int rounds = std::getenv("QXR_BENCH_SMOKE") != nullptr ? 1 : 12;
  double hub_rate = 0;
  double plain_rate = 0;
  std::vector<double> round_ratios;
  for (auto _ : state) {
    // Interleaved, so that a change of the machine's load hits both; the
    // best of each is what the work costs when the load leaves it alone.
    for (int r = 0; r < rounds; ++r) {
      const double plain_now = Rate(plain.port(), kClients, kEach);
      const double hub_now = Rate(hub.port(), kClients, kEach);
      plain_rate = std::max(plain_rate, plain_now);
      hub_rate = std::max(hub_rate, hub_now);
      if (plain_now > 0) round_ratios.push_back(hub_now / plain_now);
    }
  }
  state.SetItemsProcessed(state.iterations() * rounds * kClients * kEach);
  state.counters["hub_per_s"] = hub_rate;
  state.counters["plain_per_s"] = plain_rate;
  state.counters["vs_plain"] = plain_rate > 0 ? hub_rate / plain_rate : 0;
  // The median of each round's ratio against the plain round just before
  // it: the best of each can come from rounds of different luck (a plain
  // round now and then runs far above the others), the pairs cannot.
  if (!round_ratios.empty()) {
    std::sort(round_ratios.begin(), round_ratios.end());
    state.counters["vs_plain_median"] = round_ratios[round_ratios.size() / 2];
  }
  state.counters["reply_bytes"] = static_cast<double>(sample->body.size());
}
BENCHMARK(BM_SoapRate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RemoteRun(benchmark::State& state) {
  InProcessHub hub(DemoHub(), kWorkers);
  if (!hub.error().empty()) {
    state.SkipWithError(hub.error().c_str());
    return;
  }
  const std::vector<std::string> command = {"viewagent", "-t", "UX", "DB", "-n", "web01"};
  std::vector<std::string> embedded = {"--hub", DemoHub()};
  std::vector<std::string> remote = {"--hub", hub.url()};
  embedded.insert(embedded.end(), command.begin(), command.end());
  remote.insert(remote.end(), command.begin(), command.end());
  double embedded_s = 0;
  double remote_s = 0;
  if (!QXR::Bench::FastestInterleaved(
          state, [&] { return QxrcliRun(embedded); }, [&] { return QxrcliRun(remote); },
          &embedded_s, &remote_s)) {
    return;
  }
  state.counters["embedded_ms"] = 1000 * embedded_s;
  state.counters["remote_ms"] = 1000 * remote_s;
  state.counters["vs_embedded"] = remote_s / embedded_s;
}
BENCHMARK(BM_RemoteRun)->Unit(benchmark::kMillisecond)->UseRealTime();

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void BM_ServerMemory(benchmark::State& state) {
  InProcessHub hub(DemoHub(), kWorkers);
  if (!hub.error().empty()) {
    state.SkipWithError(hub.error().c_str());
    return;
  }
  constexpr int kBatch = 1000;
  // A warm-up batch: the workers' stores, caches and buffers reach their size.
  Rate(hub.port(), kClients, kBatch / kClients);
  // The smoke run of the benchmarks (QXR_BENCH_SMOKE=1) sends a tenth.
  const int batches = std::getenv("QXR_BENCH_SMOKE") != nullptr ? 10 : 100;
  const long start = ResidentBytes();
  for (auto _ : state) {
    for (int b = 0; b < batches; ++b) {
      if (Rate(hub.port(), kClients, kBatch / kClients) == 0) {
        state.SkipWithError("a request failed");
        return;
      }
    }
  }
  const long end = ResidentBytes();
  const double requests = static_cast<double>(batches) * kBatch;
  state.SetItemsProcessed(static_cast<int64_t>(requests));
  state.counters["requests"] = requests;
  state.counters["growth_per_request"] = static_cast<double>(end - start) / requests;
  state.counters["vs_start"] = static_cast<double>(end) / static_cast<double>(start);
}
BENCHMARK(BM_ServerMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What one POST /soap costs a worker besides HTTP: the request decoded,
// the statement run, the reply encoded.
void BM_HandleRequest(benchmark::State& state) {
  QXR::Server::ConfigureSqliteForWorkers();  // as qxrhub's main does
  QXR::StatusOr<std::unique_ptr<QXR::Hub::Store>> store = QXR::Hub::OpenStore(DemoHub());
  if (!store.ok()) {
    state.SkipWithError(store.status().message().c_str());
    return;
  }
  (*store)->SetSnapshotWindow(QXR::Server::kSnapshotWindow);  // as a worker's
  const std::string request = QXR::Hub::EncodeSelectRequest(kStatement);
  for (auto _ : state) benchmark::DoNotOptimize(QXR::Hub::HandleRequest(**store, request));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleRequest);
BENCHMARK(BM_HandleRequest)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
