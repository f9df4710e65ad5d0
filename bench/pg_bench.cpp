// Copyright the qxr authors.
// The hub on PostgreSQL against the hub file, through qxrhub on loopback,
// over a generated hub of 100,000 application agents (12,500 hosts of 8;
// QXR_BENCH_SMOKE=1 makes it 1,000) held in both stores. A cluster of the
// benchmark's own is started and stopped by pid, as in the tests, with
// shared_buffers of 1 GB so that the whole hub stays in its memory.
//   BM_PgTypeNodeRun   qxrcli -t DB MQ -n HOST through qxrhub on PostgreSQL
//                      against the same run through qxrhub on the file; the
//                      fastest of interleaved runs; "vs_sqlite" is the
//                      PostgreSQL run's wall time over the file's.
//   BM_PgWorkers/N     statements per second of one qxrhub with N workers on
//                      PostgreSQL: 2N keep-alive clients each sending the
//                      twelve statements of `-t DB MQ -n HOST` runs, hosts
//                      spread over the hub; "pg_runs_per_s" is that in runs,
//                      "vs_one_worker" the rate over N=1's, "vs_sqlite" over a
//                      qxrhub with N workers on the file.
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
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub_writer.h"
#include "hub/pg_loader.h"
#include "hub/soap.h"
#include "hub/test_dir.h"
#include "bench/bench_support.h"
#include "bench/in_process_hub.h"
#include "server/hub_server.h"
#include "tests/pg_cluster.h"
#include "tests/pg_hub.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

using QXR::Bench::Here;
using QXR::Bench::InProcessHub;
using QXR::Bench::QxrcliRun;

// QXR_PG_BENCH_HOSTS sizes the hub for a sizing run (125000: a million
// application agents).
int Hosts() {
  if (const char* hosts = std::getenv("QXR_PG_BENCH_HOSTS")) return std::max(1, std::atoi(hosts));
  return std::getenv("QXR_BENCH_SMOKE") != nullptr ? 125 : 12500;
}

// The two stores with the same data, made once for the whole program.
class Stores {
 public:
  // Made on first use and destroyed at exit, which stops the cluster (by
  // pid) and removes the files.
  static Stores& Get() {
    static Stores stores;
    return stores;
  }
  const std::string& error() const { return error_; }
  const std::string& file() const { return file_; }
  // Bytes of the two tables with their indexes, and of the hub file.
  double database_bytes() const { return database_bytes_; }
  double file_bytes() const { return file_bytes_; }
  std::string database() const { return cluster_->Conninfo("qxrhub"); }

 private:
  Stores() {
    std::string why;
    if (QXR::Testing::PgCluster::BinDir(&why).empty()) {
      error_ = why;
      return;
    }
    // Memory for the whole hub, as a production server would have it
    // (docs/scaling.md), rather than the tests' small buffers; the smoke run
    // keeps those, as it only has to run.
    QXR::StatusOr<std::unique_ptr<QXR::Testing::PgCluster>> cluster =
        QXR::Testing::PgCluster::Start(std::getenv("QXR_BENCH_SMOKE") != nullptr
                                           ? std::vector<std::string>{}
                                           : std::vector<std::string>{"shared_buffers=1GB"});
    if (!cluster.ok()) {
      error_ = cluster.status().message();
      return;
    }
    cluster_ = std::move(*cluster);
    file_ = dir_.File("generated.hub");
    QXR::Status s = QXR::Hub::WriteGeneratedHub(file_, QXR::Hub::GeneratedHubLayout{Hosts(), 8, 1});
    if (s.ok()) {
      QXR::StatusOr<QXR::Hub::LoadCounts> loaded =
          QXR::Hub::LoadPostgresFromHubFile(cluster_->Conninfo(), file_);
      if (!loaded.ok()) s = loaded.status();
    }
    if (s.ok()) s = cluster_->Exec(QXR::Testing::kReadOnlyRoleSql);
    if (!s.ok()) {
      error_ = s.message();
      return;
    }
    QXR::StatusOr<std::string> bytes = cluster_->Value(
        "SELECT pg_total_relation_size('z3srv.inodests') + pg_total_relation_size('qxr.qxrdply')");
    if (bytes.ok()) database_bytes_ = std::atof(bytes->c_str());
    std::ifstream in(file_, std::ios::binary | std::ios::ate);
    file_bytes_ = static_cast<double>(in.tellg());
  }

  QXR::Hub::TestDir dir_;
  std::unique_ptr<QXR::Testing::PgCluster> cluster_;
  std::string file_;
  std::string error_;
  double database_bytes_ = 0;
  double file_bytes_ = 0;
};

