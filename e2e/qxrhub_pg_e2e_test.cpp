// Copyright the qxr authors.
// qxrhub on PostgreSQL with qxrcli, all real programs: whole runs give what
// the same data in a hub file gives, in text and JSON; the loader command; a
// replica that takes over when the primary stops; and the failures a user
// meets, each named with its reason.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub/files/hub_writer.h"
#include "hub/wire/soap.h"
#include "testing/hub_server_process.h"
#include "testing/pg_hub.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Testing {
namespace {

std::string DemoHub() { return BuildDir() + "/share/qxr/demo/demo.hub"; }

ProcessResult RunTool(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(BuildDir() + "/bin/" + program, argv);
}

// `text` with every `url` written as "HUB", so that runs through two
// servers compare.
std::string Unnamed(std::string text, const std::string& url) {
  for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at)) {
    text.replace(at, url.size(), "HUB");
  }
  return text;
}

std::string Envelope(const std::string& statement) {
  return "<Envelope><Body><Select><Statement>" + statement +
         "</Statement></Select></Body></Envelope>";
}

// Whole runs over the demo hub and a generated one: every road of the
// command, and the ways it fails.
const std::vector<std::vector<std::string>> kDemoCommands = {
    {"viewagent", "-t", "UX", "DB", "-n", "web01"},
    {"viewagent", "-m", "web01:DB", "web02:MQ"},
    {"viewagent", "-t", "MQ", "-n", "web01"},
    {"viewagent", "-m", "hub01"},
    {"viewagent", "-m", "nosuch:DB"},
    {"viewagent", "-t", "NT", "-n", "nosuch"},
    {"viewagent", "-t", "DB"},
};
const std::vector<std::vector<std::string>> kGeneratedCommands = {
    {"viewagent", "-t", "DB", "MQ", "WA", "-n", "host3"},
    {"viewagent", "-t", "UX", "NT", "LZ", "-n", "host2"},
    {"viewagent", "-m", "host5:DB", "host7:WA", "host11:JV"},
    {"viewagent", "-t", "HT", "OQ", "KV", "RP", "JV", "-n", "host12"},
};

// A TCP relay on 127.0.0.1 to another port that can be made to hang: while
// frozen it passes nothing on either way, as a database server that hangs.
class FreezableRelay {
 public:
  explicit FreezableRelay(int to) : to_(to) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), size);
    listen(listener_, 64);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    accepting_ = std::thread([this] { Accept(); });
  }
  ~FreezableRelay() {
    stop_ = true;
    accepting_.join();  // then no relay is added any more
    for (std::thread& t : threads_) t.join();
    close(listener_);
  }
  int port() const { return port_; }
  void Freeze(bool frozen) { frozen_ = frozen; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int from = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (from < 0) continue;
      const int to = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(to_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(to, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(from);
        close(to);
        continue;
      }
      threads_.emplace_back([this, from, to] { Relay(from, to); });
    }
  }
  void Relay(int a, int b) {
    char buffer[65536];
    while (!stop_) {
      if (frozen_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
        ended = n <= 0 || send(p[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
      }
      if (ended) break;
    }
    close(a);
    close(b);
  }

  const int to_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  std::vector<std::thread> threads_;  // the accepting thread's, until it has ended
};

class QxrhubPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (PgCluster::BinDir(&why).empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(dir_.ok());
    StatusOr<std::unique_ptr<PgCluster>> cluster = PgCluster::Start();
    ASSERT_TRUE(cluster.ok()) << cluster.status().message();
    cluster_ = std::move(*cluster);
  }

  // `qxrhub load` as a user runs it, then the read-only role.
  void Load(const std::string& hub_file) {
    const ProcessResult r =
        RunTool("qxrhub", {"load", "--store", cluster_->Conninfo(), "--from", hub_file});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("qxrhub load: ", 0), 0u) << r.out;
    Status s = cluster_->Exec(kReadOnlyRoleSql);
    ASSERT_TRUE(s.ok()) << s.message();
  }

  // Runs each command through both servers, in text and in JSON.
  void ExpectSameRuns(const HubServerProcess& file, const HubServerProcess& pg,
                      const std::vector<std::vector<std::string>>& commands) {
    for (const char* format : {"text", "json"}) {
      for (const auto& command : commands) {
        std::vector<std::string> a = {"--output", format, "--hub", file.Url()};
        std::vector<std::string> b = {"--output", format, "--hub", pg.Url()};
        a.insert(a.end(), command.begin(), command.end());
        b.insert(b.end(), command.begin(), command.end());
        const ProcessResult want = RunTool("qxrcli", a);
        const ProcessResult got = RunTool("qxrcli", b);
        std::string line = format;
        for (const std::string& word : command) line += " " + word;
        EXPECT_EQ(got.exit_code, want.exit_code) << line << "\n" << got.err;
        EXPECT_EQ(got.out, want.out) << line;
        EXPECT_EQ(Unnamed(got.err, pg.Url()), Unnamed(want.err, file.Url())) << line;
      }
    }
  }

  TempDir dir_;
  std::unique_ptr<PgCluster> cluster_;
};

