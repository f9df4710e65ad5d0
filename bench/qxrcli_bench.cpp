// Copyright the qxr authors.
// Whole runs of qxrcli against the raw SQLite engine running the very same
// statements. The statement stream of a run is captured through the host's
// statement log (QXR_TRACE=hub), then this program replays it in a process
// of its own as a careful user of the engine would: one read transaction for
// the whole stream, the values bound as parameters so that each statement
// shape is prepared once, every value of every row read. Both sides are whole
// processes, run interleaved; each figure is the minimum over the runs, and
// "vs_raw" is qxrcli's time over the replay's. The one-name run is compared
// with raw_replay (raw_replay.c) instead, a plain C program that runs the
// same statements on the same file with the system's SQLite: what qxrcli
// costs beyond the engine, start-up included; and with raw_replay_cxx, the
// same program with the C++ runtime loaded and started.
//
// Hubs of more than 100,000 agents are made only with QXR_BENCH_LARGE=1 (a
// hub of a million agents takes a minute to write). QXR_BENCH_RUNS sets the
// number of interleaved runs (default 5, 1 with QXR_BENCH_SMOKE);
// QXR_BENCH_QXRCLI times another
// build's qxrcli against the same statements.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_support.h"
#include "hub/files/hub_writer.h"
#include "hub/sql/statement_shape.h"
#include "hub/sqlite/like.h"
#include "hub/wire/soap.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The folder of this program's files, removed with them at exit.
const QXR::Testing::TempDir& Scratch() {
  static const QXR::Testing::TempDir dir("qxrcli_bench.");
  return dir;
}

using QXR::Bench::Here;

std::string SelfPath() { return Here() + "/qxrcli_bench"; }
std::string QxrcliPath() { return Here() + "/qxrcli"; }
// The qxrcli that is timed: this build's, or QXR_BENCH_QXRCLI (another
// build, to compare; the statements are still captured with this build's).
std::string TimedQxrcliPath() {
  const char* other = std::getenv("QXR_BENCH_QXRCLI");
  return other != nullptr && *other != '\0' ? other : QxrcliPath();
}

int Runs() {
  const char* runs = std::getenv("QXR_BENCH_RUNS");
  const int n = runs != nullptr ? std::atoi(runs) : 0;
  if (n > 0) return n;
  // The smoke run of the benchmarks: each once.
  return std::getenv("QXR_BENCH_SMOKE") != nullptr ? 1 : 5;
}

bool LargeHubs() {
  const char* large = std::getenv("QXR_BENCH_LARGE");
  return large != nullptr && std::strcmp(large, "1") == 0;
}

// One finished child process.
struct Ran {
  int exit_code = -1;
  double ms = 0;
  long peak_rss_kb = 0;
};

// The child side of Spawn: runs `argv` with standard output and error
// thrown away and writes "exit ms peak_rss_kb" to standard output. A fresh
// process of its own, because a child's peak memory counts that of the
// address space it was started from, and this program's is the larger.
int Measure(char** argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 1;
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return 1;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("%d %.6f %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, ms, usage.ru_maxrss);
  return 0;
}

// Runs `argv` through Measure with the QXR_ settings of this process
// replaced by `env`.
Ran Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int pipe_fds[2];
  Ran ran;
  if (::pipe(pipe_fds) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> measured = {SelfPath(), "--measure"};
  measured.insert(measured.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const std::string& a : measured) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> kept;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "QXR_", 4) != 0) kept.emplace_back(*e);
  }
  kept.insert(kept.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (const std::string& e : kept) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[256];
  ssize_t n = 0;
  while (rc == 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (rc != 0) return ran;
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::istringstream(report) >> ran.exit_code >> ran.ms >> ran.peak_rss_kb;
  return ran;
}

// Generated hubs, made once per layout and removed at exit.
class Hubs {
 public:
  // Empty when the hub cannot be made; the reason is printed.
  std::string Path(int hosts, int agents) {
    const auto key = std::make_pair(hosts, agents);
    auto it = paths_.find(key);
    if (it != paths_.end()) return it->second;
    const std::string path =
        Scratch().File(std::to_string(hosts) + "x" + std::to_string(agents) + ".hub");
    QXR::Status s = QXR::Hub::WriteGeneratedHub(path, {hosts, agents, 1});
    if (!s.ok()) {
      std::fprintf(stderr, "qxrcli_bench: %s\n", s.message().c_str());
      return "";
    }
    return paths_.emplace(key, path).first->second;
  }

 private:
  std::map<std::pair<int, int>, std::string> paths_;
};

Hubs& TheHubs() {
  static Hubs hubs;
  return hubs;
}

// Undoes the statement log's escapes.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    if (next == 'n') {
      out += '\n';
    } else if (next == 't') {
      out += '\t';
    } else if (next == 'r') {
      out += '\r';
    } else if (next == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (next == 'u' && i + 4 < text.size()) {
      // A C1 control character, U+0080 to U+009F, in UTF-8.
      const int code = std::stoi(text.substr(i + 1, 4), nullptr, 16);
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
      i += 4;
    } else {
      out += next;
    }
  }
  return out;
}

