// Copyright the qxr authors.
// The hub running the command itself, end to end: real qxrhub servers
// started on 127.0.0.1 (stopped by their pid), real qxrcli runs. A run at
// the hub shows what an embedded run shows, byte for byte, in one request;
// its trace comes where an embedded run writes it; tokens get what their
// role allows; a run that crashes or runs away fails alone; a full queue is
// 503; a hub without runs gets the statements; /v1/agents answers the JSON
// document or its problem.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/http_client.h"
#include "testing/hub_server_process.h"
#include "testing/process.h"

namespace QXR {
namespace Testing {
namespace {

using Env = std::map<std::string, std::string>;

std::string DemoHub() { return BuildDir() + "/share/qxr/demo/demo.hub"; }
std::string HostilePlugins() { return BuildDir() + "/e2e/fake_plugins/hostile"; }

ProcessResult Qxrcli(const std::vector<std::string>& args, const Env& env = {}) {
  std::vector<std::string> argv = {"qxrcli"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(BuildDir() + "/bin/qxrcli", argv, env);
}

ProcessResult Qxrhub(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"qxrhub"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(BuildDir() + "/bin/qxrhub", argv);
}

// What an embedded run says of its hub, as a remote run names it.
std::string AsRemote(std::string text, const std::string& url) {
  const std::string embedded = "the hub demo.hub";
  for (std::size_t at = text.find(embedded); at != std::string::npos;
       at = text.find(embedded, at)) {
    text.replace(at, embedded.size(), "the hub " + url);
    at += url.size();
  }
  return text;
}

// The access lines of a log whose method and path are `request` ("POST
// /v1/run").
std::vector<std::string> AccessLines(const std::string& log, const std::string& request) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" " + request + " ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The access lines of `request` once there are `count` of them (each comes
// once its answer is written, which may be after its client has ended),
// waiting a bounded time.
std::vector<std::string> WaitForLines(const HubServerProcess& server, const std::string& request,
                                      std::size_t count) {
  std::vector<std::string> lines;
  for (int k = 0; k < 10000; ++k) {
    lines = AccessLines(server.Log(), request);
    if (lines.size() >= count) break;
    usleep(1000);
  }
  return lines;
}

std::size_t Requests(const std::string& log) {
  std::size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" qxrhub: ") == std::string::npos) ++n;
  }
  return n;
}

// A request to the server with the host's own client, its answer's fields
// included.
StatusOr<Host::HttpReply> Ask(int port, const std::string& method, const std::string& target,
                              const std::string& body = "", const std::string& token = "",
                              std::chrono::seconds timeout = std::chrono::seconds(60)) {
  Host::HttpClient::Options options;
  options.timeout = timeout;
  Host::HttpClient client("127.0.0.1", port, options);
  if (!token.empty()) client.AddHeader("Authorization: Bearer " + token);
  return client.Exchange(method, target, body, body.empty() ? "" : "application/json");
}

// The value of the metrics line `name` (with its labels) at the server's
// admin listener, -1 when there is none.
double Metric(const HubServerProcess& server, const std::string& name) {
  StatusOr<Host::HttpReply> m = Ask(server.admin_port(), "GET", "/metrics");
  if (!m.ok() || m->status != 200) return -1;
  const std::size_t at = m->body.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::atof(m->body.c_str() + at + name.size() + 2);
}

// The trace lines of a text, without their time and process, and without
// the statement log's durations (which no two runs share).
std::vector<std::string> TraceLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 25 || line[4] != '-' || line[10] != 'T') continue;
    const std::size_t pid_end = line.find(' ', 25);
    std::string rest = line.substr(pid_end + 1);
    const std::size_t in_ms = rest.find(" in ");
    const std::size_t ms = rest.find(" ms: ");
    if (rest.rfind("HUB ", 0) == 0 && in_ms != std::string::npos && ms != std::string::npos) {
      rest.erase(in_ms, ms - in_ms);
    }
    lines.push_back(rest);
  }
  return lines;
}