TEST_F(QxrhubPgTest, RunsShowWhatTheHubFileShows) {
  Load(DemoHub());
  auto file = HubServerProcess::Start({"--store", DemoHub()});
  auto pg = HubServerProcess::Start({"--store", cluster_->Conninfo("qxrhub"), "--threads", "2"});
  ASSERT_TRUE(file && pg);
  ExpectSameRuns(*file, *pg, kDemoCommands);

  const std::string generated = dir_.File("generated.hub");
  Status s = Hub::WriteGeneratedHub(generated, Hub::GeneratedHubLayout{40, 8, 7});
  ASSERT_TRUE(s.ok()) << s.message();
  // Loading again replaces the rows under the running server.
  const ProcessResult r =
      RunTool("qxrhub", {"load", "--store", cluster_->Conninfo(), "--from", generated});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto generated_file = HubServerProcess::Start({"--store", generated});
  ASSERT_TRUE(generated_file);
  ExpectSameRuns(*generated_file, *pg, kGeneratedCommands);
  EXPECT_EQ(pg->Stop(), 0);
}

// Names that the two dialects could read differently, several agents of one
// type on one host, and a deployment row whose configuration holds
// backslashes and quotes.
constexpr char kAwkwardSql[] = R"SQL(
INSERT INTO INODESTS VALUES
  ('web02', 'hub01', 'LZ', 'ip.pipe:#10.0.4.12[1918]<NM>web02</NM>', 'Y', '06.30.02', '04'),
  ('o''brien:DB', 'web02', 'DB', 'ip.pipe:#10.0.4.12[1918]<NM>web02</NM>', 'Y', '06.30.02', '04'),
  ('back\slash:DB', 'web02', 'DB', 'ip.pipe:#10.0.4.12[1918]<NM>web02</NM>', 'N', '06.30.01', '04'),
  ('50%off:DB', 'web02', 'DB', 'ip.pipe:#10.0.4.12[1918]<NM>web02</NM>', 'Y', '06.30.02', '04'),
  ('a_c:DB', 'web02', 'DB', 'ip.pipe:#10.0.4.12[1918]<NM>web02</NM>', 'Y', '06.30.02', '04'),
  ('café:DB', 'web02', 'DB', 'ip.pipe:#10.0.4.12[1918]<NM>web02</NM>', 'Y', '06.30.02', '04'),
  ('r&d<1>:DB', 'web02', 'DB', 'ip.pipe:#10.0.4.12[1918]<NM>web02</NM>', 'Y', '06.30.02', '04'),
  ('WEB02:mq', 'web02', 'MQ', 'ip.pipe:#10.0.4.12[1918]<NM>WEB02</NM>', 'Y', '07.01.00', '01'),
  ('hub01', 'hub01', 'EM', 'ip.pipe:#10.0.4.1[1918]<NM>hub01</NM>', 'Y', '06.30.02', '04');
INSERT INTO QXRDPLY (TARGETMSN, NODEID, PRODUCT, COMMAND, RETVAL, RETMSGID, RETMSGPARM, CONTEXT, GTRANSID)
SELECT m.NODE, n.ID, m.PRODUCT, 'GETCONFIG', '0', '', '', '[instance ' || m.PRODUCT || ']
[basic]
NAME = "it''s ' || m.NODE || '"
PATH = C:\db\x', 't'
FROM INODESTS AS m JOIN (SELECT '' AS ID UNION ALL SELECT 'web02') AS n
WHERE m.PRODUCT IN ('DB', 'MQ') AND m.NODE <> 'r&d<1>:DB';
INSERT INTO QXRDPLY VALUES
  ('r&d<1>:DB', '', 'DB', 'GETCONFIG', '4', 'QXRDP0012E', 'r&d<1>:DB,GETCONFIG', '', 't3'),
  ('r&d<1>:DB', 'web02', 'DB', 'GETCONFIG', '4', 'QXRDP0012E', 'r&d<1>:DB,GETCONFIG', '', 't4');
)SQL";

