// Copyright the qxr authors.
// Whole qxrcli runs against a qxrhub that runs the command itself, against
// the same runs on the hub file (embedded), in this process's time:
//
// - BM_ThroughALink: through a delaying proxy of this program (127.0.0.1,
//   QXR_BENCH_DELAY_MS each way, 10 by default), a -t run of eight types
//   on a host of 999 agents; "vs_budget" is the remote run's time over two
//   round trips of the link plus 1.3 times the embedded run (goal: at most
//   1); with QXR_BENCH_STATEMENTS=1 also "statements_path_ms", the same run
//   statement by statement (some 4,000 round trips: over a minute).
// - BM_OnLoopback: the shapes of the performance report on loopback, each
//   "vs_embedded" the remote run's time over the embedded run's (goal: at
//   most 1.2).
// - BM_RunsPerSecond: runs per second of one qxrhub with 8 run workers,
//   driven by 16 clients at once, over runs per second of 8 embedded runs
//   in parallel on the same file; "vs_embedded" (goal: at least 0.7).
// - BM_PeakMemoryByReply: qxrcli's peak memory over the largest reply it
//   holds in the run, that reply's size read from the hub's access log of
//   the same run: statement by statement against qxrhub
//   ("statements_vs_reply", goal: at most 3) and on the hub file
//   ("embedded_vs_reply"). The first look-up answers many rows of five
//   columns (wide), or the thru node's product look-up many of one
//   (narrow); the run shows one agent as ever.
//
// Each pair is run interleaved, the fastest of each kept. QXR_BENCH_RUNS
// sets the number of pairs (default 5, 1 with QXR_BENCH_SMOKE), and
// QXR_BENCH_SMOKE makes the hubs small and the throughput runs short.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "hub/files/hub_writer.h"
#include "testing/temp_dir.h"
#include "testing/tied_child.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using QXR::Bench::Here;
using QXR::Bench::QxrcliRun;

bool Smoke() { return std::getenv("QXR_BENCH_SMOKE") != nullptr; }

int Runs() {
  const char* runs = std::getenv("QXR_BENCH_RUNS");
  const int n = runs != nullptr ? std::atoi(runs) : 0;
  if (n > 0) return n;
  return Smoke() ? 1 : 5;
}

std::chrono::milliseconds Delay() {
  const char* ms = std::getenv("QXR_BENCH_DELAY_MS");
  return std::chrono::milliseconds(ms != nullptr && std::atoi(ms) > 0 ? std::atoi(ms) : 10);
}

// The folder of this program's files, removed with them at exit.
const QXR::Testing::TempDir& Scratch() {
  static const QXR::Testing::TempDir dir("run_bench.");
  return dir;
}