const std::vector<std::vector<std::string>> kCommands = {
    {"viewagent", "-t", "UX", "DB", "-n", "web01"},
    {"viewagent", "-m", "web01:DB", "web02:MQ"},
    {"viewagent", "-m", "web01:MQ", "web01:WA", "db01:DB", "db01:MQ"},
    {"viewagent", "-m", "web02:DB", "app01:UA", "app01:HT", "edge01", "edge01:MQ"},
    {"viewagent", "-m", "web02:JV"},
    {"viewagent", "-m", "db02:DB"},
    {"viewagent", "-m", "hub01"},
    {"viewagent", "-m", "nosuch:DB"},
    {"viewagent", "-t", "NT", "-n", "nosuch"},
    {"viewagent", "-t", "DB"},
    {"viewagent", "-m", "web01:DB", "-n", "web01"},
    {"viewagent", "-m", std::string(80, 'x')},
    {"viewagent"},
};

// Every run shows what the embedded run shows, in both forms, and costs
// one request: the access log has one line for it, the run's own.
TEST(QxrhubRunTest, ARunAtTheHubShowsWhatAnEmbeddedRunShows) {
  auto server = HubServerProcess::Start({"--store", DemoHub()});
  ASSERT_TRUE(server);
  std::size_t runs = 0;
  for (const char* format : {"text", "json"}) {
    for (const auto& command : kCommands) {
      std::vector<std::string> embedded = {"--output", format, "--hub", DemoHub()};
      std::vector<std::string> remote = {"--output", format, "--hub", server->Url()};
      embedded.insert(embedded.end(), command.begin(), command.end());
      remote.insert(remote.end(), command.begin(), command.end());
      const ProcessResult e = Qxrcli(embedded);
      const std::size_t before = Requests(server->Log());
      const ProcessResult r = Qxrcli(remote);
      std::string line = format;
      for (const std::string& word : command) line += " " + word;
      EXPECT_EQ(r.exit_code, e.exit_code) << line << "\n" << r.err;
      EXPECT_EQ(r.out, e.out) << line;
      EXPECT_EQ(r.err, AsRemote(e.err, server->Url())) << line;
      ++runs;
      // The access line comes once the answer is written: wait for it.
      for (int k = 0; k < 10000 && Requests(server->Log()) == before; ++k) usleep(1000);
      EXPECT_EQ(Requests(server->Log()), before + 1) << line << "\n" << server->Log();
    }
  }
  const std::vector<std::string> lines = WaitForLines(*server, "POST /v1/run", runs);
  EXPECT_EQ(lines.size(), runs) << server->Log();
  EXPECT_TRUE(AccessLines(server->Log(), "POST /soap").empty()) << server->Log();
  // The audit line names the command, its words quoted, how it ended and
  // what it cost.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(" - POST /v1/run 200 "), std::string::npos) << lines[0];
  EXPECT_NE(
      lines[0].find(" run viewagent \"-t\" \"UX\" \"DB\" \"-n\" \"web01\" exit=0 statements="),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[7].find(" run viewagent \"-m\" \"nosuch:DB\" exit=9 statements=1 worked="),
            std::string::npos)
      << lines[7];
  EXPECT_EQ(server->Stop(), 0);
}

