// Copyright the qxr authors.
// qxrhub under load, as its own process on loopback, driven by wrk, against
// nginx started here on a loopback port serving a body of the same size in
// the same run (every figure of speed is a ratio of two runs made here):
//   BM_OneConnection      POST /soap of the by-name statement of a
//                         100,000-agent hub on 1 connection; "vs_nginx" the
//                         median of the paired rounds' ratios of qxrhub's
//                         rate over nginx's (goal: at least 1.0)
//   BM_SixtyFourConnections  the same on 64 connections (goal: at least 0.8,
//                         with qxrhub's p99 under 5 ms)
//   BM_NormalClientUnderAttack  one normal client's p99 alone, and with 1,000
//                         silent, 1,000 idle keep-alive and 100 trickling
//                         connections open; "p99_rise_ms" the difference
//                         (goal: under 10)
//   BM_IdleConnections    10,000 idle keep-alive connections held; the
//                         server's resident memory (goal: under 200 MB)
//   BM_MillionRequests    the server's resident memory over a million
//                         requests after a warm-up; "vs_start" (flat: 1)
// nginx and qxrhub get the same number of threads that serve connections
// (QXR_BENCH_LOOPS, default 4: nginx's worker processes, qxrhub's event
// loops); qxrhub also has its 4 store workers. With QXR_BENCH_SMOKE=1 every
// run is short and small (a 1,000-host hub, 100 of each attacker, 500 idle
// connections, 20,000 requests): it must run, not measure.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "hub/files/hub_writer.h"
#include "hub/wire/soap.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using QXR::Bench::Here;

bool Smoke() { return std::getenv("QXR_BENCH_SMOKE") != nullptr; }

int Loops() {
  const char* text = std::getenv("QXR_BENCH_LOOPS");
  const int n = text != nullptr ? std::atoi(text) : 4;
  return n > 0 ? n : 4;
}

// Seconds of one wrk run, and rounds of each pair.
int RunSeconds() { return Smoke() ? 1 : 3; }
int Rounds() { return Smoke() ? 1 : 5; }

constexpr char kNginx[] = "/usr/sbin/nginx";
constexpr char kWrk[] = "/usr/bin/wrk";

std::string Statement() {
  return "SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE "
         "NODE='" +
         QXR::Hub::GeneratedHostName(Smoke() ? 77 : 777) + ":DB'";
}

// --- Processes.

// Starts `argv` with stdout on `out` (-1: /dev/null) and stderr on `err`.
// The child ends with this process, should this one be killed: nothing it
// started is left running.
pid_t Spawn(std::vector<std::string> argv, int out = -1, int err = -1) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    dup2(null_in, 0);
    dup2(out >= 0 ? out : null_out, 1);
    dup2(err >= 0 ? err : null_out, 2);
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  close(null_in);
  close(null_out);
  return pid;
}