TEST_F(QxrhubPgTest, AwkwardNamesShowAsFromTheHubFile) {
  const std::string hub = dir_.File("awkward.hub");
  Status s = Hub::WriteHubFromSql(hub, {{"awkward.sql", kAwkwardSql}});
  ASSERT_TRUE(s.ok()) << s.message();
  Load(hub);
  auto file = HubServerProcess::Start({"--store", hub});
  auto pg = HubServerProcess::Start({"--store", cluster_->Conninfo("qxrhub")});
  ASSERT_TRUE(file && pg);
  const ProcessResult sample =
      RunTool("qxrcli", {"--hub", hub, "viewagent", "-t", "DB", "MQ", "-n", "web02"});
  EXPECT_EQ(sample.exit_code, 7) << sample.err;  // r&d<1>'s deployment error ends the run
  EXPECT_NE(sample.out.find("basic.NAME=it's o'brien:DB"), std::string::npos) << sample.out;
  ExpectSameRuns(*file, *pg,
                 {{"viewagent", "-t", "DB", "MQ", "-n", "web02"},
                  {"viewagent", "-m", "o'brien:DB", "café:DB", "r&d<1>:DB", "back\\slash:DB"},
                  {"viewagent", "-m", "WEB02:MQ"},
                  {"viewagent", "-t", "mq", "-n", "WEB02"}});
}

TEST_F(QxrhubPgTest, KeepsAnsweringWhenThePrimaryStops) {
  Load(DemoHub());
  StatusOr<std::unique_ptr<PgCluster>> replica = PgCluster::StartReplica(*cluster_);
  ASSERT_TRUE(replica.ok()) << replica.status().message();
  const std::string both = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(cluster_->port()) +
                           "," + std::to_string((*replica)->port()) + " dbname=qxr user=qxrhub";
  auto pg = HubServerProcess::Start({"--store", both, "--threads", "2"});
  ASSERT_TRUE(pg);
  const std::vector<std::string> command = {"viewagent", "-t", "UX", "DB", "-n", "web01"};
  std::vector<std::string> args = {"--hub", DemoHub()};
  args.insert(args.end(), command.begin(), command.end());
  const ProcessResult want = RunTool("qxrcli", args);
  ASSERT_EQ(want.exit_code, 0) << want.err;
  args[1] = pg->Url();
  constexpr int kRuns = 6;
  for (int run = 0; run < kRuns; ++run) {
    if (run == kRuns / 2) cluster_->Stop();
    const ProcessResult got = RunTool("qxrcli", args);
    EXPECT_EQ(got.exit_code, 0) << "run " << run << ": " << got.err;
    EXPECT_EQ(got.out, want.out) << "run " << run;
  }
  EXPECT_EQ(pg->Stop(), 0);
}