// The statements of one qxrcli run as the hub received them (entities
// decoded), read from its statement log.
std::vector<std::string> CaptureStatements(const std::vector<std::string>& argv,
                                           std::string* error) {
  const std::string log = Scratch().File("statements.log");
  ::unlink(log.c_str());
  Ran ran = Spawn(argv, {"QXR_TRACE=hub", "QXR_TRACE_FILE=" + log});
  std::ifstream in(log);
  std::vector<std::string> statements;
  std::string line;
  static const std::string kMark = " HUB statement: ";
  while (std::getline(in, line)) {
    const std::size_t mark = line.find(kMark);
    if (mark == std::string::npos) continue;
    const std::size_t text = line.find(" ms: ", mark);
    if (text == std::string::npos) continue;
    const std::string composed = Unescape(line.substr(text + 5));
    QXR::StatusOr<std::string> sql =
        QXR::Hub::DecodeSelectRequest(QXR::Hub::EncodeSelectRequest(composed));
    if (sql.ok()) statements.push_back(*sql);
  }
  ::unlink(log.c_str());
  if (ran.exit_code != 0) *error = "qxrcli ended with " + std::to_string(ran.exit_code);
  if (statements.empty() && error->empty()) *error = "the statement log is empty";
  return statements;
}

// like() of the hub's dialect for the replay, its pattern compiled once per
// statement.
void ReplayLike(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  }
  const auto text = [](sqlite3_value* v) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p != nullptr ? p : "",
                            static_cast<std::size_t>(sqlite3_value_bytes(v)));
  };
  auto* pattern = static_cast<QXR::Hub::LikePattern*>(sqlite3_get_auxdata(ctx, 0));
  if (pattern == nullptr) {
    QXR::StatusOr<QXR::Hub::LikePattern> compiled =
        QXR::Hub::LikePattern::Compile(text(argv[0]), argc == 3 ? text(argv[2]) : "");
    if (!compiled.ok()) return sqlite3_result_error(ctx, "bad pattern", -1);
    pattern = new QXR::Hub::LikePattern(std::move(*compiled));
    sqlite3_set_auxdata(ctx, 0, pattern, [](void* p) {
      std::default_delete<QXR::Hub::LikePattern>()(static_cast<QXR::Hub::LikePattern*>(p));
    });
    pattern = static_cast<QXR::Hub::LikePattern*>(sqlite3_get_auxdata(ctx, 0));
    if (pattern == nullptr) return sqlite3_result_error_nomem(ctx);
  }
  QXR::StatusOr<bool> match = pattern->Match(text(argv[1]));
  sqlite3_result_int(ctx, match.ok() && *match ? 1 : 0);
}