void BM_PgTypeNodeRun(benchmark::State& state) {
  Stores& stores = Stores::Get();
  if (!stores.error().empty()) {
    state.SkipWithError(stores.error().c_str());
    return;
  }
  InProcessHub file(stores.file(), 4);
  InProcessHub pg(stores.database(), 4);
  if (!file.error().empty() || !pg.error().empty()) {
    state.SkipWithError((file.error() + pg.error()).c_str());
    return;
  }
  int host = 1;
  std::string node;
  double file_s = 0;
  double pg_s = 0;
  const bool ran = QXR::Bench::FastestInterleaved(
      state,
      [&] {
        node = "host" + std::to_string(host);
        host = host % Hosts() + 97;  // hosts in turn, not one cached page
        return QxrcliRun({"--hub", file.url(), "viewagent", "-t", "DB", "MQ", "-n", node});
      },
      [&] { return QxrcliRun({"--hub", pg.url(), "viewagent", "-t", "DB", "MQ", "-n", node}); },
      &file_s, &pg_s);
  if (!ran) return;
  state.counters["sqlite_ms"] = 1000 * file_s;
  state.counters["pg_ms"] = 1000 * pg_s;
  state.counters["vs_sqlite"] = pg_s / file_s;
  state.counters["pg_bytes"] = stores.database_bytes();
  state.counters["file_bytes"] = stores.file_bytes();
}
BENCHMARK(BM_PgTypeNodeRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// The twelve statements of `qxrcli viewagent -t DB MQ -n HOST`, as the
// command composes them, with their values written as XML text.
std::vector<std::string> RunStatements(const std::string& host) {
  std::vector<std::string> run;
  for (const char* type : {"DB", "MQ"}) {
    const std::string agent = host + ":" + type;
    run.push_back("SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE NODE='" + host +
                  "' AND (PRODUCT = 'NT' OR PRODUCT = 'UX' OR PRODUCT = 'LZ')");
    run.push_back("SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;" + host +
                  "&lt;/NM&gt;*' AND PRODUCT = '" + type + "'");
    run.push_back(
        "SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE NODE='" +
        agent + "'");
    run.push_back("SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='" + agent + "'");
    run.push_back("SELECT PRODUCT FROM Z3SRV.INODESTS WHERE NODE='" + host + "'");
    run.push_back(
        "SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = '" +
        agent + "' AND NODEID = '" + host + "' AND PRODUCT = '" + type +
        "' AND COMMAND = 'GETCONFIG'");
  }
  return run;
}

// `clients` keep-alive clients, each sending the statements of `runs` runs
// for hosts spread over the hub; answers the statements per second, or 0
// when one failed.
double Rate(int port, int clients, int runs) {
  std::atomic<bool> failed{false};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  int statements = 0;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (int r = 0; r < runs; ++r) {
        const std::string host = "host" + std::to_string((c * 7919 + r * 104729) % Hosts() + 1);
        for (const std::string& sql : RunStatements(host)) {
          httplib::Result res =
              client.Post("/soap", QXR::Hub::EncodeSelectRequest(sql), "text/xml; charset=utf-8");
          if (!res || res->status != 200 || res->body.find("<ROW>") == std::string::npos) {
            failed = true;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  statements = clients * runs * static_cast<int>(RunStatements("h").size());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? 0 : statements / seconds;
}

double g_one_worker_rate = 0;

void BM_PgWorkers(benchmark::State& state) {
  Stores& stores = Stores::Get();
  if (!stores.error().empty()) {
    state.SkipWithError(stores.error().c_str());
    return;
  }
  const int workers = static_cast<int>(state.range(0));
  InProcessHub file(stores.file(), workers);
  InProcessHub pg(stores.database(), workers);
  if (!file.error().empty() || !pg.error().empty()) {
    state.SkipWithError((file.error() + pg.error()).c_str());
    return;
  }
  const int runs = std::getenv("QXR_BENCH_SMOKE") != nullptr ? 2 : 30;
  double pg_rate = 0;
  double file_rate = 0;
  for (auto _ : state) {
    file_rate += Rate(file.port(), 2 * workers, runs);
    pg_rate += Rate(pg.port(), 2 * workers, runs);
  }
  const auto n = static_cast<double>(state.iterations());
  pg_rate /= n;
  file_rate /= n;
  if (workers == 1) g_one_worker_rate = pg_rate;
  state.SetItemsProcessed(state.iterations() * 2 * workers * runs * 12);
  state.counters["pg_per_s"] = pg_rate;
  state.counters["pg_runs_per_s"] = pg_rate / 12;
  state.counters["sqlite_per_s"] = file_rate;
  state.counters["vs_sqlite"] = file_rate > 0 ? pg_rate / file_rate : 0;
  state.counters["vs_one_worker"] = g_one_worker_rate > 0 ? pg_rate / g_one_worker_rate : 0;
}
BENCHMARK(BM_PgWorkers)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