// Four series of runs at once, and the primary stopped in the middle of
// them: no run is lost, each shows what the hub file shows, and the log
// says where the server's workers went.
TEST_F(QxrhubPgTest, APrimaryStoppedInTheMiddleOfFourSeriesLosesNoRun) {
  Load(DemoHub());
  StatusOr<std::unique_ptr<PgCluster>> replica = PgCluster::StartReplica(*cluster_);
  ASSERT_TRUE(replica.ok()) << replica.status().message();
  const std::string both = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(cluster_->port()) +
                           "," + std::to_string((*replica)->port()) + " dbname=qxr user=qxrhub";
  auto pg = HubServerProcess::Start({"--store", both, "--threads", "4"});
  ASSERT_TRUE(pg);
  const std::vector<std::vector<std::string>> commands = {
      {"viewagent", "-t", "UX", "DB", "-n", "web01"}, {"viewagent", "-m", "web01:DB", "web02:MQ"}};
  std::vector<ProcessResult> want;
  for (const auto& command : commands) {
    std::vector<std::string> args = {"--hub", DemoHub()};
    args.insert(args.end(), command.begin(), command.end());
    want.push_back(RunTool("qxrcli", args));
    ASSERT_EQ(want.back().exit_code, 0) << want.back().err;
  }
  constexpr int kSeries = 4;
  constexpr int kRuns = 16;
  std::atomic<int> done{0};
  std::vector<std::vector<ProcessResult>> got(kSeries, std::vector<ProcessResult>(kRuns));
  std::vector<std::thread> series;
  // Two series statement by statement (the server's workers), two as
  // whole runs at the hub (its run workers, each with a store of its own).
  for (int k = 0; k < kSeries; ++k) {
    series.emplace_back([&, k] {
      for (int run = 0; run < kRuns; ++run) {
        std::vector<std::string> args = {"--hub-protocol", k % 2 == 0 ? "statements" : "run",
                                         "--hub", pg->Url()};
        const auto& command = commands[static_cast<std::size_t>(run % 2)];
        args.insert(args.end(), command.begin(), command.end());
        got[static_cast<std::size_t>(k)][static_cast<std::size_t>(run)] = RunTool("qxrcli", args);
        ++done;
      }
    });
  }
  // A quarter of the runs done: the primary goes.
  while (done < kSeries * kRuns / 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cluster_->Stop();
  for (std::thread& t : series) t.join();
  int lost = 0;
  for (int k = 0; k < kSeries; ++k) {
    for (int run = 0; run < kRuns; ++run) {
      const ProcessResult& r = got[static_cast<std::size_t>(k)][static_cast<std::size_t>(run)];
      if (r.exit_code != 0) ++lost;
      EXPECT_EQ(r.exit_code, 0) << "series " << k << ", run " << run << ": " << r.err;
      EXPECT_EQ(r.out, want[static_cast<std::size_t>(run % 2)].out)
          << "series " << k << ", run " << run;
    }
  }
  std::printf("runs lost to the primary's stop: %d of %d\n", lost, kSeries * kRuns);
  EXPECT_TRUE(pg->WaitForLog("moved from host=127.0.0.1 port=" + std::to_string(cluster_->port()) +
                                 " to host=127.0.0.1 port=" + std::to_string((*replica)->port()),
                             std::chrono::seconds(5)))
      << pg->Log();
  EXPECT_EQ(pg->Stop(), 0);
}

// A role that loses its grant on a table: the runs that need it end with
// 8 and the database's reason first, never as "not found".
TEST_F(QxrhubPgTest, ARoleWithoutTheGrantEndsTheRunWith8) {
  Load(DemoHub());
  auto pg = HubServerProcess::Start({"--store", cluster_->Conninfo("qxrhub")});
  ASSERT_TRUE(pg);
  ASSERT_TRUE(cluster_->Exec("REVOKE SELECT ON qxr.qxrdply FROM qxrhub").ok());
  const ProcessResult r = RunTool("qxrcli", {"--hub", pg->Url(), "viewagent", "-m", "web01:DB"});
  EXPECT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(r.err.rfind("qxrcli: the hub " + pg->Url() +
                            " could not answer a statement of the command: permission denied "
                            "for table qxrdply\n",
                        0),
            0u)
      << r.err;
  ASSERT_TRUE(cluster_->Exec("REVOKE SELECT ON z3srv.inodests FROM qxrhub").ok());
  const ProcessResult m = RunTool("qxrcli", {"--hub", pg->Url(), "viewagent", "-m", "web01:DB"});
  EXPECT_EQ(m.exit_code, 8) << m.err;
  EXPECT_NE(m.err.find("permission denied for table inodests"), std::string::npos) << m.err;
  EXPECT_EQ(pg->Stop(), 0);
}

// The workers open their stores at once, and a first host that does not
// answer costs each only its share of --timeout: the server listens after
// about that share, not after a wait per worker and host.
TEST_F(QxrhubPgTest, WorkersConnectAtOnceAndAHostThatDoesNotAnswerCostsItsShare) {
  Load(DemoHub());
  StatusOr<std::unique_ptr<PgCluster>> replica = PgCluster::StartReplica(*cluster_);
  ASSERT_TRUE(replica.ok()) << replica.status().message();
  const std::string both = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(cluster_->port()) +
                           "," + std::to_string((*replica)->port()) + " dbname=qxr user=qxrhub";
  cluster_->Signal(SIGSTOP);
  struct Thaw {
    PgCluster* cluster;
    ~Thaw() { cluster->Signal(SIGCONT); }
  } thaw{cluster_.get()};
  const auto start = std::chrono::steady_clock::now();
  auto pg = HubServerProcess::Start({"--store", both, "--threads", "4", "--timeout", "2"});
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(pg);
  std::printf("4 workers past a host that does not answer: listening after %.2f s\n", took);
  // Half of the 2 s each, side by side; a wait per worker would be 4 s and
  // more. The rest is room for a busy machine.
  EXPECT_LT(took, 3.5);
  const ProcessResult r = RunTool("qxrcli", {"--hub", pg->Url(), "viewagent", "-m", "web01:DB"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(pg->Stop(), 0);
}

// The whole database server stops answering (every process of it stopped,
// SIGSTOP): each statement is answered within --timeout, and the server's
// own endpoints at once, from what its workers saw; once the database goes
// on, so do the runs.
TEST_F(QxrhubPgTest, AServerThatStopsAnsweringHoldsNothingUp) {
  Load(DemoHub());
  auto pg = HubServerProcess::Start(
      {"--store", cluster_->Conninfo("qxrhub"), "--threads", "2", "--timeout", "2"});
  ASSERT_TRUE(pg);
  const std::vector<std::string> args = {"--hub", pg->Url(), "viewagent", "-m", "web01:DB"};
  const ProcessResult before = RunTool("qxrcli", args);
  ASSERT_EQ(before.exit_code, 0) << before.err;
  const auto seconds = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  cluster_->SignalAll(SIGSTOP);
  {
    struct Thaw {
      PgCluster* cluster;
      ~Thaw() { cluster->SignalAll(SIGCONT); }
    } thaw{cluster_.get()};
    auto start = std::chrono::steady_clock::now();
    const HttpAnswer soap =
        HttpRequest(pg->port(), "POST", "/soap",
                    Envelope("SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='web01'"));
    const double soap_took = seconds(start);
    std::printf("a statement to a stopped database: answered after %.3f s: %d %s\n", soap_took,
                soap.status, soap.body.substr(0, 120).c_str());
    EXPECT_NE(soap.status, 0);
    EXPECT_NE(soap.body.find("statement timed out after 2000 ms"), std::string::npos) << soap.body;
    EXPECT_LT(soap_took, 2.5);
    for (const char* path : {"/readyz", "/metrics"}) {
      start = std::chrono::steady_clock::now();
      const HttpAnswer a = HttpRequest(pg->port(), "GET", path);
      const double took = seconds(start);
      std::printf("%s while the database is stopped: %d after %.3f s\n", path, a.status, took);
      EXPECT_NE(a.status, 0) << path;
      EXPECT_LT(took, 1.0) << path;
    }
    // Statement by statement: the run ends with 8 and the hub's reason,
    // within --timeout (a time-out, or no host that answered in time).
    std::vector<std::string> by_statements = {"--hub-protocol", "statements"};
    by_statements.insert(by_statements.end(), args.begin(), args.end());
    start = std::chrono::steady_clock::now();
    const ProcessResult run = RunTool("qxrcli", by_statements);
    const double run_took = seconds(start);
    std::printf("a run while the database is stopped: exit %d after %.3f s\n", run.exit_code,
                run_took);
    EXPECT_EQ(run.exit_code, 8) << run.err;
    EXPECT_NE(run.err.find("2000 ms"), std::string::npos) << run.err;
    EXPECT_LT(run_took, 5.0);
    // The whole run at the hub ends as the hub's fault too.
    const ProcessResult at_hub = RunTool("qxrcli", args);
    EXPECT_EQ(at_hub.exit_code, 8) << at_hub.err;
  }
  const ProcessResult after = RunTool("qxrcli", args);
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(pg->Stop(), 0);
}

TEST_F(QxrhubPgTest, FailuresAreNamedWithTheirReason) {
  Load(DemoHub());
  const std::vector<std::string> command = {"viewagent", "-m", "web01:DB"};

  // A role without SELECT: qxrhub does not start, and says why.
  const ProcessResult nosel = RunTool(
      "qxrhub", {"serve", "--store", cluster_->Conninfo("nosel"), "--listen", "127.0.0.1:0"});
  EXPECT_EQ(nosel.exit_code, 1);
  EXPECT_NE(nosel.err.find("permission denied for table inodests"), std::string::npos) << nosel.err;

  // A password on the command line is refused, and not shown.
  const ProcessResult password =
      RunTool("qxrhub", {"serve", "--store", cluster_->Conninfo("qxrhub") + " password=s3cr3t",
                         "--listen", "127.0.0.1:0"});
  EXPECT_EQ(password.exit_code, 64);
  EXPECT_NE(password.err.find("the connection text holds a password"), std::string::npos)
      << password.err;
  EXPECT_EQ(password.err.find("s3cr3t"), std::string::npos) << password.err;

  // The database down when qxrhub starts: it starts, each run fails with
  // the reason and 8, and runs succeed once the database is back.
  cluster_->Stop();
  auto pg = HubServerProcess::Start({"--store", cluster_->Conninfo("qxrhub")});
  ASSERT_TRUE(pg);
  // Statement by statement: each answered by the server's own store
  // workers, which tell an unreachable database by HTTP 503.
  std::vector<std::string> args = {"--hub", pg->Url(), "--hub-protocol", "statements"};
  args.insert(args.end(), command.begin(), command.end());
  ProcessResult r = RunTool("qxrcli", args);
  EXPECT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("qxrcli: Could not reach the hub " + pg->Url() +
                            ": the hub failed (HTTP 503): the store does not answer: PostgreSQL "
                            "hub host=127.0.0.1 port=" +
                            std::to_string(cluster_->port()) + " dbname=qxr user=qxrhub: ",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
  ASSERT_TRUE(cluster_->Restart().ok()) << cluster_->Log();
  r = RunTool("qxrcli", args);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // Stopped between two runs of a series: the next run fails with the
  // reason, and the one after the restart succeeds again.
  cluster_->Stop();
  r = RunTool("qxrcli", args);
  EXPECT_EQ(r.exit_code, 8);
  EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
  ASSERT_TRUE(cluster_->Restart().ok()) << cluster_->Log();
  r = RunTool("qxrcli", args);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // Stopped in the middle of a run: the run either finished before, or ends
  // with 8 and the reason, having printed only whole agents of the full
  // output. Which one depends on the machine; both are sound.
  std::vector<std::string> many = {"--hub",      pg->Url(),   "--hub-protocol",
                                   "statements", "viewagent", "-m"};
  for (int i = 0; i < 100; ++i) many.push_back("web01:DB");
  const ProcessResult full = RunTool("qxrcli", many);
  ASSERT_EQ(full.exit_code, 0) << full.err;
  ProcessResult cut;
  std::thread runner([&] { cut = RunTool("qxrcli", many); });
  (void)pg->WaitForLog(" POST /soap 200 ");
  cluster_->Stop();
  runner.join();
  if (cut.exit_code == 0) {
    EXPECT_EQ(cut.out, full.out);
  } else {
    EXPECT_EQ(cut.exit_code, 8) << cut.err;
    EXPECT_NE(cut.err.find("the store does not answer"), std::string::npos) << cut.err;
    EXPECT_EQ(full.out.compare(0, cut.out.size(), cut.out), 0) << cut.out;
  }
  ASSERT_TRUE(cluster_->Restart().ok()) << cluster_->Log();

  // A statement past --timeout is stopped by statement_timeout. A server
  // of its own has the short budget, so that the runs above, on a busy
  // machine, cannot reach it.
  auto strict =
      HubServerProcess::Start({"--store", cluster_->Conninfo("qxrhub"), "--timeout", "1"});
  ASSERT_TRUE(strict);
  const HttpAnswer slow = HttpRequest(
      strict->port(), "POST", "/soap",
      Envelope("SELECT count(*) FROM Z3SRV.INODESTS a, Z3SRV.INODESTS b, Z3SRV.INODESTS c, "
               "Z3SRV.INODESTS d, Z3SRV.INODESTS e, Z3SRV.INODESTS f, Z3SRV.INODESTS g"));
  EXPECT_NE(slow.body.find("statement timed out after 1000 ms"), std::string::npos) << slow.body;
  EXPECT_EQ(strict->Stop(), 0);

  // Hostile statements are faults and change nothing.
  StatusOr<std::string> before = cluster_->Value(kChecksumSql);
  ASSERT_TRUE(before.ok()) << before.status().message();
  for (const char* sql :
       {"DELETE FROM Z3SRV.INODESTS", "SELECT 1; DROP TABLE Z3SRV.INODESTS", "SELECT lo_create(0)",
        "SELECT set_config('default_transaction_read_only', 'off', false)",
        "SELECT NODE INTO TEMP t FROM Z3SRV.INODESTS", "COPY z3srv.inodests TO '/tmp/x'"}) {
    const HttpAnswer a = HttpRequest(pg->port(), "POST", "/soap", Envelope(sql));
    EXPECT_TRUE(Hub::FaultReason(a.body).has_value()) << sql << ": " << a.body;
  }
  StatusOr<std::string> after = cluster_->Value(kChecksumSql);
  ASSERT_TRUE(after.ok()) << after.status().message();
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(pg->Stop(), 0);
}

// A database that hangs: /livez, /readyz and /metrics still answer at
// once, /readyz says the store is unavailable within about a second, and
// SIGTERM ends the server on time although a worker waits in a statement.
TEST_F(QxrhubPgTest, AHungDatabaseLeavesHealthAnsweringAndTheExitOnTime) {
  Load(DemoHub());
  FreezableRelay relay(cluster_->port());
  const std::string store =
      "host=127.0.0.1 port=" + std::to_string(relay.port()) + " dbname=qxr user=qxrhub";
  auto pg = HubServerProcess::Start(
      {"--store", store, "--threads", "1", "--admin-listen", "0", "--drain-timeout", "2"});
  ASSERT_TRUE(pg);
  const int admin = pg->admin_port();
  EXPECT_EQ(HttpRequest(pg->port(), "POST", "/soap",
                        Envelope("SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'web01'"))
                .status,
            200);
  EXPECT_EQ(HttpRequest(admin, "GET", "/readyz").status, 200);
  relay.Freeze(true);
  std::thread hung([&] {
    (void)HttpRequest(pg->port(), "POST", "/soap",
                      Envelope("SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'web02'"));
  });
  const auto frozen_at = std::chrono::steady_clock::now();
  int ready = 200;
  double slowest_ms = 0;
  while (ready == 200 && std::chrono::steady_clock::now() - frozen_at < std::chrono::seconds(10)) {
    const auto start = std::chrono::steady_clock::now();
    ready = HttpRequest(admin, "GET", "/readyz").status;
    const HttpAnswer live = HttpRequest(admin, "GET", "/livez");
    const HttpAnswer metrics = HttpRequest(admin, "GET", "/metrics");
    slowest_ms =
        std::max(slowest_ms,
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(metrics.status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double unready_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - frozen_at).count();
  const HttpAnswer unready = HttpRequest(admin, "GET", "/readyz");
  std::printf(
      "with the database hung: /readyz said 503 after %.2f s; the slowest round of "
      "/readyz, /livez and /metrics took %.1f ms\n",
      unready_s, slowest_ms);
  EXPECT_EQ(unready.status, 503);
  EXPECT_EQ(unready.body, "store unavailable\n");
  EXPECT_LT(unready_s, 5.0);
  EXPECT_LT(slowest_ms, 2000);
  EXPECT_NE(HttpRequest(admin, "GET", "/metrics").body.find("\nqxrhub_store_up 0\n"),
            std::string::npos);
  // The worker waits in its statement; the process ends all the same.
  pg->Signal(SIGTERM);
  const auto stop = std::chrono::steady_clock::now();
  EXPECT_EQ(pg->Wait(std::chrono::milliseconds(20000)), 0);
  const double stopped_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
  std::printf(
      "SIGTERM with a worker in a hung statement: exit 0 after %.2f s (--drain-timeout "
      "2)\n",
      stopped_s);
  EXPECT_LT(stopped_s, 8.0);
  EXPECT_NE(pg->Log().find("statements still running at the drain's end were abandoned"),
            std::string::npos)
      << pg->Log();
  relay.Freeze(false);
  hung.join();
}

// The whole database server stops answering while runs go to the hub's
// run workers: each run ends at --timeout, one after another and two at
// once, as the hub's fault with its reason; once the database goes on, so
// do the runs.
TEST_F(QxrhubPgTest, ARunAtTheHubEndsAtItsTimeWhateverTheDatabaseDoes) {
  Load(DemoHub());
  auto pg = HubServerProcess::Start(
      {"--store", cluster_->Conninfo("qxrhub"), "--timeout", "2", "--run-workers", "2"});
  ASSERT_TRUE(pg);
  const std::vector<std::string> args = {"--hub", pg->Url(), "viewagent", "-t",
                                         "UX",    "DB",      "-n",        "web01"};
  const ProcessResult before = RunTool("qxrcli", args);
  ASSERT_EQ(before.exit_code, 0) << before.err;
  // A run that the hub ends, and how long its client waited for that.
  struct Timed {
    ProcessResult result;
    double seconds = 0;
  };
  const auto timed_run = [&] {
    Timed t;
    const auto start = std::chrono::steady_clock::now();
    t.result = RunTool("qxrcli", args);
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return t;
  };
  // --timeout, and room for a busy machine (a run that was not ended took
  // 4 s and more).
  constexpr double kTimeout = 2.0;
  constexpr double kBound = kTimeout + 1.5;
  const auto check = [&](const Timed& t, const std::string& what) {
    std::printf("%s: exit %d after %.3f s (--timeout %.0f s)\n", what.c_str(), t.result.exit_code,
                t.seconds, kTimeout);
    EXPECT_EQ(t.result.exit_code, 8) << what << ": " << t.result.err;
    EXPECT_EQ(t.result.err.rfind("qxrcli: the hub " + pg->Url() + " could not finish the run: ", 0),
              0u)
        << what << ": " << t.result.err;
    EXPECT_LT(t.seconds, kBound) << what;
  };
  cluster_->SignalAll(SIGSTOP);
  {
    struct Thaw {
      PgCluster* cluster;
      ~Thaw() { cluster->SignalAll(SIGCONT); }
    } thaw{cluster_.get()};
    // A run, and one right behind it on each worker: the copy that takes
    // the second is still waiting for its own connection.
    for (int k = 0; k < 4; ++k) check(timed_run(), "run " + std::to_string(k));
    Timed both[2];
    std::thread other([&] { both[1] = timed_run(); });
    both[0] = timed_run();
    other.join();
    check(both[0], "two at once, the first");
    check(both[1], "two at once, the second");
    EXPECT_TRUE(pg->WaitForLog("it ran past the 2 s the hub allows a run")) << pg->Log();
  }
  const ProcessResult after = RunTool("qxrcli", args);
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(pg->Stop(), 0);
}

// Where a run worker's store goes among the hosts of the connection text
// is logged as a server's worker's is: a move within a run (its host gone
// under it), and a move between two runs (the preferred host back).
TEST_F(QxrhubPgTest, ARunWorkersMovesAreLogged) {
  Load(DemoHub());
  StatusOr<std::unique_ptr<PgCluster>> replica = PgCluster::StartReplica(*cluster_);
  ASSERT_TRUE(replica.ok()) << replica.status().message();
  const std::string primary = "host=127.0.0.1 port=" + std::to_string(cluster_->port());
  const std::string standby = "host=127.0.0.1 port=" + std::to_string((*replica)->port());
  const std::string both = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(cluster_->port()) +
                           "," + std::to_string((*replica)->port()) + " dbname=qxr user=qxrhub";
  auto pg = HubServerProcess::Start({"--store", both, "--run-workers", "1"});
  ASSERT_TRUE(pg);
  const std::vector<std::string> args = {"--hub",     pg->Url(), "--hub-protocol", "run",
                                         "viewagent", "-m",      "web01:DB"};
  const ProcessResult first = RunTool("qxrcli", args);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string moved = "qxrhub: a run worker's PostgreSQL hub ";
  EXPECT_EQ(pg->Log().find(moved), std::string::npos) << pg->Log();

  // The next run's copy is on the primary already; the primary goes.
  cluster_->Stop();
  const ProcessResult second = RunTool("qxrcli", args);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_TRUE(pg->WaitForLog(moved + both + " moved from " + primary + " to " + standby,
                             std::chrono::seconds(10)))
      << pg->Log();

  // Back: the copy made after the next run connects to the primary first.
  ASSERT_TRUE(cluster_->Restart().ok()) << cluster_->Log();
  const ProcessResult third = RunTool("qxrcli", args);
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_TRUE(pg->WaitForLog(moved + both + " moved from " + standby + " to " + primary,
                             std::chrono::seconds(10)))
      << pg->Log();
  EXPECT_EQ(pg->Stop(), 0);
}

}  // namespace
}  // namespace Testing
}  // namespace QXR
