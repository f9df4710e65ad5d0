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
//   BM_AgentQueryRate/S  the agent query of one host (HOSTADDR LIKE
//                      '*<NM>host</NM>*' AND PRODUCT = ...) through one qxrhub
//                      with 8 workers and 16 keep-alive clients on store S (0
//                      the file, 1 PostgreSQL), hosts spread over the hub,
//                      against the look-up of a managed system by name in the
//                      same run; the same on a copy of the hub without the
//                      host-name index. "vs_by_name" is the agent query's rate
//                      over the by-name rate, "without_index_vs_by_name" the
//                      same on the copy, and "vs_without_index" the first over
//                      the second: how many times the index multiplies the
//                      agent query's rate, the machine's speed divided out.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <sqlite3.h>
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

#include "bench/bench_support.h"
#include "bench/in_process_hub.h"
#include "hub/files/hub_writer.h"
#include "hub/pg/pg_loader.h"
#include "hub/wire/soap.h"
#include "server/hub_server.h"
#include "testing/pg_cluster.h"
#include "testing/pg_hub.h"
#include "testing/temp_dir.h"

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
  // The same hub without the host-name index: a copy of the file, and a
  // database of its own.
  const std::string& plain_file() const { return plain_file_; }
  std::string plain_database() const { return cluster_->Conninfo("qxrhub", "qxrplain"); }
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
    if (s.ok()) s = MakePlainCopies();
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

  // The hub without the host-name index, in a file and in the database
  // "qxrplain" that the read-only role reads.
  QXR::Status MakePlainCopies() {
    plain_file_ = dir_.File("plain.hub");
    {
      std::ifstream in(file_, std::ios::binary);
      std::ofstream out(plain_file_, std::ios::binary);
      out << in.rdbuf();
      if (!out) return QXR::Status::Failed("cannot copy the hub file");
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open(plain_file_.c_str(), &raw);
    const bool dropped = rc == SQLITE_OK && sqlite3_exec(raw, "DROP INDEX INODESTS_HOSTNAME",
                                                         nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(raw);
    if (!dropped) return QXR::Status::Failed("cannot drop the host-name index of the copy");
    QXR::Status s = cluster_->Exec("CREATE DATABASE qxrplain");
    if (!s.ok()) return s;
    const std::string admin = cluster_->Conninfo("qxradmin", "qxrplain");
    QXR::StatusOr<QXR::Hub::LoadCounts> loaded =
        QXR::Hub::LoadPostgresFromHubFile(admin, plain_file_);
    if (!loaded.ok()) return loaded.status();
    PGconn* conn = PQconnectdb(admin.c_str());
    PGresult* res = PQexec(conn,
                           "DROP INDEX z3srv.inodests_hostname; "
                           "GRANT CONNECT ON DATABASE qxrplain TO qxrhub; "
                           "GRANT USAGE ON SCHEMA z3srv, qxr TO qxrhub; "
                           "GRANT SELECT ON z3srv.inodests, qxr.qxrdply TO qxrhub");
    const bool done = PQresultStatus(res) == PGRES_COMMAND_OK;
    const std::string why = PQerrorMessage(conn);
    PQclear(res);
    PQfinish(conn);
    return done ? QXR::Status::Ok() : QXR::Status::Failed("the plain database: " + why);
  }

  QXR::Testing::TempDir dir_;
  std::unique_ptr<QXR::Testing::PgCluster> cluster_;
  std::string file_;
  std::string plain_file_;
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
      [&] {
        return QxrcliRun({"--hub", pg.url(), "viewagent", "-t", "DB", "MQ", "-n", node});
      },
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

// Statements per second of `clients` keep-alive clients on `port` for
// `seconds`, each client sending statement(client, n) for n = 0, 1, ...;
// 0 when one failed or found nothing.
template <typename Statement>
double TimedRate(int port, int clients, double seconds, Statement statement) {
  std::atomic<bool> failed{false};
  std::atomic<long> sent{0};
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (long n = 0; Clock::now() < end && !failed; ++n) {
        httplib::Result res = client.Post("/soap", QXR::Hub::EncodeSelectRequest(statement(c, n)),
                                          "text/xml; charset=utf-8");
        if (!res || res->status != 200 || res->body.find("<ROW>") == std::string::npos) {
          failed = true;
        }
        ++sent;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? 0 : static_cast<double>(sent) / elapsed;
}

// The host a client's n-th statement asks for: spread over the hub, never
// the same page twice in a row.
std::string SpreadHost(int client, long n) {
  return QXR::Hub::GeneratedHostName(static_cast<int>((client * 7919L + n * 104729L) % Hosts()) +
                                     1);
}

std::string AgentQuery(int client, long n) {
  return "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;" +
         SpreadHost(client, n) + "&lt;/NM&gt;*' AND PRODUCT = 'DB'";
}

std::string ByName(int client, long n) {
  return "SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE "
         "NODE='" +
         SpreadHost(client, n) + ":DB'";
}

void BM_AgentQueryRate(benchmark::State& state) {
  Stores& stores = Stores::Get();
  if (!stores.error().empty()) {
    state.SkipWithError(stores.error().c_str());
    return;
  }
  const bool pg = state.range(0) == 1;
  constexpr int kWorkers = 8;
  constexpr int kClients = 2 * kWorkers;
  const double seconds = std::getenv("QXR_BENCH_SMOKE") != nullptr ? 0.05 : 2.0;
  InProcessHub indexed(pg ? stores.database() : stores.file(), kWorkers);
  InProcessHub plain(pg ? stores.plain_database() : stores.plain_file(), kWorkers);
  if (!indexed.error().empty() || !plain.error().empty()) {
    state.SkipWithError((indexed.error() + plain.error()).c_str());
    return;
  }
  double agent = 0;
  double by_name = 0;
  double plain_agent = 0;
  double plain_by_name = 0;
  for (auto _ : state) {
    agent += TimedRate(indexed.port(), kClients, seconds, AgentQuery);
    by_name += TimedRate(indexed.port(), kClients, seconds, ByName);
    plain_agent += TimedRate(plain.port(), kClients, seconds, AgentQuery);
    plain_by_name += TimedRate(plain.port(), kClients, seconds, ByName);
  }
  if (agent == 0 || by_name == 0 || plain_agent == 0 || plain_by_name == 0) {
    state.SkipWithError("a statement failed or found nothing");
    return;
  }
  const double ratio = agent / by_name;
  const double plain_ratio = plain_agent / plain_by_name;
  const auto n = static_cast<double>(state.iterations());
  state.counters["agent_per_s"] = agent / n;
  state.counters["by_name_per_s"] = by_name / n;
  state.counters["vs_by_name"] = ratio;
  state.counters["without_index_agent_per_s"] = plain_agent / n;
  state.counters["without_index_vs_by_name"] = plain_ratio;
  state.counters["vs_without_index"] = ratio / plain_ratio;
  state.counters["agents"] = Hosts() * 8.0;  // application agents
}
BENCHMARK(BM_AgentQueryRate)
    ->ArgName("pg")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