// The raw engine's side: the statements of `file` (each ended by a NUL
// byte) on the hub, in one read transaction, each text prepared once, every
// value of every row read. Exit 0, or 1 with the reason on stderr.
int Replay(const char* hub, const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> statements;
  std::string sql;
  while (std::getline(in, sql, '\0')) statements.push_back(sql);

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr) !=
      SQLITE_OK) {
    return 1;
  }
  const std::string uri = std::string("file:") + hub + "?mode=ro";
  for (const char* schema : {"Z3SRV", "QXR"}) {
    char* attach = sqlite3_mprintf("ATTACH DATABASE %Q AS %s", uri.c_str(), schema);
    const int rc = sqlite3_exec(db, attach, nullptr, nullptr, nullptr);
    sqlite3_free(attach);
    if (rc != SQLITE_OK) {
      std::fprintf(stderr, "replay: %s\n", sqlite3_errmsg(db));
      return 1;
    }
  }
  for (int args : {2, 3}) {
    sqlite3_create_function(db, "like", args, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                            &ReplayLike, nullptr, nullptr);
  }
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  // Values bound as parameters, as a program written for the engine would
  // pass them: one prepared statement per shape.
  std::unordered_map<std::string, sqlite3_stmt*> prepared;
  std::size_t bytes = 0;
  for (const std::string& statement : statements) {
    const QXR::Hub::StatementShape shape = QXR::Hub::ShapeOf(statement);
    const std::string& text = shape.shaped ? shape.text : statement;
    sqlite3_stmt*& stmt = prepared[text];
    if (stmt == nullptr &&
        sqlite3_prepare_v3(db, text.c_str(), static_cast<int>(text.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      // A statement the hub answered with a fault is a fault here too.
      continue;
    }
    for (std::size_t k = 0; shape.shaped && k < shape.literals.size(); ++k) {
      const std::string& v = shape.literals[k].value;
      sqlite3_bind_text(stmt, static_cast<int>(k + 1), v.data(), static_cast<int>(v.size()),
                        SQLITE_STATIC);
    }
    const int columns = sqlite3_column_count(stmt);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) {
        sqlite3_column_text(stmt, c);
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
      }
    }
    sqlite3_reset(stmt);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  for (auto& entry : prepared) sqlite3_finalize(entry.second);
  sqlite3_close(db);
  return bytes > 0 || statements.empty() ? 0 : 1;
}

// What one comparison measured: minimum times and the largest peak memory.
struct Figures {
  double qxrcli_ms = 1e300;
  double raw_ms = 1e300;
  double raw_cxx_ms = 1e300;  // Baseline::kRawC only: raw_replay_cxx
  long qxrcli_rss_kb = 0;
  long raw_rss_kb = 0;
  std::size_t statements = 0;
};

// The program that runs the captured statements: this one's --replay (a
// C++ program with the engine, its values bound as parameters), or the
// plain C raw_replay.
enum class Baseline { kReplay, kRawC };

