// Copyright the qxr authors.
// qxrhub against clients that try to hold, flood or stall it, over real
// sockets to a real server on 127.0.0.1: each attack with its figure (how
// long a normal client waits, how much memory the server holds), printed,
// and checked against bounds generous enough for a busy machine. Also the
// strict reading of requests, the Host and Origin check, the admin
// listener, reloads, file modes, the token file's lock and the drain.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/hub_server_process.h"
#include "testing/loopback_socket.h"
#include "testing/process.h"

namespace QXR {
namespace Testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Env = std::map<std::string, std::string>;

constexpr double kMiB = 1024.0 * 1024.0;

std::string DemoHub() { return BuildDir() + "/share/qxr/demo/demo.hub"; }

ProcessResult RunTool(const std::string& program, const std::vector<std::string>& args,
                      const Env& env = {}) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(BuildDir() + "/bin/" + program, argv, env);
}

std::string Envelope(const std::string& statement) {
  return "<Envelope><Body><Select><Statement>" + statement +
         "</Statement></Select></Body></Envelope>";
}

const std::string kGood = Envelope("SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'web01'");

// The head of the next answer on `fd` (and what came behind it in `rest`);
// empty when the connection ended or nothing came within `bound`.
std::string ReadHead(int fd, std::string* rest = nullptr,
                     milliseconds bound = milliseconds(20000)) {
  std::string in;
  const Clock::time_point until = Clock::now() + bound;
  while (in.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    if (left <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
    char buffer[16384];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    in.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = in.find("\r\n\r\n") + 4;
  if (rest != nullptr) *rest = in.substr(end);
  return in.substr(0, end);
}

int StatusOf(const std::string& head) {
  return head.size() > 12 && head.rfind("HTTP/1.", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
}

// Sends `bytes` on a connection of its own; the status of the answer.
int RawStatus(int port, const std::string& bytes) {
  Socket fd = Connect(port);
  if (!fd.ok()) return -1;
  SendAll(fd.get(), bytes);
  return StatusOf(ReadHead(fd.get()));
}

// Whether the server closes `fd` within `bound`; throws away what it sends.
bool ClosedWithin(int fd, milliseconds bound) {
  const Clock::time_point until = Clock::now() + bound;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    if (poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    char buffer[4096];
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return false;
}

// Milliseconds one request takes on a connection of its own.
double TimedRequest(int port, const std::string& method, const std::string& path,
                    const std::string& body = "", int* status = nullptr) {
  const Clock::time_point start = Clock::now();
  const HttpAnswer a = HttpRequest(port, method, path, body);
  if (status != nullptr) *status = a.status;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The slowest of `n` such requests, each of which must answer `want`.
double SlowestOf(int n, int port, const std::string& method, const std::string& path,
                 const std::string& body, int want) {
  double slowest = 0;
  for (int i = 0; i < n; ++i) {
    int status = 0;
    slowest = std::max(slowest, TimedRequest(port, method, path, body, &status));
    EXPECT_EQ(status, want) << method << " " << path;
  }
  return slowest;
}

// The value of the first metrics line that starts with `name`, -1 if none.
double Metric(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::atof(text.c_str() + at + name.size() + 2);
}

// Threads that keep connections in an attacking state until they go.
class Attackers {
 public:
  ~Attackers() { StopAll(); }
  void StopAll() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  // Sends `line`'s bytes one at a time, one every `every`, again and again.
  void Trickle(int port, int count, milliseconds every) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, every] {
        Socket fd = Connect(port);
        const std::string head = "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        std::size_t at = 0;
        while (!stop_ && fd.ok()) {
          const char c = at < head.size() ? head[at] : 'a';
          ++at;
          if (send(fd.get(), &c, 1, MSG_NOSIGNAL) != 1) fd = Connect(port);
          for (auto waited = milliseconds(0); waited < every && !stop_;
               waited += milliseconds(10)) {
            std::this_thread::sleep_for(milliseconds(10));
          }
        }
      });
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// --- Holding the server: silent, trickling and idle connections.

TEST(QxrhubAttackTest, SilentTricklingAndIdleConnectionsHoldNoOneUp) {
  // One worker, as few as a server can have.
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--threads", "1", "--event-loops",
                                         "2", "--idle-timeout", "30", "--header-timeout", "30"});
  ASSERT_TRUE(server);
  const int port = server->port();
  const double soap_before = SlowestOf(5, port, "POST", "/soap", kGood, 200);
  const double ready_before = SlowestOf(5, port, "GET", "/healthz", "", 200);
  const std::size_t memory_before = server->ResidentBytes();
  // 200 silent connections, 100 idle after a request, 20 tricklers.
  std::vector<Socket> held;
  for (int i = 0; i < 200; ++i) held.push_back(Connect(port));
  for (int i = 0; i < 100; ++i) {
    Socket fd = Connect(port);
    SendAll(fd.get(), "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(StatusOf(ReadHead(fd.get())), 200);
    held.push_back(std::move(fd));
  }
  Attackers attackers;
  attackers.Trickle(port, 20, milliseconds(200));
  std::this_thread::sleep_for(milliseconds(500));
  const double soap_during = SlowestOf(5, port, "POST", "/soap", kGood, 200);
  const double ready_during = SlowestOf(5, port, "GET", "/healthz", "", 200);
  const Clock::time_point run_start = Clock::now();
  const ProcessResult run =
      RunTool("qxrcli", {"--hub", server->Url(), "viewagent", "-m", "web01:DB"});
  const double run_ms = std::chrono::duration<double, std::milli>(Clock::now() - run_start).count();
  const std::size_t memory_during = server->ResidentBytes();
  std::printf(
      "with 200 silent, 100 idle and 20 trickling connections on 1 worker: the slowest POST "
      "/soap %.1f ms (%.1f ms before), /healthz %.1f ms (%.1f ms before), a qxrcli run %.0f ms; "
      "the server holds %.1f MiB (%.1f MiB before)\n",
      soap_during, soap_before, ready_during, ready_before, run_ms, memory_during / kMiB,
      memory_before / kMiB);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_LT(soap_during, 3000);
  EXPECT_LT(ready_during, 3000);
  EXPECT_LT(memory_during, memory_before + 64 * 1024 * 1024);
  attackers.StopAll();
  EXPECT_EQ(server->Stop(), 0);
}

TEST(QxrhubAttackTest, ConnectionsPastTheirDeadlinesAreClosedAndCounted) {
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--idle-timeout", "1",
                                         "--header-timeout", "2", "--read-timeout", "2",
                                         "--write-timeout", "2", "--admin-listen", "0"});
  ASSERT_TRUE(server);
  const int port = server->port();
  // Silent: closed at the idle deadline, and said in the log.
  Socket silent = Connect(port);
  Clock::time_point start = Clock::now();
  EXPECT_TRUE(ClosedWithin(silent.get(), milliseconds(15000)));
  const double silent_s = std::chrono::duration<double>(Clock::now() - start).count();
  // A head that trickles a byte every 100 ms never gets past its 2 s.
  Socket trickle = Connect(port);
  start = Clock::now();
  const std::string head = "GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(500, 'a');
  for (char c : head) {
    if (send(trickle.get(), &c, 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(milliseconds(100));
    if (Clock::now() - start > milliseconds(20000)) break;
  }
  ClosedWithin(trickle.get(), milliseconds(100));
  const double trickle_s = std::chrono::duration<double>(Clock::now() - start).count();
  // A body that stops halfway.
  Socket body = Connect(port);
  SendAll(body.get(), "POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n<Env");
  start = Clock::now();
  EXPECT_TRUE(ClosedWithin(body.get(), milliseconds(15000)));
  const double body_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "a silent connection was closed after %.2f s (--idle-timeout 1), a trickling head "
      "after %.2f s (--header-timeout 2), a stalled body after %.2f s (--read-timeout 2)\n",
      silent_s, trickle_s, body_s);
  EXPECT_LT(trickle_s, 15.0);
  const HttpAnswer metrics = HttpRequest(server->admin_port(), "GET", "/metrics");
  for (const char* phase : {"idle", "head", "body"}) {
    const std::string name =
        std::string("qxrhub_connections_timed_out_total{phase=\"") + phase + "\"}";
    EXPECT_GE(Metric(metrics.body, name), 1) << name << "\n" << metrics.body;
  }
  EXPECT_TRUE(server->WaitForLog("the connection from 127.0.0.1 sent no request within 1 s"))
      << server->Log();
  EXPECT_TRUE(server->WaitForLog("the request head from 127.0.0.1 did not come whole within 2 s"))
      << server->Log();
  EXPECT_EQ(server->Stop(), 0);
}

TEST(QxrhubAttackTest, PastTheCapsConnectionsAreRefusedAtOnce) {
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--max-connections", "20",
                                         "--max-per-address", "10", "--admin-listen", "0"});
  ASSERT_TRUE(server);
  const int port = server->port();
  std::vector<Socket> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(Connect(port));
    SendAll(held.back().get(), "GET /v1/authorization HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(StatusOf(ReadHead(held.back().get())), 200);
  }
  const Clock::time_point start = Clock::now();
  Socket past = Connect(port);
  const std::string head = ReadHead(past.get());
  const double refused_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("the 11th connection from one address was refused in %.1f ms\n", refused_ms);
  EXPECT_EQ(StatusOf(head), 503) << head;
  EXPECT_TRUE(ClosedWithin(past.get(), milliseconds(5000)));
  held.clear();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(HttpRequest(port, "POST", "/soap", kGood).status, 200);
  const HttpAnswer metrics = HttpRequest(server->admin_port(), "GET", "/metrics");
  EXPECT_EQ(Metric(metrics.body, "qxrhub_connections_refused_total{reason=\"per_address\"}"), 1)
      << metrics.body;
  EXPECT_EQ(server->Stop(), 0);
}