// With QXR_TRACE the hub traces the run for a token that may have it, and
// qxrcli writes the lines where an embedded run writes them: the same
// lines, but for their time, their process and the statements' durations.
TEST(QxrhubRunTest, TheTraceOfARunComesWhereAnEmbeddedRunWritesIt) {
  TempDir dir{"qxrhub_run."};
  auto server = HubServerProcess::Start({"--store", DemoHub()});
  ASSERT_TRUE(server);
  const std::vector<std::string> command = {"viewagent", "-t", "DB", "-n", "web01"};
  for (const char* classes : {"flow,detail,error", "all,hub"}) {
    std::vector<std::string> embedded = {"--hub", DemoHub()};
    std::vector<std::string> remote = {"--hub", server->Url()};
    embedded.insert(embedded.end(), command.begin(), command.end());
    remote.insert(remote.end(), command.begin(), command.end());
    const ProcessResult e = Qxrcli(embedded, {{"QXR_TRACE", classes}});
    const ProcessResult r = Qxrcli(remote, {{"QXR_TRACE", classes}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, e.out) << classes;
    const std::vector<std::string> want = TraceLines(AsRemote(e.err, server->Url()));
    ASSERT_GT(want.size(), 10u) << e.err;
    EXPECT_EQ(TraceLines(r.err), want) << classes << "\n" << r.err;
    // Into the trace file, and nothing of it on standard error.
    const std::string file = dir.File(std::string("trace.") + classes);
    const ProcessResult f = Qxrcli(remote, {{"QXR_TRACE", classes}, {"QXR_TRACE_FILE", file}});
    EXPECT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(f.err, "");
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(TraceLines(text.str()), want) << classes;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(server->Stop(), 0);
}

class QxrhubRolesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens_ = dir_.File("tokens");
    for (const auto& [name, role] : std::vector<std::pair<std::string, std::string>>{
             {"runner", ""}, {"querier", "query"}, {"nobody", "none"}}) {
      std::vector<std::string> args = {"token", "add", name, "--tokens", tokens_};
      if (!role.empty()) args.insert(args.end(), {"--role", role});
      const ProcessResult r = Qxrhub(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      token_[name] = r.out.substr(0, r.out.find('\n'));
    }
  }
  TempDir dir_{"qxrhub_run."};
  std::string tokens_;
  std::map<std::string, std::string> token_;
};

// A token of role run (a new token's) may have the hub run the command and
// list agents, and no more; query may also send statements and have the
// trace; none may do nothing.
TEST_F(QxrhubRolesTest, TheRoleDecidesWhatATokenMayDo) {
  const ProcessResult list = Qxrhub({"token", "list", "--tokens", tokens_});
  EXPECT_NE(list.out.find("runner\trun\t"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("querier\tquery\t"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("nobody\tnone\t"), std::string::npos) << list.out;
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--tokens", tokens_});
  ASSERT_TRUE(server);
  const std::string url = server->Url();
  const std::vector<std::string> run = {"viewagent", "-m", "web01:DB"};
  const std::string expected = Qxrcli({"--hub", DemoHub(), "viewagent", "-m", "web01:DB"}).out;
  const std::string refused = "qxrcli: You are not allowed to query the hub " + url;
  const struct {
    const char* name;
    std::string token;
    const char* protocol;
    int code;
    std::string err;
  } cases[] = {
      {"run token, run", token_["runner"], "run", 0, ""},
      {"run token, statements", token_["runner"], "statements", 2,
       refused + ": the token may have the hub run commands, not send statements of its own "
                 "(role run).\n"},
      {"query token, run", token_["querier"], "run", 0, ""},
      {"query token, statements", token_["querier"], "statements", 0, ""},
      {"none token, run", token_["nobody"], "run", 2,
       refused + ": the token may not query this hub (HTTP 403).\n"},
      {"none token, statements", token_["nobody"], "statements", 2,
       refused + ": the token may not query this hub (HTTP 403).\n"},
      {"no token, run", "", "run", 2,
       refused + ": the hub asks for a token (HTTP 401); give it in QXR_HUB_TOKEN_FILE.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--hub", url, "--hub-protocol", c.protocol};
    args.insert(args.end(), run.begin(), run.end());
    Env env;
    if (!c.token.empty()) env["QXR_HUB_TOKEN"] = c.token;
    const ProcessResult r = Qxrcli(args, env);
    EXPECT_EQ(r.exit_code, c.code) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.code == 0 ? expected : "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  // The endpoints themselves.
  const std::string soap =
      "<Envelope><Body><Select><Statement>SELECT 1</Statement></Select></Body></Envelope>";
  const std::string body = R"({"command": "viewagent", "arguments": ["-m", "web01:DB"]})";
  const struct {
    const char* name;
    std::string method, target, body, token;
    int status;
  } requests[] = {
      {"run token at /soap", "POST", "/soap", soap, token_["runner"], 403},
      {"query token at /soap", "POST", "/soap", soap, token_["querier"], 200},
      {"none token at /soap", "POST", "/soap", soap, token_["nobody"], 403},
      {"run token at /v1/run", "POST", "/v1/run", body, token_["runner"], 200},
      {"none token at /v1/run", "POST", "/v1/run", body, token_["nobody"], 403},
      {"no token at /v1/run", "POST", "/v1/run", body, "", 401},
      {"run token at /v1/agents", "GET", "/v1/agents?system=web01:DB", "", token_["runner"], 200},
      {"none token at /v1/agents", "GET", "/v1/agents?system=web01:DB", "", token_["nobody"], 403},
  };
  for (const auto& q : requests) {
    StatusOr<Host::HttpReply> a = Ask(server->port(), q.method, q.target, q.body, q.token);
    ASSERT_TRUE(a.ok()) << q.name << ": " << a.status().message();
    EXPECT_EQ(a->status, q.status) << q.name << "\n" << a->body;
  }
  // The authorization answer says what the hub offers and what each may do.
  const struct {
    std::string token;
    const char* role;
    std::vector<std::string> may;
  } answers[] = {
      {token_["runner"], "run", {"run", "agents"}},
      {token_["querier"], "query", {"run", "agents", "statements"}},
  };
  for (const auto& w : answers) {
    StatusOr<Host::HttpReply> a = Ask(server->port(), "GET", "/v1/authorization", "", w.token);
    ASSERT_TRUE(a.ok());
    ASSERT_EQ(a->status, 200) << a->body;
    const nlohmann::json j = nlohmann::json::parse(a->body);
    EXPECT_EQ(j["role"], w.role);
    EXPECT_EQ(j["may"], nlohmann::json(w.may));
    EXPECT_EQ(j["offers"], nlohmann::json({"run", "agents", "statements"}));
  }
  // A run token asking for the trace gets the run and one line that says
  // the trace is withheld; a query token gets the trace.
  std::vector<std::string> args = {"--hub", url};
  args.insert(args.end(), run.begin(), run.end());
  const ProcessResult withheld =
      Qxrcli(args, {{"QXR_HUB_TOKEN", token_["runner"]}, {"QXR_TRACE", "all"}});
  EXPECT_EQ(withheld.exit_code, 0) << withheld.err;
  EXPECT_EQ(withheld.out, expected);
  EXPECT_NE(withheld.err.find(" ERROR qxrhub: the trace of this run is withheld: a token of role "
                              "run is not given it (role query is)\n"),
            std::string::npos)
      << withheld.err;
  EXPECT_EQ(withheld.err.find("FLOW"), std::string::npos) << withheld.err;
  const ProcessResult traced =
      Qxrcli(args, {{"QXR_HUB_TOKEN", token_["querier"]}, {"QXR_TRACE", "all"}});
  EXPECT_NE(traced.err.find(" FLOW viewagent: Entry\n"), std::string::npos) << traced.err;
  // Every run names its token in the log, and no token is ever there.
  EXPECT_TRUE(server->WaitForLog(" querier POST /v1/run 200 ")) << server->Log();
  const std::string log = server->Log();
  EXPECT_NE(log.find(" runner POST /v1/run 200 "), std::string::npos) << log;
  EXPECT_NE(log.find(" runner POST /soap 403 "), std::string::npos) << log;
  EXPECT_NE(log.find(" querier POST /soap 200 "), std::string::npos) << log;
  EXPECT_NE(log.find(" nobody POST /v1/run 403 "), std::string::npos) << log;
  for (const auto& [name, token] : token_) EXPECT_EQ(log.find(token), std::string::npos) << name;
  EXPECT_EQ(server->Stop(), 0);
}

// A tokens file written before the role run existed keeps working: its
// query tokens keep sending statements.
TEST_F(QxrhubRolesTest, AnOlderTokensFileKeepsItsRights) {
  const std::string old_file = dir_.File("old-tokens");
  {
    std::ifstream in(tokens_);
    std::ofstream out(old_file);
    for (std::string line; std::getline(in, line);) {
      if (line.find("\trun\t") == std::string::npos) out << line << "\n";
    }
  }
  chmod(old_file.c_str(), 0600);
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--tokens", old_file});
  ASSERT_TRUE(server);
  for (const char* protocol : {"statements", "run"}) {
    const ProcessResult r =
        Qxrcli({"--hub", server->Url(), "--hub-protocol", protocol, "viewagent", "-m", "web01:DB"},
               {{"QXR_HUB_TOKEN", token_["querier"]}});
    EXPECT_EQ(r.exit_code, 0) << protocol << "\n" << r.err;
  }
  EXPECT_EQ(server->Stop(), 0);
}

// A run whose process crashes, runs past --timeout or past --run-memory
// fails alone, with exit 8 and the reason; the next run is served.
TEST(QxrhubRunTest, ARunThatCrashesOrRunsAwayFailsAlone) {
  // Each bound alone can end its run: the other is far, whatever the
  // machine's load.
  const struct {
    const char* word;
    const char* timeout;
    const char* memory;
    std::string reason;
  } cases[] = {
      {"crash", "60", "4096", "its process crashed (signal 6, Aborted)"},
      {"spin", "1", "4096", "it ran past the 1 s the hub allows a run"},
      {"eat", "120", "256", "it held more than 256 MiB, the most the hub allows a run"},
  };
  for (const auto& c : cases) {
    auto server =
        HubServerProcess::Start({"--store", DemoHub(), "--run-workers", "1", "--timeout", c.timeout,
                                 "--run-memory", c.memory, "--admin-listen", "127.0.0.1:0"},
                                {{"QXR_PLUGIN_DIR", HostilePlugins()}});
    ASSERT_TRUE(server);
    const std::string url = server->Url();
    const ProcessResult r = Qxrcli({"--hub", url, "viewagent", "-m", c.word});
    EXPECT_EQ(r.exit_code, 8) << c.word << "\n" << r.err;
    EXPECT_EQ(r.err, "qxrcli: the hub " + url + " could not finish the run: " + c.reason + "\n")
        << c.word;
    const ProcessResult after = Qxrcli({"--hub", url, "viewagent", "-m", "after:XX"});
    EXPECT_EQ(after.exit_code, 0) << c.word << "\n" << after.err;
    EXPECT_NE(after.out.find("Managed system: after:XX"), std::string::npos) << after.out;
    // The command's own output comes where it writes it.
    EXPECT_NE(after.out.find("hostile: a line of its own\n"), std::string::npos) << after.out;
    EXPECT_TRUE(server->WaitForLog("qxrhub: a run of viewagent did not end: " + c.reason))
        << server->Log();
    const std::vector<std::string> lines = WaitForLines(*server, "POST /v1/run", 2);
    ASSERT_EQ(lines.size(), 2u) << server->Log();
    EXPECT_NE(
        lines[0].find(" run viewagent \"-m\" \"" + std::string(c.word) + "\" exit=8 statements=- "),
        std::string::npos)
        << lines[0];
    // Counted by how each went, before its answer went out.
    EXPECT_EQ(
        Metric(*server, R"(qxrhub_runs_total{endpoint="/v1/run",outcome="not_ended",exit="8"})"), 1)
        << c.word;
    EXPECT_EQ(Metric(*server, R"(qxrhub_runs_total{endpoint="/v1/run",outcome="ended",exit="0"})"),
              1)
        << c.word;
    EXPECT_EQ(Metric(*server, "qxrhub_run_duration_seconds_count"), 2) << c.word;
    EXPECT_GT(Metric(*server, "qxrhub_run_duration_seconds_sum"), 0) << c.word;
    EXPECT_EQ(Metric(*server, R"(qxrhub_requests_total{endpoint="/v1/run",status="200"})"), 2)
        << c.word;
    EXPECT_EQ(server->Stop(), 0);
  }
}

// Past the workers and the queue a run is answered 503 with Retry-After;
// qxrcli asks again within its --timeout, and says so when it cannot.
TEST(QxrhubRunTest, PastTheWorkersAndTheQueueTheHubIsBusy) {
  TempDir dir{"qxrhub_run."};
  const std::string go = dir.File("go");
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--run-workers", "1", "--run-queue",
                                         "1", "--admin-listen", "127.0.0.1:0"},
                                        {{"QXR_PLUGIN_DIR", HostilePlugins()}});
  ASSERT_TRUE(server);
  const std::string url = server->Url();
  ProcessResult first;
  std::thread one([&] { first = Qxrcli({"--hub", url, "viewagent", "-m", "wait:" + go}); });
  struct Release {
    std::string go;
    std::thread& one;
    // Also when an assertion ends the test early.
    ~Release() {
      std::ofstream(go).put('x');
      if (one.joinable()) one.join();
    }
  } release{go, one};
  for (int k = 0; k < 30000 && access((go + ".started").c_str(), F_OK) != 0; ++k) usleep(1000);
  ASSERT_EQ(access((go + ".started").c_str(), F_OK), 0) << "the first run did not begin";
  // The worker is taken: a run asked for now waits in the queue, and its
  // client, given two seconds, gives up on it; it keeps the queue's one
  // place. One asked for then is refused at once.
  StatusOr<Host::HttpReply> busy = Status::Failed("not asked");
  for (int k = 0; k < 5; ++k) {
    busy = Ask(server->port(), "POST", "/v1/run",
               R"({"command": "viewagent", "arguments": ["-m", "later:XX"]})", "",
               std::chrono::seconds(2));
    if (busy.ok() && busy->status == 503) break;
  }
  ASSERT_TRUE(busy.ok()) << busy.status().message();
  EXPECT_EQ(busy->status, 503) << busy->body;
  EXPECT_EQ(busy->retry_after, 1);
  EXPECT_EQ(busy->content_type, "application/problem+json");
  const nlohmann::json problem = nlohmann::json::parse(busy->body);
  EXPECT_EQ(problem["status"], 503);
  EXPECT_EQ(problem["title"],
            "the hub is busy: its 1 run workers are taken and 1 runs wait; try again in a second");
  // qxrcli whose --timeout leaves no room to ask again says why.
  const ProcessResult hurried = Qxrcli({"--hub", url, "--timeout", "1", "viewagent", "-m", "x"});
  EXPECT_EQ(hurried.exit_code, 8) << hurried.err;
  EXPECT_EQ(hurried.err, "qxrcli: Could not reach the hub " + url +
                             ": the hub failed (HTTP 503): the hub is busy: its 1 run workers are "
                             "taken and 1 runs wait; try again in a second. Check the hub given "
                             "with --hub or QXR_HUB.\n");
  // One that may wait is served once the hub has room again.
  ProcessResult patient;
  std::thread three([&] {
    patient = Qxrcli({"--hub", url, "--timeout", "60", "viewagent", "-m", "patient:XX"});
  });
  usleep(100000);
  std::ofstream(go).put('x');
  three.join();
  EXPECT_EQ(patient.exit_code, 0) << patient.err;
  EXPECT_NE(patient.out.find("Managed system: patient:XX"), std::string::npos) << patient.out;
  one.join();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  // The refusals are counted; the patient run waited in the queue.
  EXPECT_GE(Metric(*server, R"(qxrhub_runs_refused_total{reason="busy"})"), 2);
  EXPECT_EQ(Metric(*server, R"(qxrhub_runs_refused_total{reason="token_share"})"), 0);
  EXPECT_GT(Metric(*server, "qxrhub_run_wait_seconds_total"), 0);
  EXPECT_EQ(server->Stop(), 0);
}

// A hub without run workers answers as one that has no run endpoint: qxrcli
// sends the statements, as to an older hub, and shows the same.
TEST(QxrhubRunTest, AHubWithoutRunsGetsTheStatements) {
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--run-workers", "0"});
  ASSERT_TRUE(server);
  const std::string url = server->Url();
  for (const auto& command : kCommands) {
    std::vector<std::string> embedded = {"--hub", DemoHub()};
    std::vector<std::string> remote = {"--hub", url};
    embedded.insert(embedded.end(), command.begin(), command.end());
    remote.insert(remote.end(), command.begin(), command.end());
    const ProcessResult e = Qxrcli(embedded);
    const ProcessResult r = Qxrcli(remote);
    EXPECT_EQ(r.exit_code, e.exit_code) << command.back() << "\n" << r.err;
    EXPECT_EQ(r.out, e.out) << command.back();
    EXPECT_EQ(r.err, AsRemote(e.err, url)) << command.back();
  }
  EXPECT_EQ(WaitForLines(*server, "POST /v1/run", kCommands.size()).size(), kCommands.size());
  const std::string log = server->Log();
  EXPECT_NE(log.find(" POST /v1/run 404 "), std::string::npos) << log;
  EXPECT_NE(log.find(" POST /soap 200 "), std::string::npos) << log;
  // Its authorization answer says that it runs nothing.
  StatusOr<Host::HttpReply> a = Ask(server->port(), "GET", "/v1/authorization");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(nlohmann::json::parse(a->body)["offers"], nlohmann::json({"statements"}));
  // Forced to the run, qxrcli says that the hub has none.
  const ProcessResult forced =
      Qxrcli({"--hub", url, "--hub-protocol", "run", "viewagent", "-m", "web01:DB"});
  EXPECT_EQ(forced.exit_code, 8);
  EXPECT_EQ(forced.err.rfind("qxrcli: the hub " + url +
                                 " runs no command itself (the hub "
                                 "answered HTTP 404",
                             0),
            0u)
      << forced.err;
  EXPECT_NE(forced.err.find("; give --hub-protocol statements\n"), std::string::npos) << forced.err;
  // The variable does what the option does; the option wins.
  const ProcessResult by_variable =
      Qxrcli({"--hub", url, "viewagent", "-m", "web01:DB"}, {{"QXR_HUB_PROTOCOL", "run"}});
  EXPECT_EQ(by_variable.exit_code, 8) << by_variable.err;
  const ProcessResult option_wins =
      Qxrcli({"--hub", url, "--hub-protocol", "statements", "viewagent", "-m", "web01:DB"},
             {{"QXR_HUB_PROTOCOL", "run"}});
  EXPECT_EQ(option_wins.exit_code, 0) << option_wins.err;
  const ProcessResult bad =
      Qxrcli({"--hub", url, "viewagent", "-m", "web01:DB"}, {{"QXR_HUB_PROTOCOL", "soap"}});
  EXPECT_EQ(bad.exit_code, 64);
  EXPECT_NE(bad.err.find("qxrcli: QXR_HUB_PROTOCOL takes run or statements, not 'soap'"),
            std::string::npos)
      << bad.err;
  EXPECT_EQ(server->Stop(), 0);
}

// /v1/agents answers the JSON document that --output json prints for the
// same command line, or the problem with the sentence, key and exit code.
TEST(QxrhubRunTest, TheAgentsEndpointAnswersTheDocumentOrItsProblem) {
  auto server = HubServerProcess::Start({"--store", DemoHub(), "--admin-listen", "127.0.0.1:0"});
  ASSERT_TRUE(server);
  const struct {
    std::string query;
    std::vector<std::string> words;
    int status;
  } cases[] = {
      {"system=web01:DB&system=web02:MQ", {"-m", "web01:DB", "web02:MQ"}, 200},
      {"type=UX&type=DB&node=web01", {"-t", "UX", "DB", "-n", "web01"}, 200},
      {"system=db01%3ADB", {"-m", "db01:DB"}, 200},
      {"system=nosuch:DB", {"-m", "nosuch:DB"}, 404},
      {"system=web01:DB&system=nosuch:DB", {"-m", "web01:DB", "nosuch:DB"}, 404},
      {"type=DB", {"-t", "DB"}, 400},
      {"system=db02:DB", {"-m", "db02:DB"}, 502},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--output", "json", "--hub", DemoHub(), "viewagent"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const ProcessResult e = Qxrcli(args);
    StatusOr<Host::HttpReply> a = Ask(server->port(), "GET", "/v1/agents?" + c.query);
    ASSERT_TRUE(a.ok()) << c.query;
    EXPECT_EQ(a->status, c.status) << c.query << "\n" << a->body;
    if (c.status == 200) {
      EXPECT_EQ(a->content_type, "application/json") << c.query;
      EXPECT_EQ(a->body, e.out) << c.query;
      continue;
    }
    EXPECT_EQ(a->content_type, "application/problem+json") << c.query;
    const nlohmann::json p = nlohmann::json::parse(a->body);
    EXPECT_EQ(p["exit"], e.exit_code) << c.query;
    EXPECT_EQ(p["agents"], nlohmann::json::parse(e.out)) << c.query;
    // The sentences are those of the embedded run, without "qxrcli: ".
    std::vector<std::string> sentences;
    std::istringstream lines(e.err);
    for (std::string line; std::getline(lines, line);) sentences.push_back(line.substr(8));
    EXPECT_EQ(p["sentences"], nlohmann::json(sentences)) << c.query;
    EXPECT_EQ(p["title"], sentences.at(0)) << c.query;
    EXPECT_TRUE(p["key"].is_string()) << a->body;
  }
  StatusOr<Host::HttpReply> bad = Ask(server->port(), "GET", "/v1/agents?system=-t");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(nlohmann::json::parse(bad->body)["title"],
            "the system '-t' begins with '-', which the command would read as an option");
  // Every run is counted under its endpoint and exit code; the refused
  // question ran nothing.
  std::map<int, int> exits;
  for (const auto& c : cases) ++exits[c.status == 200 ? 0 : -1];
  EXPECT_EQ(Metric(*server, R"(qxrhub_runs_total{endpoint="/v1/agents",outcome="ended",exit="0"})"),
            exits[0]);
  EXPECT_EQ(Metric(*server, "qxrhub_run_duration_seconds_count"),
            static_cast<double>(std::size(cases)));
  EXPECT_EQ(Metric(*server, R"(qxrhub_requests_total{endpoint="/v1/agents",status="400"})"), 2);
  EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace Testing
}  // namespace QXR