// Runs qxrcli with `command` on the hub and the replay of its statements,
// interleaved, once per benchmark iteration.
bool Compare(benchmark::State& state, int hosts, int agents,
             const std::vector<std::string>& command, Figures* figures,
             Baseline baseline = Baseline::kReplay) {
  const std::string hub = TheHubs().Path(hosts, agents);
  if (hub.empty()) {
    state.SkipWithError("the hub cannot be made");
    return false;
  }
  std::vector<std::string> argv = {QxrcliPath(), "--hub", hub};
  argv.insert(argv.end(), command.begin(), command.end());
  std::string error;
  const std::vector<std::string> statements = CaptureStatements(argv, &error);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return false;
  }
  const std::string stream = Scratch().File("statements");
  {
    std::ofstream out(stream, std::ios::binary);
    for (const std::string& s : statements) out << s << '\0';
  }
  const std::vector<std::string> replay =
      baseline == Baseline::kReplay ? std::vector<std::string>{SelfPath(), "--replay", hub, stream}
                                    : std::vector<std::string>{Here() + "/raw_replay", hub, stream};
  figures->statements = statements.size();
  std::vector<std::string> timed = argv;
  timed[0] = TimedQxrcliPath();
  // The plain C program once more with the C++ runtime loaded, which a C
  // program does not need and qxrcli and its plug-in do.
  std::vector<std::string> replay_cxx = replay;
  if (baseline == Baseline::kRawC) replay_cxx[0] = Here() + "/raw_replay_cxx";
  for (auto _ : state) {
    const Ran cli = Spawn(timed, {});
    const Ran raw = Spawn(replay, {});
    const Ran raw_cxx = baseline == Baseline::kRawC ? Spawn(replay_cxx, {}) : Ran{0, 0, 0};
    if (cli.exit_code != 0 || raw.exit_code != 0 || raw_cxx.exit_code != 0) {
      state.SkipWithError("a run failed");
      break;
    }
    figures->qxrcli_ms = std::min(figures->qxrcli_ms, cli.ms);
    figures->raw_ms = std::min(figures->raw_ms, raw.ms);
    if (baseline == Baseline::kRawC)
      figures->raw_cxx_ms = std::min(figures->raw_cxx_ms, raw_cxx.ms);
    figures->qxrcli_rss_kb = std::max(figures->qxrcli_rss_kb, cli.peak_rss_kb);
    figures->raw_rss_kb = std::max(figures->raw_rss_kb, raw.peak_rss_kb);
    state.SetIterationTime(cli.ms / 1000.0);
  }
  ::unlink(stream.c_str());
  state.counters["qxrcli_ms"] = figures->qxrcli_ms;
  state.counters["raw_ms"] = figures->raw_ms;
  state.counters["vs_raw"] = figures->qxrcli_ms / figures->raw_ms;
  if (baseline == Baseline::kRawC) {
    state.counters["raw_cxx_ms"] = figures->raw_cxx_ms;
    state.counters["vs_raw_cxx"] = figures->qxrcli_ms / figures->raw_cxx_ms;
  }
  state.counters["statements"] = static_cast<double>(figures->statements);
  return true;
}

const std::vector<std::string> kEightTypes = {"DB", "MQ", "WA", "JV", "HT", "OQ", "KV", "RP"};

std::vector<std::string> TypesOnNode(int host) {
  std::vector<std::string> command = {"viewagent", "-t"};
  command.insert(command.end(), kEightTypes.begin(), kEightTypes.end());
  command.insert(command.end(), {"-n", QXR::Hub::GeneratedHostName(host)});
  return command;
}

// 50 managed systems spread over the hosts and the codes.
std::vector<std::string> FiftyNames(int hosts) {
  std::vector<std::string> command = {"viewagent", "-m"};
  for (int i = 0; i < 50; ++i) {
    const int host = 1 + (i * 37) % hosts;
    command.push_back(QXR::Hub::GeneratedHostName(host) + ":" + kEightTypes[i % 8]);
  }
  return command;
}

// The three runs of the goals.
void BM_OneNode999Agents(benchmark::State& state) {
  Figures f;
  Compare(state, 1, 999, TypesOnNode(1), &f);
}
BENCHMARK(BM_OneNode999Agents)->UseManualTime()->Iterations(Runs())->Unit(benchmark::kMillisecond);

void BM_HundredThousandAgentsNineFound(benchmark::State& state) {
  Figures f;
  Compare(state, 10000, 9, TypesOnNode(5000), &f);
}
BENCHMARK(BM_HundredThousandAgentsNineFound)
    ->UseManualTime()
    ->Iterations(Runs())
    ->Unit(benchmark::kMillisecond);

void BM_FiftyNamesOf100x999(benchmark::State& state) {
  Figures f;
  Compare(state, 100, 999, FiftyNames(100), &f);
}
BENCHMARK(BM_FiftyNamesOf100x999)
    ->UseManualTime()
    ->Iterations(Runs())
    ->Unit(benchmark::kMillisecond);