// Runs `argv` to its end; its standard output.
std::string Capture(const std::vector<std::string>& argv) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return "";
  const pid_t pid = Spawn(argv, p[1]);
  close(p[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(p[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(p[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return text;
}

// Stops a process of ours by its pid and waits for it.
void StopPid(pid_t pid, int sig) {
  if (pid <= 0) return;
  kill(pid, sig);
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

std::size_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// --- Sockets.

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request on `fd`; the whole answer (head and a Content-Length body).
std::string Exchange(int fd, const std::string& request) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string in;
  char buffer[16384];
  for (;;) {
    const std::size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::size_t cl = in.find("Content-Length: ");
      const std::size_t length = cl < end ? std::strtoull(in.c_str() + cl + 16, nullptr, 10) : 0;
      if (in.size() >= end + 4 + length) return in.substr(0, end + 4 + length);
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return "";
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    in.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string SoapRequest(const std::string& body) {
  return "POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// --- The two servers.

class Servers {
 public:
  Servers() : dir_("qxrhub_load.", QXR::Testing::Reach::kEveryone) {}
  ~Servers() {
    StopPid(hub_pid_, SIGTERM);
    StopPid(nginx_pid_, SIGQUIT);
  }

  // Makes the hub and starts both; the reason when it cannot.
  std::string Start() {
    if (!dir_.ok()) return "no temporary folder: " + dir_.why();
    if (access(kNginx, X_OK) != 0) return std::string("no ") + kNginx + " (nginx-light)";
    if (access(kWrk, X_OK) != 0) return std::string("no ") + kWrk + " (wrk)";
    const std::string hub = dir_.File("load.hub");
    const int hosts = Smoke() ? 1000 : 20000;  // each with 1 + 4 agents: 100,000 agents
    QXR::Status made = QXR::Hub::WriteGeneratedHub(hub, {hosts, 4, 1});
    if (!made.ok()) return made.message();
    if (std::string why = StartHub(hub); !why.empty()) return why;
    body_ = QXR::Hub::EncodeSelectRequest(Statement());
    const int fd = Connect(hub_port_);
    const std::string answer = Exchange(fd, SoapRequest(body_));
    close(fd);
    const std::size_t end = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || end == std::string::npos) {
      return "qxrhub gave no reply: " + answer.substr(0, 200);
    }
    reply_ = answer.substr(end + 4);
    if (reply_.find("<ROW>") == std::string::npos) return "the statement found no row";
    if (std::string why = StartNginx(); !why.empty()) return why;
    std::ofstream(dir_.File("post.lua"))
        << "wrk.method = \"POST\"\nwrk.body = [[" << body_
        << "]]\nwrk.headers[\"Content-Type\"] = \"text/xml; charset=utf-8\"\n";
    return "";
  }

  int hub_port() const { return hub_port_; }
  int nginx_port() const { return nginx_port_; }
  pid_t hub_pid() const { return hub_pid_; }
  std::size_t reply_bytes() const { return reply_.size(); }
  const std::string& body() const { return body_; }
  std::string script() const { return dir_.File("post.lua"); }

 private:
  std::string StartHub(const std::string& hub) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    hub_pid_ = Spawn(
        {Here() + "/qxrhub", "serve", "--store", hub, "--listen", "127.0.0.1:0", "--event-loops",
         std::to_string(Loops()), "--threads", "4", "--max-connections", "19000",
         "--max-per-address", "19000", "--idle-timeout", "3600", "--header-timeout", "3600"},
        out[1]);
    close(out[1]);
    std::string line;
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0 &&
           read(out[0], &c, 1) == 1) {
      line += c;
    }
    close(out[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return "qxrhub did not start: '" + line + "'";
    hub_port_ = std::atoi(line.c_str() + prefix.size());
    return "";
  }

  // nginx on a port of its own (asked of the kernel, then given up: nginx
  // binds it at once), answering POST /soap with the reply's bytes.
  std::string StartNginx() {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    bind(probe, reinterpret_cast<sockaddr*>(&addr), size);
    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &size);
    nginx_port_ = ntohs(addr.sin_port);
    close(probe);
    std::string body;
    for (char c : reply_) {
      if (c == '\'' || c == '\\') body += '\\';
      body += c;
    }
    const passwd* me = getpwuid(geteuid());
    std::ofstream conf(dir_.File("nginx.conf"));
    conf << (geteuid() == 0 && me != nullptr ? "user " + std::string(me->pw_name) + ";\n" : "")
         << "worker_processes " << Loops() << ";\n"
         << "daemon off;\nmaster_process on;\npid " << dir_.File("nginx.pid") << ";\n"
         << "error_log " << dir_.File("nginx.err") << ";\n"
         << "events { worker_connections 20000; }\n"
         << "http {\n  access_log /dev/null;\n"
         << "  client_body_temp_path " << dir_.File("body") << ";\n"
         << "  proxy_temp_path " << dir_.File("proxy") << ";\n"
         << "  fastcgi_temp_path " << dir_.File("fastcgi") << ";\n"
         << "  uwsgi_temp_path " << dir_.File("uwsgi") << ";\n"
         << "  scgi_temp_path " << dir_.File("scgi") << ";\n"
         << "  server {\n    listen 127.0.0.1:" << nginx_port_ << ";\n"
         << "    location = /soap { default_type \"text/xml; charset=utf-8\"; return 200 '" << body
         << "'; }\n  }\n}\n";
    conf.close();
    nginx_pid_ = Spawn(
        {kNginx, "-c", dir_.File("nginx.conf"), "-p", dir_.path(), "-e", dir_.File("nginx.err")});
    for (int i = 0; i < 300; ++i) {
      const int fd = Connect(nginx_port_);
      if (fd >= 0) {
        const std::string answer = Exchange(fd, SoapRequest(body_));
        close(fd);
        if (answer.size() > reply_.size() &&
            answer.substr(answer.size() - reply_.size()) == reply_) {
          return "";
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "nginx did not answer with the reply on port " + std::to_string(nginx_port_);
  }

  QXR::Testing::TempDir dir_;
  pid_t hub_pid_ = -1;
  pid_t nginx_pid_ = -1;
  int hub_port_ = 0;
  int nginx_port_ = 0;
  std::string body_;
  std::string reply_;
};

// --- wrk.

struct WrkRun {
  double rate = 0;      // requests per second
  double p99_ms = 0;    // of the latency
  double requests = 0;  // in the run
  bool errors = false;  // socket errors or answers other than 2xx
};

// "132.00us", "3.68ms", "1.16s" in milliseconds.
double Millis(const std::string& text) {
  const double value = std::atof(text.c_str());
  if (text.find("us") != std::string::npos) return value / 1000;
  if (text.find("ms") != std::string::npos) return value;
  if (text.find('s') != std::string::npos) return value * 1000;
  return value;
}

WrkRun Wrk(const Servers& s, int port, int connections, int seconds) {
  const int threads = std::min(connections, 4);
  const std::string out =
      Capture({kWrk, "-t", std::to_string(threads), "-c", std::to_string(connections), "-d",
               std::to_string(seconds) + "s", "--latency", "-s", s.script(),
               "http://127.0.0.1:" + std::to_string(port) + "/soap"});
  WrkRun run;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Requests/sec:") words >> run.rate;
    if (first == "99%") {
      std::string value;
      words >> value;
      run.p99_ms = Millis(value);
    }
    if (line.find(" requests in ") != std::string::npos) run.requests = std::atof(first.c_str());
    if (first == "Socket" || first == "Non-2xx") run.errors = true;
  }
  return run;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Paired rounds of nginx then qxrhub on `connections` connections.
void VersusNginx(benchmark::State& state, int connections) {
  Servers servers;
  if (std::string why = servers.Start(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<double> ratios, hub_rates, nginx_rates, hub_p99, nginx_p99;
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r) {
      const WrkRun nginx = Wrk(servers, servers.nginx_port(), connections, RunSeconds());
      const WrkRun hub = Wrk(servers, servers.hub_port(), connections, RunSeconds());
      if (hub.errors || hub.rate <= 0) {
        state.SkipWithError("qxrhub answered with errors under load");
        return;
      }
      if (nginx.rate > 0) ratios.push_back(hub.rate / nginx.rate);
      hub_rates.push_back(hub.rate);
      nginx_rates.push_back(nginx.rate);
      hub_p99.push_back(hub.p99_ms);
      nginx_p99.push_back(nginx.p99_ms);
    }
  }
  state.counters["hub_per_s"] = Median(hub_rates);
  state.counters["nginx_per_s"] = Median(nginx_rates);
  state.counters["vs_nginx"] = Median(ratios);
  state.counters["hub_p99_ms"] = Median(hub_p99);
  state.counters["nginx_p99_ms"] = Median(nginx_p99);
  state.counters["reply_bytes"] = static_cast<double>(servers.reply_bytes());
  state.counters["loops"] = Loops();
}

void BM_OneConnection(benchmark::State& state) { VersusNginx(state, 1); }
BENCHMARK(BM_OneConnection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SixtyFourConnections(benchmark::State& state) { VersusNginx(state, 64); }
BENCHMARK(BM_SixtyFourConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Connections that try to hold the server, kept open while they live:
// silent ones, idle ones after a request, and tricklers that send a byte of
// an endless head every second.
class Attack {
 public:
  Attack(int port, int silent, int idle, int trickling) {
    for (int i = 0; i < silent; ++i) Keep(Connect(port));
    const std::string ask = "GET /v1/authorization HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < idle; ++i) {
      const int fd = Connect(port);
      if (fd >= 0 && Exchange(fd, ask).rfind("HTTP/1.1 200 ", 0) == 0) ++idle_;
      Keep(fd);
    }
    std::vector<int> tricklers;
    for (int i = 0; i < trickling; ++i) {
      const int fd = Connect(port);
      Keep(fd);
      tricklers.push_back(fd);
    }
    trickle_ = std::thread([this, tricklers] {
      const std::string head = "GET /v1/authorization HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      for (std::size_t at = 0; !stop_; ++at) {
        const char c = at < head.size() ? head[at] : 'a';
        for (int fd : tricklers) (void)send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 100 && !stop_; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    });
  }
  ~Attack() {
    stop_ = true;
    trickle_.join();
    for (int fd : fds_) close(fd);
  }
  int held() const { return static_cast<int>(fds_.size()); }
  int idle() const { return idle_; }

 private:
  void Keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
  }
  std::vector<int> fds_;
  int idle_ = 0;
  std::atomic<bool> stop_{false};
  std::thread trickle_;
};

void BM_NormalClientUnderAttack(benchmark::State& state) {
  Servers servers;
  if (std::string why = servers.Start(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const int scale = Smoke() ? 10 : 1;
  std::vector<double> quiet, attacked;
  int held = 0;
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r)
      quiet.push_back(Wrk(servers, servers.hub_port(), 1, RunSeconds()).p99_ms);
    Attack attack(servers.hub_port(), 1000 / scale, 1000 / scale, 100 / scale);
    held = attack.held();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int r = 0; r < Rounds(); ++r) {
      const WrkRun run = Wrk(servers, servers.hub_port(), 1, RunSeconds());
      if (run.errors || run.rate <= 0) {
        state.SkipWithError("the normal client got errors");
        return;
      }
      attacked.push_back(run.p99_ms);
    }
  }
  state.counters["quiet_p99_ms"] = Median(quiet);
  state.counters["attacked_p99_ms"] = Median(attacked);
  state.counters["p99_rise_ms"] = Median(attacked) - Median(quiet);
  state.counters["attackers"] = held;
}
BENCHMARK(BM_NormalClientUnderAttack)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleConnections(benchmark::State& state) {
  Servers servers;
  if (std::string why = servers.Start(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const int count = Smoke() ? 500 : 10000;
  const std::size_t before = ResidentBytes(servers.hub_pid());
  std::size_t during = 0;
  int idle = 0;
  for (auto _ : state) {
    Attack attack(servers.hub_port(), 0, count, 0);
    idle = attack.idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    during = ResidentBytes(servers.hub_pid());
  }
  state.counters["idle_connections"] = idle;
  state.counters["resident_mb"] = static_cast<double>(during) / 1e6;
  state.counters["before_mb"] = static_cast<double>(before) / 1e6;
  state.counters["bytes_per_connection"] =
      idle > 0 ? (static_cast<double>(during) - static_cast<double>(before)) / idle : 0;
  if (idle < count) state.SkipWithError("not every connection was held");
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MillionRequests(benchmark::State& state) {
  Servers servers;
  if (std::string why = servers.Start(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const double total = Smoke() ? 20000 : 1000000;
  // A warm-up: the workers' stores, caches and buffers reach their size.
  Wrk(servers, servers.hub_port(), 16, 1);
  const std::size_t start = ResidentBytes(servers.hub_pid());
  double done = 0;
  for (auto _ : state) {
    while (done < total) {
      const WrkRun run = Wrk(servers, servers.hub_port(), 16, 1);
      if (run.errors || run.requests <= 0) {
        state.SkipWithError("requests failed");
        return;
      }
      done += run.requests;
    }
  }
  const std::size_t end = ResidentBytes(servers.hub_pid());
  state.counters["requests"] = done;
  state.counters["start_mb"] = static_cast<double>(start) / 1e6;
  state.counters["end_mb"] = static_cast<double>(end) / 1e6;
  state.counters["growth_per_request"] =
      (static_cast<double>(end) - static_cast<double>(start)) / done;
  state.counters["vs_start"] = static_cast<double>(end) / static_cast<double>(start);
}
BENCHMARK(BM_MillionRequests)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