// Generated hubs, made once each and removed at the end.
class Hubs {
 public:
  std::string Path(int hosts, int agents) {
    const auto key = std::make_pair(hosts, agents);
    auto it = paths_.find(key);
    if (it != paths_.end()) return it->second;
    const std::string path =
        Scratch().File(std::to_string(hosts) + "x" + std::to_string(agents) + ".hub");
    const QXR::Status s = QXR::Hub::WriteGeneratedHub(path, {hosts, agents, 1});
    if (!s.ok()) {
      std::fprintf(stderr, "run_bench: %s\n", s.message().c_str());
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

// A qxrhub of this build on 127.0.0.1, stopped by its pid when it goes.
class Hub {
 public:
  // The server's log goes to `log`.
  Hub(const std::string& store, int run_workers, const std::string& log = "/dev/null") {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::vector<std::string> words = {Here() + "/qxrhub", "serve",
                                            "--store",          store,
                                            "--listen",         "127.0.0.1:0",
                                            "--run-workers",    std::to_string(run_workers),
                                            "--threads",        "8"};
    // The server ends with the benchmark, also with one that is killed.
    using QXR::Testing::ChildDescriptor;
    const int rc = QXR::Testing::StartTiedChild(
        pid_, words[0], words, nullptr,
        {ChildDescriptor::Open(0, "/dev/null", O_RDONLY), ChildDescriptor::Dup(1, out[1]),
         ChildDescriptor::Open(2, log, O_WRONLY | O_CREAT | O_TRUNC, 0600)});
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // "listening on 127.0.0.1:PORT"
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line += c;
    ::close(out[0]);
    const std::size_t colon = line.rfind(':');
    if (colon != std::string::npos) port_ = std::atoi(line.c_str() + colon + 1);
  }
  ~Hub() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A TCP proxy on 127.0.0.1 that holds every byte `delay` in each direction
// before passing it on, as a link of that latency and no bandwidth limit
// would: what arrives is forwarded in order, each piece once its time has
// come, without waiting for the pieces behind it.
class DelayingProxy {
 public:
  DelayingProxy(int target_port, std::chrono::milliseconds delay)
      : target_(target_port), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    if (::pipe(stop_) != 0) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~DelayingProxy() {
    if (thread_.joinable()) {
      const char byte = 0;
      (void)!::write(stop_[1], &byte, 1);
      thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  DelayingProxy(const DelayingProxy&) = delete;
  DelayingProxy& operator=(const DelayingProxy&) = delete;
  int port() const { return port_; }

 private:
  struct Piece {
    Clock::time_point due;
    std::string bytes;
  };
  // One direction of a connection.
  struct Way {
    int from = -1;
    int to = -1;
    std::deque<Piece> pending;
    bool ended = false;  // `from` has ended; `to` is shut when all went
  };
  struct Pair {
    Way up, down;
  };

  static int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }

  void Serve() {
    std::vector<std::unique_ptr<Pair>> pairs;
    for (;;) {
      // The next piece that falls due bounds the wait.
      Clock::time_point next = Clock::time_point::max();
      std::vector<pollfd> polls = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      std::vector<Way*> ways;
      for (auto& p : pairs) {
        for (Way* w : {&p->up, &p->down}) {
          if (!w->pending.empty()) next = std::min(next, w->pending.front().due);
          if (!w->ended) {
            polls.push_back({w->from, POLLIN, 0});
            ways.push_back(w);
          }
        }
      }
      int wait = -1;
      if (next != Clock::time_point::max()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(next - Clock::now()).count();
        wait = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
      }
      if (::poll(polls.data(), polls.size(), wait) < 0) continue;
      if (polls[0].revents != 0) break;
      if (polls[1].revents != 0) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          const int on = 1;
          ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          const int server = Connect(target_);
          if (server < 0) {
            ::close(client);
          } else {
            auto p = std::make_unique<Pair>();
            p->up.from = client;
            p->up.to = server;
            p->down.from = server;
            p->down.to = client;
            pairs.push_back(std::move(p));
          }
        }
      }
      for (std::size_t k = 0; k < ways.size(); ++k) {
        if (polls[k + 2].revents == 0) continue;
        Way& w = *ways[k];
        char buffer[64 * 1024];
        const ssize_t n = ::recv(w.from, buffer, sizeof buffer, 0);
        if (n > 0) {
          w.pending.push_back(
              {Clock::now() + delay_, std::string(buffer, static_cast<std::size_t>(n))});
        } else {
          w.ended = true;
          w.pending.push_back({Clock::now() + delay_, std::string()});  // the end, in its turn
        }
      }
      const Clock::time_point now = Clock::now();
      for (auto& p : pairs) {
        for (Way* w : {&p->up, &p->down}) {
          while (!w->pending.empty() && w->pending.front().due <= now) {
            const std::string& bytes = w->pending.front().bytes;
            if (bytes.empty()) {
              ::shutdown(w->to, SHUT_WR);
            } else {
              std::size_t sent = 0;
              while (sent < bytes.size()) {
                const ssize_t m =
                    ::send(w->to, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (m <= 0) break;
                sent += static_cast<std::size_t>(m);
              }
            }
            w->pending.pop_front();
          }
        }
      }
      // A pair whose both ways have ended and gone out is closed.
      for (auto it = pairs.begin(); it != pairs.end();) {
        Pair& p = **it;
        if (p.up.ended && p.down.ended && p.up.pending.empty() && p.down.pending.empty()) {
          ::close(p.up.from);
          ::close(p.down.from);
          it = pairs.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& p : pairs) {
      ::close(p->up.from);
      ::close(p->down.from);
    }
  }

  int target_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

const std::vector<std::string> kEightTypes = {"DB", "MQ", "WA", "JV", "HT", "OQ", "KV", "RP"};

std::vector<std::string> TypesOnNode(int host) {
  std::vector<std::string> command = {"viewagent", "-t"};
  command.insert(command.end(), kEightTypes.begin(), kEightTypes.end());
  command.insert(command.end(), {"-n", QXR::Hub::GeneratedHostName(host)});
  return command;
}

std::vector<std::string> FiftyNames(int hosts) {
  std::vector<std::string> command = {"viewagent", "-m"};
  for (int i = 0; i < 50; ++i) {
    const int host = 1 + (i * 37) % hosts;
    command.push_back(QXR::Hub::GeneratedHostName(host) + ":" + kEightTypes[i % 8]);
  }
  return command;
}

std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

std::string Url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The remote and the embedded run of `command`, interleaved.
struct Pair {
  double remote_s = 0;
  double embedded_s = 0;
};
bool TimePair(benchmark::State& state, const std::string& hub, int port,
              const std::vector<std::string>& command, Pair* pair,
              const std::vector<std::string>& remote_options = {}) {
  const std::vector<std::string> remote = With(With({"--hub", Url(port)}, remote_options), command);
  const std::vector<std::string> embedded = With({"--hub", hub}, command);
  // Once each before timing: the server's workers and the page cache warm.
  if (QxrcliRun(remote) < 0 || QxrcliRun(embedded) < 0) {
    state.SkipWithError("a run failed");
    return false;
  }
  return QXR::Bench::FastestInterleaved(
      state, [&] { return QxrcliRun(remote); }, [&] { return QxrcliRun(embedded); },
      &pair->remote_s, &pair->embedded_s);
}

void BM_ThroughALink(benchmark::State& state) {
  const std::string hub = TheHubs().Path(1, Smoke() ? 99 : 999);
  if (hub.empty()) return state.SkipWithError("the hub cannot be made");
  Hub server(hub, 4);
  if (server.port() == 0) return state.SkipWithError("qxrhub did not start");
  DelayingProxy link(server.port(), Delay());
  const std::vector<std::string> command = TypesOnNode(1);
  Pair run;
  if (!TimePair(state, hub, link.port(), command, &run)) return;
  // The statements one by one through the same link, once: what it cost
  // before the hub ran the command.
  if (std::getenv("QXR_BENCH_STATEMENTS") != nullptr) {
    state.counters["statements_path_ms"] =
        QxrcliRun(
            With({"--hub", Url(link.port()), "--hub-protocol", "statements", "--timeout", "600"},
                 command)) *
        1e3;
  }
  const double round_trip_s = 2 * std::chrono::duration<double>(Delay()).count();
  const double budget_s = 2 * round_trip_s + 1.3 * run.embedded_s;
  state.counters["remote_ms"] = run.remote_s * 1e3;
  state.counters["embedded_ms"] = run.embedded_s * 1e3;
  state.counters["budget_ms"] = budget_s * 1e3;
  state.counters["vs_budget"] = run.remote_s / budget_s;
}
BENCHMARK(BM_ThroughALink)->Iterations(Runs())->Unit(benchmark::kMillisecond);

// The shapes of the performance report: {hosts, agents, -t or -m}.
struct Shape {
  int hosts;
  int agents;
  bool by_type;
};
const Shape kShapes[] = {
    {1, 999, true},     // one node with 999 agents, -t with 8 types
    {10000, 9, true},   // 100,000 agents, 9 found
    {100, 999, false},  // 100 x 999 agents, -m with 50 names
    {100, 9, true},     // growth: 1,000 agents
    {100, 9, false},    // 1,000 agents, -m
    {1000, 9, true},    // 10,000 agents
    {1000, 9, false},   // 10,000 agents, -m
    {10000, 9, false},  // 100,000 agents, -m
};

void BM_OnLoopback(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const int hosts = Smoke() ? std::min(shape.hosts, 100) : shape.hosts;
  const std::string hub = TheHubs().Path(hosts, shape.agents);
  if (hub.empty()) return state.SkipWithError("the hub cannot be made");
  Hub server(hub, 4);
  if (server.port() == 0) return state.SkipWithError("qxrhub did not start");
  const std::vector<std::string> command =
      shape.by_type ? TypesOnNode(hosts / 2 + 1) : FiftyNames(hosts);
  Pair run;
  if (!TimePair(state, hub, server.port(), command, &run)) return;
  state.counters["agents"] = static_cast<double>(hosts) * (shape.agents + 1);
  state.counters["remote_ms"] = run.remote_s * 1e3;
  state.counters["embedded_ms"] = run.embedded_s * 1e3;
  state.counters["vs_embedded"] = run.remote_s / run.embedded_s;
}
BENCHMARK(BM_OnLoopback)
    ->DenseRange(0, static_cast<int>(sizeof kShapes / sizeof kShapes[0]) - 1)
    ->Iterations(Runs())
    ->Unit(benchmark::kMillisecond);

// Runs of `args` in `clients` loops at once for `seconds`; runs per second.
double RunsPerSecond(const std::vector<std::string>& args, int clients, double seconds) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  std::vector<std::thread> loops;
  const Clock::time_point start = Clock::now();
  for (int k = 0; k < clients; ++k) {
    loops.emplace_back([&] {
      while (Clock::now() < end) {
        if (QxrcliRun(args) < 0) {
          failed = true;
          return;
        }
        ++done;
      }
    });
  }
  for (std::thread& t : loops) t.join();
  if (failed) return -1;
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_RunsPerSecond(benchmark::State& state) {
  const std::string hub = TheHubs().Path(Smoke() ? 10 : 100, Smoke() ? 99 : 999);
  if (hub.empty()) return state.SkipWithError("the hub cannot be made");
  Hub server(hub, 8);
  if (server.port() == 0) return state.SkipWithError("qxrhub did not start");
  const std::vector<std::string> command = TypesOnNode(1);
  const double seconds = Smoke() ? 0.3 : 3;
  double remote = 0;
  double embedded = 0;
  for (auto _ : state) {
    const double r = RunsPerSecond(With({"--hub", Url(server.port())}, command), 16, seconds);
    const double e = RunsPerSecond(With({"--hub", hub}, command), 8, seconds);
    if (r < 0 || e < 0) return state.SkipWithError("a run failed");
    remote = std::max(remote, r);
    embedded = std::max(embedded, e);
  }
  state.counters["remote_runs_per_s"] = remote;
  state.counters["embedded_runs_per_s"] = embedded;
  state.counters["vs_embedded"] = remote / embedded;
}
BENCHMARK(BM_RunsPerSecond)->Iterations(Smoke() ? 1 : 3)->Unit(benchmark::kMillisecond);

// A hub file of one host and its agent in which the agent's row
// (`agent_copied`), or else the host's, stands `rows` times, so that the
// look-up of that name answers as many rows. Answers the agent's name.
std::string WriteHubWithCopies(const std::string& path, bool agent_copied, int rows) {
  if (!QXR::Hub::WriteGeneratedHub(path, {1, 1, 1}).ok()) return "";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return "";
  }
  const std::string host = QXR::Hub::GeneratedHostName(1);
  std::string agent;
  sqlite3_stmt* stmt = nullptr;
  const std::string find = "SELECT NODE FROM INODESTS WHERE THRUNODE = '" + host + "'";
  if (sqlite3_prepare_v2(db, find.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    agent = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  const std::string copies =
      "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " +
      std::to_string(rows - 1) + ") INSERT INTO INODESTS SELECT i.* FROM INODESTS i, n WHERE " +
      "i.NODE = '" + (agent_copied ? agent : host) + "'";
  if (agent.empty() || sqlite3_exec(db, copies.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    agent.clear();
  }
  sqlite3_close(db);
  return agent;
}

// The peak resident memory of one qxrcli run with `args` in KiB, its
// streams on /dev/null; negative when it did not end with 0.
long PeakKib(const std::vector<std::string>& args) {
  std::vector<std::string> words = {Here() + "/qxrcli"};
  words.insert(words.end(), args.begin(), args.end());
  using QXR::Testing::ChildDescriptor;
  pid_t pid = -1;
  if (QXR::Testing::StartTiedChild(pid, words[0], words, nullptr,
                                   {ChildDescriptor::Open(0, "/dev/null", O_RDONLY),
                                    ChildDescriptor::Open(1, "/dev/null", O_WRONLY),
                                    ChildDescriptor::Open(2, "/dev/null", O_WRONLY)}) != 0) {
    return -1;
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

// The largest reply of the access lines of /soap in `log`, in bytes.
double LargestReply(const std::string& log) {
  std::ifstream in(log);
  double largest = 0;
  const std::string mark = " POST /soap 200 ";
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(mark);
    if (at != std::string::npos)
      largest = std::max(largest, std::atof(line.c_str() + at + mark.size()));
  }
  return largest;
}

void BM_PeakMemoryByReply(benchmark::State& state) {
  const bool wide = state.range(0) == 0;
  // Near the most that the hub's reply cap lets each shape answer.
  const int rows = Smoke() ? 2000 : wide ? 110000 : 440000;
  const std::string stem = Scratch().File(wide ? "wide" : "narrow");
  const std::string hub = stem + ".hub";
  const std::string log = stem + ".log";
  struct Removed {
    std::vector<std::string> paths;
    ~Removed() {
      for (const std::string& p : paths) ::unlink(p.c_str());
    }
  } removed{{hub, log}};
  const std::string agent = WriteHubWithCopies(hub, wide, rows);
  if (agent.empty()) return state.SkipWithError("the hub cannot be made");
  const std::vector<std::string> command = {"viewagent", "-m", agent};
  long statements_kib = 0;
  long embedded_kib = 0;
  double reply = 0;
  for (auto _ : state) {
    {
      Hub server(hub, 1, log);
      if (server.port() == 0) return state.SkipWithError("qxrhub did not start");
      const long kib =
          PeakKib(With({"--hub", Url(server.port()), "--hub-protocol", "statements"}, command));
      if (kib < 0) return state.SkipWithError("the run against qxrhub failed");
      statements_kib = std::max(statements_kib, kib);
    }  // stopped: its log is whole
    reply = std::max(reply, LargestReply(log));
    const long kib = PeakKib(With({"--hub", hub}, command));
    if (kib < 0) return state.SkipWithError("the run on the hub file failed");
    embedded_kib = std::max(embedded_kib, kib);
  }
  if (reply <= 0) return state.SkipWithError("no reply in the hub's log");
  state.counters["rows"] = rows;
  state.counters["reply_mb"] = reply / 1e6;
  state.counters["statements_peak_mb"] = static_cast<double>(statements_kib) * 1024 / 1e6;
  state.counters["embedded_peak_mb"] = static_cast<double>(embedded_kib) * 1024 / 1e6;
  state.counters["statements_vs_reply"] = static_cast<double>(statements_kib) * 1024 / reply;
  state.counters["embedded_vs_reply"] = static_cast<double>(embedded_kib) * 1024 / reply;
}
BENCHMARK(BM_PeakMemoryByReply)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