// A small run: -m with one name on a hub of 100,000 agents, against the
// plain C program; "vs_raw" is qxrcli's time over raw_replay's,
// "vs_raw_cxx" over that of the same C program with the C++ runtime loaded
// (raw_replay_cxx): what qxrcli costs beyond the engine and that runtime.
void BM_OneNameAgainstRawC(benchmark::State& state) {
  Figures f;
  Compare(state, 10000, 9, {"viewagent", "-m", QXR::Hub::GeneratedHostName(5000) + ":DB"}, &f,
          Baseline::kRawC);
}
BENCHMARK(BM_OneNameAgainstRawC)
    ->UseManualTime()
    ->Iterations(Runs())
    ->Unit(benchmark::kMillisecond);

// Growth with the hub's size: hosts of nine application agents each (and
// their operating-system agent), 1,000 to 1,000,000 agents. "vs_smallest"
// is the time over that of the 1,000-agent hub, "growth_per_decade" the
// tenfold logarithm of the time over that of the hub a tenth the size:
// both stay near 1 and 0 for -t (the agent look-up reads the host-name
// index) and for -m.
std::map<std::string, double>& Smallest() {
  static std::map<std::string, double> smallest;
  return smallest;
}
std::map<std::string, double>& Previous() {
  static std::map<std::string, double> previous;
  return previous;
}

void Growth(benchmark::State& state, const char* kind) {
  const int agents = static_cast<int>(state.range(0));
  if (agents > 100000 && !LargeHubs()) {
    state.SkipWithError("set QXR_BENCH_LARGE=1 for hubs over 100,000 agents");
    for (auto _ : state) {
    }
    return;
  }
  const int hosts = agents / 10;
  Figures f;
  const bool by_type = std::strcmp(kind, "-t") == 0;
  if (!Compare(state, hosts, 9, by_type ? TypesOnNode(hosts / 2 + 1) : FiftyNames(hosts), &f)) {
    return;
  }
  auto& smallest = Smallest()[kind];
  if (agents == 1000) smallest = f.qxrcli_ms;
  if (smallest > 0) state.counters["vs_smallest"] = f.qxrcli_ms / smallest;
  auto& previous = Previous()[kind];
  if (previous > 0 && agents > 1000) {
    state.counters["growth_per_decade"] = std::log10(f.qxrcli_ms / previous);
  }
  previous = f.qxrcli_ms;
}
void BM_GrowthByType(benchmark::State& state) { Growth(state, "-t"); }
void BM_GrowthByName(benchmark::State& state) { Growth(state, "-m"); }
BENCHMARK(BM_GrowthByType)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->UseManualTime()
    ->Iterations(Runs())
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowthByName)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->UseManualTime()
    ->Iterations(Runs())
    ->Unit(benchmark::kMillisecond);

// Peak memory of qxrcli for one node showing 10 to 999 agents (all of them
// of the eight types): "rss_vs_fewest" is the peak over that of the
// 10-agent run, which stays near 1 when memory does not grow with the
// number of agents shown.
void BM_PeakMemoryByAgentsShown(benchmark::State& state) {
  static double fewest = 0;
  const int agents = static_cast<int>(state.range(0));
  Figures f;
  if (!Compare(state, 1, agents, TypesOnNode(1), &f)) return;
  if (agents == 10) fewest = static_cast<double>(f.qxrcli_rss_kb);
  state.counters["peak_rss_kb"] = static_cast<double>(f.qxrcli_rss_kb);
  state.counters["raw_rss_kb"] = static_cast<double>(f.raw_rss_kb);
  if (fewest > 0) state.counters["rss_vs_fewest"] = static_cast<double>(f.qxrcli_rss_kb) / fewest;
}
BENCHMARK(BM_PeakMemoryByAgentsShown)
    ->Arg(10)
    ->Arg(100)
    ->Arg(999)
    ->UseManualTime()
    ->Iterations(Runs())
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--replay") == 0) return Replay(argv[2], argv[3]);
  if (argc >= 3 && std::strcmp(argv[1], "--measure") == 0) return Measure(argv + 2);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