// Out of descriptors (96, of which the server's own need about 20):
// connections past them are refused at once, and
// accepting goes on once some close.
TEST(QxrhubAttackTest, RunningOutOfDescriptorsRefusesAndGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks need descriptors (a pipe to test memory):
  // out of them, they report what is not there.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
#endif
  ServerStart how;
  how.file_limit = 96;
  auto server = HubServerProcess::Start(
      {"--store", DemoHub(), "--threads", "1", "--event-loops", "2", "--run-workers", "1",
       "--max-connections", "1000", "--max-per-address", "1000", "--admin-listen", "0"},
      {}, how);
  ASSERT_TRUE(server);
  std::vector<Socket> held;
  int answered = 0;
  int refused = 0;
  for (int i = 0; i < 100; ++i) {
    held.push_back(Connect(server->port()));
    SendAll(held.back().get(), "GET /v1/authorization HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string head = ReadHead(held.back().get(), nullptr, milliseconds(3000));
    if (StatusOf(head) == 200) {
      ++answered;
    } else {
      ++refused;
    }
  }
  std::printf("with 96 descriptors: %d of 100 connections held, %d refused at once\n", answered,
              refused);
  EXPECT_GT(refused, 0);
  EXPECT_GT(answered, 0);
  held.clear();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(HttpRequest(server->port(), "POST", "/soap", kGood).status, 200);
  const HttpAnswer metrics = HttpRequest(server->admin_port(), "GET", "/metrics");
  EXPECT_GE(Metric(metrics.body, "qxrhub_connections_refused_total{reason=\"no_file\"}"), 1)
      << metrics.body;
  EXPECT_TRUE(server->WaitForLog("out of file descriptors")) << server->Log();
  EXPECT_EQ(server->Stop(), 0);
}

// --- Flooding the server: bodies, codings, heads, ranges.

TEST(QxrhubAttackTest, NoBodyIsReadPastTheGateOrTheLimitAndNothingIsInflated) {
  TempDir dir{"qxrhub_attack."};
  const std::string tokens = dir.File("tokens");
  const ProcessResult added =
      RunTool("qxrhub", {"token", "add", "ops", "--tokens", tokens, "--role", "query"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  const std::string token = added.out.substr(0, added.out.find('\n'));
  auto server = HubServerProcess::Start(
      {"--store", DemoHub(), "--tokens", tokens, "--max-body", "65536", "--admin-listen", "0"});
  ASSERT_TRUE(server);
  const int port = server->port();
  const std::size_t memory_before = server->ResidentBytes();

  // 256 MiB chunked without a token: 401 at the head, the rest not read.
  const auto flood = [&](const std::string& head, std::size_t total, std::string* answer) {
    Socket fd = Connect(port);
    SendAll(fd.get(), head);
    const std::string chunk = std::string("100000\r\n") + std::string(0x100000, 'x') + "\r\n";
    std::size_t sent = 0;
    int flags = fcntl(fd.get(), F_GETFL);
    fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    const Clock::time_point until = Clock::now() + milliseconds(20000);
    std::string got;
    while (sent < total && Clock::now() < until) {
      const ssize_t n = send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno != EAGAIN) break;
      char buffer[4096];
      const ssize_t r = recv(fd.get(), buffer, sizeof buffer, 0);
      if (r > 0) got.append(buffer, static_cast<std::size_t>(r));
      if (r == 0) break;
      pollfd p{fd.get(), POLLOUT | POLLIN, 0};
      poll(&p, 1, 100);
    }
    fcntl(fd.get(), F_SETFL, flags);
    std::string rest;
    if (got.find("\r\n\r\n") == std::string::npos)
      got += ReadHead(fd.get(), &rest, milliseconds(5000));
    *answer = got;
    return sent;
  };
  std::string answer;
  const Clock::time_point start = Clock::now();
  const std::size_t sent =
      flood("POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
            256u << 20, &answer);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(StatusOf(answer), 401) << answer.substr(0, 200);
  // With the token, chunks past --max-body: 413 as soon as it is passed.
  std::string over;
  const std::size_t sent_over =
      flood("POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                "\r\nTransfer-Encoding: chunked\r\n\r\n",
            256u << 20, &over);
  EXPECT_EQ(StatusOf(over), 413) << over.substr(0, 200);
  // A small body that would inflate to a GiB: 415, nothing inflated.
  const std::string bomb(1700, '\x8b');
  EXPECT_EQ(
      RawStatus(port, "POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Encoding: br\r\nContent-Length: 1700\r\n\r\n" + bomb),
      415);
  // 300 MiB of header lines: 431 after 16 KiB, the rest not kept.
  Socket heads = Connect(port);
  SendAll(heads.get(), "GET /v1/authorization HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  std::size_t head_bytes = 0;
  const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  std::string block;
  for (int i = 0; i < 64; ++i) block += line;
  while (head_bytes < (300u << 20)) {
    if (!SendAll(heads.get(), block)) break;
    head_bytes += block.size();
  }
  const std::string head_answer = ReadHead(heads.get());
  // A Range with 1,000 ranges is ignored: the same reply, whole.
  std::string ranges = "bytes=0-0";
  for (int i = 1; i < 1000; ++i) ranges += "," + std::to_string(i) + "-" + std::to_string(i);
  Socket ranged = Connect(port);
  SendAll(ranged.get(), "POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                            "\r\nRange: " + ranges + "\r\nContent-Length: " +
                            std::to_string(kGood.size()) + "\r\n\r\n" + kGood);
  std::string ranged_rest;
  const std::string ranged_head = ReadHead(ranged.get(), &ranged_rest);
  const std::size_t memory_after = server->ResidentBytes();
  const std::size_t peak = server->PeakResidentBytes();
  std::printf(
      "a 256 MiB chunked body without a token: 401 after %.2f s, %.1f MiB taken by the socket "
      "before it closed; past --max-body with a token: 413, %.1f MiB taken; %.0f MiB of header "
      "lines sent: %d; the server holds %.1f MiB (%.1f MiB before, peak %.1f MiB)\n",
      took, sent / kMiB, sent_over / kMiB, head_bytes / kMiB, StatusOf(head_answer),
      memory_after / kMiB, memory_before / kMiB, peak / kMiB);
  EXPECT_LT(sent, 128u << 20) << "the server went on reading";
  EXPECT_EQ(StatusOf(head_answer), 431) << head_answer;
  EXPECT_LT(head_bytes, 64u << 20) << "the server went on reading the head";
  EXPECT_EQ(StatusOf(ranged_head), 200) << ranged_head;
  EXPECT_EQ(ranged_head.find("Content-Range"), std::string::npos) << ranged_head;
  EXPECT_LT(peak, memory_before + 64 * 1024 * 1024);
  EXPECT_EQ(server->Stop(), 0);
}

TEST(QxrhubAttackTest, MalformedRequestsAreRefusedWithTheirStatus) {
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--max-body", "4096"});
  ASSERT_TRUE(server);
  const std::string host = "Host: 127.0.0.1\r\n";
  std::string fields;
  for (int i = 0; i < 101; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"a head over 16 KiB",
       "GET /livez HTTP/1.1\r\n" + host + "X: " + std::string(17000, 'a') + "\r\n\r\n", 431},
      {"101 fields", "GET /livez HTTP/1.1\r\n" + host + fields + "\r\n", 431},
      {"two different lengths",
       "POST /soap HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"a length and chunked",
       "POST /soap HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"a malformed length", "POST /soap HTTP/1.1\r\n" + host + "Content-Length: 12a\r\n\r\n", 400},
      {"a NUL in a field",
       "GET /livez HTTP/1.1\r\n" + host + "X: a" + std::string(1, '\0') + "\r\n\r\n", 400},
      {"a control byte in a field", "GET /livez HTTP/1.1\r\n" + host + "X: \x1b[2J\r\n\r\n", 400},
      {"a line without a colon", "GET /livez HTTP/1.1\r\n" + host + "Nothing here\r\n\r\n", 400},
      {"no Host on HTTP/1.1", "GET /livez HTTP/1.1\r\n\r\n", 400},
      {"an absolute-form target", "GET http://127.0.0.1/livez HTTP/1.1\r\n" + host + "\r\n", 400},
      {"bad chunk framing",
       "POST /soap HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcdef\r\n", 400},
      {"a coding other than chunked",
       "POST /soap HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"chunks past --max-body",
       "POST /soap HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1000\r\n" +
           std::string(0x1000, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n",
       413},
      {"a declared length past --max-body",
       "POST /soap HTTP/1.1\r\n" + host + "Content-Length: 4097\r\n\r\n", 413},
      {"a Content-Encoding",
       "POST /soap HTTP/1.1\r\n" + host + "Content-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       415},
      {"a method the path does not take", "DELETE /soap HTTP/1.1\r\n" + host + "\r\n", 405},
  };
  for (const auto& c : cases) EXPECT_EQ(RawStatus(server->port(), c.bytes), c.status) << c.name;
  // HTTP/1.0 keep-alive and pipelined requests, answered in order.
  Socket fd = Connect(server->port());
  const std::string soap = "POST /soap HTTP/1.1\r\n" + host +
                           "Content-Length: " + std::to_string(kGood.size()) + "\r\n\r\n" + kGood;
  SendAll(fd.get(), "GET /livez HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + soap +
                        "GET /readyz HTTP/1.1\r\n" + host + "\r\n");
  std::string in;
  const Clock::time_point until = Clock::now() + milliseconds(20000);
  while (Clock::now() < until && in.find("ready\n") == std::string::npos) {
    char buffer[4096];
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t live = in.find("live\n");
  const std::size_t row = in.find("<NODE>web01</NODE>");
  const std::size_t ready = in.find("ready\n");
  EXPECT_NE(in.find("Connection: keep-alive\r\n"), std::string::npos) << in;
  EXPECT_TRUE(live < row && row < ready && ready != std::string::npos) << in;
  EXPECT_EQ(server->Stop(), 0);
}

// --- Without tokens: a page in a browser cannot reach the hub.

TEST(QxrhubAttackTest, WithoutTokensOtherHostsAndWebPagesAreRefused) {
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--server-name", "hub.test"});
  ASSERT_TRUE(server);
  const int port = server->port();
  const std::string port_text = std::to_string(port);
  const struct {
    std::string host;
    std::string more;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port_text, "", 200},
      {"localhost:" + port_text, "", 200},
      {"hub.test:" + port_text, "", 200},
      {"rebound.example:" + port_text, "", 421},
      {"127.0.0.1:" + port_text, "Origin: http://rebound.example:" + port_text + "\r\n", 403},
  };
  for (const auto& c : cases) {
    const std::string request = "POST /soap HTTP/1.1\r\nHost: " + c.host + "\r\n" + c.more +
                                "Content-Length: " + std::to_string(kGood.size()) + "\r\n\r\n" +
                                kGood;
    EXPECT_EQ(RawStatus(port, request), c.status) << c.host << " " << c.more;
  }
  EXPECT_EQ(server->Stop(), 0);
}

// --- Health, metrics and the admin listener.

TEST(QxrhubAdminTest, HealthAndMetricsAreServedOnTheirOwnListener) {
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--admin-listen", "127.0.0.1:0"});
  ASSERT_TRUE(server);
  const int admin = server->admin_port();
  ASSERT_GT(admin, 0);
  EXPECT_EQ(HttpRequest(admin, "GET", "/livez").body, "live\n");
  EXPECT_EQ(HttpRequest(admin, "GET", "/readyz").body, "ready\n");
  EXPECT_EQ(HttpRequest(admin, "GET", "/healthz").body, "ready\n");
  EXPECT_EQ(HttpRequest(admin, "POST", "/soap", kGood).status, 404);
  EXPECT_EQ(HttpRequest(server->port(), "GET", "/metrics").status, 404);
  EXPECT_EQ(HttpRequest(server->port(), "GET", "/readyz").status, 404);
  EXPECT_EQ(HttpRequest(server->port(), "POST", "/soap", kGood).status, 200);
  // A request is counted with its log line, once its answer has gone.
  EXPECT_TRUE(server->WaitForLog(" POST /soap 200 ")) << server->Log();
  const HttpAnswer metrics = HttpRequest(admin, "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  for (const char* name :
       {"qxrhub_build_info{version=\"", "qxrhub_connections_open ",
        "qxrhub_connections_refused_total{reason=\"max_connections\"} ",
        "qxrhub_connections_timed_out_total{phase=\"head\"} ", "qxrhub_requests_in_flight 0\n",
        "qxrhub_requests_queued 0\n", "qxrhub_worker_busy_seconds_total ",
        "qxrhub_log_lines_dropped_total 0\n", "qxrhub_store_up 1\n",
        "qxrhub_reloads_total{what=\"tokens\",outcome=\"ok\"} 0\n",
        "qxrhub_tls_handshake_failures_total 0\n"}) {
    EXPECT_NE(metrics.body.find(name), std::string::npos) << name << "\n" << metrics.body;
  }
  EXPECT_EQ(metrics.body.find("qxrhub_certificate_expiry"), std::string::npos);
  // Without --tokens the admin listener stays on loopback.
  const ProcessResult open = RunTool("qxrhub", {"serve", "--store", DemoHub(), "--listen",
                                                "127.0.0.1:0", "--admin-listen", "0.0.0.0:0"});
  EXPECT_EQ(open.exit_code, 64) << open.err;
  EXPECT_NE(open.err.find("without --tokens the admin listener is on a loopback address only"),
            std::string::npos)
      << open.err;
  EXPECT_EQ(server->Stop(), 0);
}

// /readyz says what the workers last saw: while the only worker is in a
// long statement it still answers at once.
TEST(QxrhubAdminTest, HealthNeverWaitsForAStatement) {
  auto server = HubServerProcess::Start(
      {"--store", DemoHub(), "--threads", "1", "--timeout", "3", "--admin-listen", "0"});
  ASSERT_TRUE(server);
  const std::string slow = Envelope(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  std::thread busy([&] { HttpRequest(server->port(), "POST", "/soap", slow); });
  std::this_thread::sleep_for(milliseconds(300));
  double slowest = 0;
  for (const char* path : {"/livez", "/readyz", "/metrics"}) {
    int status = 0;
    slowest = std::max(slowest, TimedRequest(server->admin_port(), "GET", path, "", &status));
    EXPECT_EQ(status, 200) << path;
  }
  busy.join();
  std::printf(
      "with the only worker in a 3 s statement, the slowest of /livez, /readyz and "
      "/metrics took %.1f ms\n",
      slowest);
  EXPECT_LT(slowest, 1500);
  EXPECT_EQ(server->Stop(), 0);
}

// --- The log's lines.

TEST(QxrhubAccessLogTest, EveryLineHoldsEveryFieldInTextAndJson) {
  TempDir dir{"qxrhub_attack."};
  const std::string tokens = dir.File("tokens");
  const ProcessResult added =
      RunTool("qxrhub", {"token", "add", "ops", "--tokens", tokens, "--role", "query"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  const std::string token = added.out.substr(0, added.out.find('\n'));
  const std::string refused = Envelope("DELETE FROM Z3SRV.INODESTS");
  for (const char* format : {"text", "json"}) {
    auto server =
        HubServerProcess::Start({"--store", DemoHub(), "--tokens", tokens, "--log-format", format});
    ASSERT_TRUE(server);
    Socket fd = Connect(server->port());
    SendAll(fd.get(), "POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nX-Request-Id: run-7.1\r\nContent-Length: " +
                          std::to_string(refused.size()) + "\r\n\r\n" + refused);
    const std::string head = ReadHead(fd.get());
    EXPECT_NE(head.find("X-Request-Id: run-7.1\r\n"), std::string::npos) << head;
    SendAll(fd.get(), "GET /v1/authorization HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string unknown = ReadHead(fd.get());
    EXPECT_EQ(StatusOf(unknown), 401);
    const std::size_t id_at = unknown.find("X-Request-Id: ");
    ASSERT_NE(id_at, std::string::npos) << unknown;
    const std::string made_id =
        unknown.substr(id_at + 14, unknown.find("\r\n", id_at) - id_at - 14);
    EXPECT_EQ(made_id.size(), 16u) << made_id;
    EXPECT_EQ(server->Stop(), 0);
    const std::string log = server->Log();
    std::vector<std::string> lines;
    for (std::size_t start = 0, end = log.find('\n'); end != std::string::npos;
         start = end + 1, end = log.find('\n', start)) {
      lines.push_back(log.substr(start, end - start));
    }
    if (std::string(format) == "text") {
      EXPECT_NE(log.find(" 127.0.0.1 ops POST /soap 200 "), std::string::npos) << log;
      EXPECT_NE(log.find(" refused run-7.1 "), std::string::npos) << log;
      EXPECT_NE(log.find(" 127.0.0.1 - GET /v1/authorization 401 24 - " + made_id + " "),
                std::string::npos)
          << log;
      for (const std::string& line : lines) {
        EXPECT_TRUE(line.size() > 25 && line[23] == 'Z' && line[24] == ' ') << line;
      }
      continue;
    }
    int requests = 0;
    for (const std::string& line : lines) {
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << line;
      ASSERT_TRUE(j.contains("time")) << line;
      if (j.contains("message")) continue;
      ++requests;
      for (const char* field : {"peer", "token", "method", "path", "status", "bytes", "fault",
                                "request_id", "duration_ms"}) {
        EXPECT_TRUE(j.contains(field)) << field << " in " << line;
      }
      if (j["path"] == "/soap") {
        EXPECT_EQ(j["token"], "ops");
        EXPECT_EQ(j["fault"], "refused");
        EXPECT_EQ(j["request_id"], "run-7.1");
        EXPECT_GT(j["bytes"].get<int>(), 0);
      } else {
        EXPECT_EQ(j["token"], "-");
        EXPECT_EQ(j["status"], 401);
        EXPECT_EQ(j["request_id"], made_id);
      }
    }
    EXPECT_EQ(requests, 2) << log;
    EXPECT_NE(log.find("\"message\":\"qxrhub: stopped\""), std::string::npos) << log;
  }
}

// --- The log on a pipe nobody reads.

TEST(QxrhubAttackTest, ALogNobodyReadsHoldsNothingUp) {
  ServerStart how;
  how.log_on_unread_pipe = true;
  auto server = HubServerProcess::Start(
      {"--store", DemoHub(), "--admin-listen", "0", "--drain-timeout", "2"}, {}, how);
  ASSERT_TRUE(server);
  // Enough requests that their lines pass the pipe and the log's buffer.
  Socket fd = Connect(server->port());
  const std::string request =
      "GET /v1/authorization HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Request-Id: " +
      std::string(100, 'r') + "\r\n\r\n";
  const Clock::time_point start = Clock::now();
  int answered = 0;
  for (int i = 0; i < 12000; ++i) {
    if (!SendAll(fd.get(), request)) break;
    if (StatusOf(ReadHead(fd.get())) != 200) break;
    ++answered;
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const HttpAnswer metrics = HttpRequest(server->admin_port(), "GET", "/metrics");
  const double dropped = Metric(metrics.body, "qxrhub_log_lines_dropped_total");
  const ProcessResult run =
      RunTool("qxrcli", {"--hub", server->Url(), "viewagent", "-m", "web01:DB"});
  std::printf("with a log that nobody reads: %d requests answered in %.2f s, %.0f lines dropped\n",
              answered, took, dropped);
  EXPECT_EQ(answered, 12000);
  EXPECT_GT(dropped, 0) << metrics.body;
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // SIGTERM ends it within --drain-timeout although the log is stuck.
  server->Signal(SIGTERM);
  const Clock::time_point stop = Clock::now();
  EXPECT_EQ(server->Wait(milliseconds(15000)), 0);
  const double stopped = std::chrono::duration<double>(Clock::now() - stop).count();
  std::printf("SIGTERM with the log stuck: exit 0 after %.2f s (--drain-timeout 2)\n", stopped);
  EXPECT_LT(stopped, 6.0);
}

TEST(QxrhubAttackTest, DroppedLinesAreSaidOnceTheLogMovesAgain) {
  ServerStart how;
  how.log_on_unread_pipe = true;
  auto server = HubServerProcess::Start({"--store", DemoHub()}, {}, how);
  ASSERT_TRUE(server);
  Socket fd = Connect(server->port());
  const std::string request =
      "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Request-Id: " + std::string(120, 'r') +
      "\r\n\r\n";
  for (int i = 0; i < 12000; ++i) {
    if (!SendAll(fd.get(), request) || StatusOf(ReadHead(fd.get())) != 200) break;
  }
  const Clock::time_point until = Clock::now() + milliseconds(20000);
  while (Clock::now() < until &&
         server->Log().find("log lines were dropped so far") == std::string::npos) {
    server->ReadLogPipe();
    SendAll(fd.get(), request);
    ReadHead(fd.get());
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_NE(server->Log().find(" log lines were dropped so far: the log's stream did not keep up"),
            std::string::npos);
  EXPECT_EQ(server->Stop(), 0);
}

// --- SIGTERM.

TEST(QxrhubStopTest, SigtermAnswersQueuedRequestsAndClosesTricklers) {
  // Statements that each take their whole budget of 1 s on the one worker.
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--threads", "1", "--timeout", "1"});
  ASSERT_TRUE(server);
  const std::string slow = Envelope(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  const std::string request =
      "POST /soap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(slow.size()) +
      "\r\n\r\n" + slow;
  // Three whole requests for the one worker: one runs, two wait.
  std::vector<Socket> asking;
  for (int i = 0; i < 3; ++i) {
    asking.push_back(Connect(server->port()));
    SendAll(asking.back().get(), request);
  }
  Socket trickler = Connect(server->port());
  SendAll(trickler.get(), "GET /readyz HTTP/1.1\r\nHost: 12");
  Socket idle = Connect(server->port());
  std::this_thread::sleep_for(milliseconds(200));
  server->Signal(SIGTERM);
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(ClosedWithin(trickler.get(), milliseconds(5000)));
  EXPECT_TRUE(ClosedWithin(idle.get(), milliseconds(5000)));
  const double closed_s = std::chrono::duration<double>(Clock::now() - start).count();
  for (Socket& fd : asking) {
    std::string rest;
    const std::string head = ReadHead(fd.get(), &rest);
    EXPECT_EQ(StatusOf(head), 200) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
    std::string body = rest;
    while (body.find("</Envelope>") == std::string::npos) {
      char buffer[4096];
      const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      body.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(body.find("<faultstring>statement timed out after 1000 ms</faultstring>"),
              std::string::npos)
        << body;
  }
  EXPECT_EQ(server->Wait(milliseconds(20000)), 0);
  const double exited_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "SIGTERM with 3 statements of 1 s for 1 worker (2 waiting): the trickler and the "
      "idle connection closed within %.2f s, all 3 answered, exit 0 after %.2f s\n",
      closed_s, exited_s);
  EXPECT_GT(exited_s, 1.0) << "the statements that waited were answered, not dropped";
  EXPECT_NE(server->Log().find("qxrhub: stopping: answering the requests in flight"),
            std::string::npos);
}

TEST(QxrhubStopTest, ATricklingClientDoesNotHoldTheExitOff) {
  auto server = HubServerProcess::Start({"--store", DemoHub()});
  ASSERT_TRUE(server);
  Attackers attackers;
  attackers.Trickle(server->port(), 3, milliseconds(200));
  std::this_thread::sleep_for(milliseconds(600));
  const Clock::time_point start = Clock::now();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(milliseconds(20000)), 0);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  attackers.StopAll();
  std::printf("SIGTERM with 3 trickling clients: exit 0 after %.2f s\n", took);
  EXPECT_LT(took, 5.0);
}

// --- Tokens and files.

TEST(QxrhubFilesTest, KeysAndTokensOthersMayReachAreRefused) {
  TempDir dir{"qxrhub_attack."};
  const std::string tokens = dir.File("tokens");
  ASSERT_EQ(RunTool("qxrhub", {"token", "add", "ops", "--tokens", tokens}).exit_code, 0);
  const std::string text = ReadFile(tokens);
  const struct {
    const char* name;
    std::string tokens;
    std::string message;
  } cases[] = {
      {"tokens writable by others", dir.Write("open.tokens", text, 0666),
       "it has mode 0666: group or others may write it; make it 0600"},
      {"tokens writable by the group", dir.Write("group.tokens", text, 0620),
       "it has mode 0620: group or others may write it"},
      {"tokens that are a folder", dir.File("folder.tokens"), "it is a folder, not a file"},
  };
  std::filesystem::create_directory(dir.File("folder.tokens"));
  for (const auto& c : cases) {
    const ProcessResult r = RunTool(
        "qxrhub", {"serve", "--store", DemoHub(), "--listen", "127.0.0.1:0", "--tokens", c.tokens});
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find("tokens file " + c.tokens + ": " + c.message), std::string::npos)
        << c.name << "\n"
        << r.err;
  }
  // Readable by others is fine for tokens (it holds hashes only).
  const std::string readable = dir.Write("readable.tokens", text, 0644);
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--tokens", readable});
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Stop(), 0);
}

TEST(QxrhubFilesTest, TwentyTokenCommandsAtOnceLeaveAllTheirChanges) {
  TempDir dir{"qxrhub_attack."};
  const std::string tokens = dir.File("tokens");
  ASSERT_EQ(RunTool("qxrhub", {"token", "add", "first", "--tokens", tokens}).exit_code, 0);
  std::vector<std::thread> adds;
  std::atomic<int> failed{0};
  for (int i = 0; i < 20; ++i) {
    adds.emplace_back([&, i] {
      if (RunTool("qxrhub", {"token", "add", "ops-" + std::to_string(i), "--tokens", tokens})
              .exit_code != 0) {
        ++failed;
      }
    });
  }
  for (std::thread& t : adds) t.join();
  EXPECT_EQ(failed.load(), 0);
  const ProcessResult list = RunTool("qxrhub", {"token", "list", "--tokens", tokens});
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 21) << list.out;
  std::vector<std::thread> removes;
  for (int i = 0; i < 20; i += 2) {
    removes.emplace_back([&, i] {
      if (RunTool("qxrhub", {"token", "remove", "ops-" + std::to_string(i), "--tokens", tokens})
              .exit_code != 0) {
        ++failed;
      }
    });
  }
  for (std::thread& t : removes) t.join();
  EXPECT_EQ(failed.load(), 0);
  const ProcessResult after = RunTool("qxrhub", {"token", "list", "--tokens", tokens});
  EXPECT_EQ(std::count(after.out.begin(), after.out.end(), '\n'), 11) << after.out;
  EXPECT_EQ(after.out.find("ops-0\t"), std::string::npos);
  EXPECT_NE(after.out.find("ops-1\t"), std::string::npos);
}

TEST(QxrhubFilesTest, AReloadThatCannotReadTheTokensKeepsTheOldOnes) {
  TempDir dir{"qxrhub_attack."};
  const std::string tokens = dir.File("tokens");
  const ProcessResult added = RunTool("qxrhub", {"token", "add", "ops", "--tokens", tokens});
  ASSERT_EQ(added.exit_code, 0);
  const std::string token = added.out.substr(0, added.out.find('\n'));
  auto server =
      HubServerProcess::Start({"--store", DemoHub(), "--tokens", tokens, "--admin-listen", "0"});
  ASSERT_TRUE(server);
  const std::string saved = ReadFile(tokens);
  // Writable by others, then a folder in its place: each kept the old set.
  chmod(tokens.c_str(), 0666);
  server->Signal(SIGHUP);
  EXPECT_TRUE(
      server->WaitForLog("the tokens file was not reloaded, the old tokens stay: tokens "
                         "file " +
                         tokens + ": it has mode 0666"))
      << server->Log();
  std::filesystem::remove(tokens);
  std::filesystem::create_directory(tokens);
  server->Signal(SIGHUP);
  EXPECT_TRUE(server->WaitForLog("tokens file " + tokens + ": it is a folder, not a file"))
      << server->Log();
  EXPECT_EQ(HttpRequest(server->port(), "GET", "/v1/authorization", "", token).status, 200);
  std::filesystem::remove(tokens);
  std::ofstream(tokens) << saved;
  chmod(tokens.c_str(), 0600);
  server->Signal(SIGHUP);
  EXPECT_TRUE(server->WaitForLog("reloaded 1 tokens")) << server->Log();
  const HttpAnswer metrics = HttpRequest(server->admin_port(), "GET", "/metrics");
  EXPECT_EQ(Metric(metrics.body, "qxrhub_reloads_total{what=\"tokens\",outcome=\"failed\"}"), 2)
      << metrics.body;
  EXPECT_EQ(Metric(metrics.body, "qxrhub_reloads_total{what=\"tokens\",outcome=\"ok\"}"), 1);
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace Testing
}  // namespace QXR
