// Copyright the qxr authors.
// The pool of run workers driven as the server drives it, without HTTP:
// real worker processes with the real plug-in on the demo hub, and with a
// hostile command in its place that crashes, spins, eats memory or waits.
#include "server/run_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/catalogue.h"
#include "host/remote_run.h"
#include "host/run_stream.h"
#include "host/session.h"
#include "hub/files/hub_writer.h"
#include "server/run_api.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Server {
namespace {

// Gathers a run's stream and its summary.
class Gather : public RunSink {
 public:
  explicit Gather(bool refuse = false) : refuse_(refuse) {}
  bool Write(std::string_view records) override {
    std::lock_guard<std::mutex> lock(mu_);
    stream_.append(records);
    return !refuse_;
  }
  void End(const RunSummary& summary) override {
    std::lock_guard<std::mutex> lock(mu_);
    summary_ = summary;
    ended_ = true;
    cv_.notify_all();
  }
  // Waits for the end of the run (at most a minute).
  bool Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [this] { return ended_; });
  }
  std::string stream() {
    std::lock_guard<std::mutex> lock(mu_);
    return stream_;
  }
  RunSummary summary() {
    std::lock_guard<std::mutex> lock(mu_);
    return summary_;
  }

 private:
  bool refuse_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string stream_;
  RunSummary summary_;
  bool ended_ = false;
};

// The records of a stream, in order.
std::vector<Host::RunRecord> Records(const std::string& stream) {
  struct Keep : Host::RunStreamReader::Handler {
    Status Record(Host::RunRecord& r) override {
      records.push_back(r);
      return Status::Ok();
    }
    std::vector<Host::RunRecord> records;
  } keep;
  Host::RunStreamReader reader(keep);
  Status s = reader.Feed(stream);
  EXPECT_TRUE(s.ok()) << s.message() << "\n" << stream;
  EXPECT_TRUE(reader.ended()) << stream;
  return keep.records;
}

std::string Tags(const std::vector<Host::RunRecord>& records) {
  std::string tags;
  for (const auto& r : records) tags += r.tag;
  return tags;
}

// The stream shown as qxrcli shows a run: its standard output and error.
struct Shown {
  std::string out;
  std::string err;
};
Shown Show(const std::string& stream) {
  Host::Catalogues catalogues(QXR_MESSAGES_DIR);
  std::ostringstream out;
  std::ostringstream err;
  struct NoHub : Host::HubLink {
    Host::HubAnswer Run(std::string_view) override { return {}; }
    bool MayQuery() const override { return true; }
    std::string Name() const override { return "the hub test"; }
    std::string Failure() const override { return {}; }
  };
  Host::Session session(std::make_unique<NoHub>(), catalogues, Host::OutputFormat::kText, out, err);
  Host::RunRenderer renderer(session);
  Host::RunStreamReader reader(renderer);
  EXPECT_TRUE(reader.Feed(stream).ok());
  session.Finish();
  return {out.str(), err.str()};
}

RunPoolConfig Config(const std::string& plugins, int workers = 1) {
  RunPoolConfig config;
  config.worker_program = QXR_RUN_WORKER;
  config.worker.store = QXR_DEMO_HUB;
  config.worker.plugin_dir = plugins;
  config.worker.timeout = std::chrono::seconds(20);
  config.workers = workers;
  config.queue = 4;
  return config;
}

std::unique_ptr<RunPool> StartPool(RunPoolConfig config) {
  StatusOr<std::unique_ptr<RunPool>> pool = RunPool::Start(std::move(config), nullptr);
  EXPECT_TRUE(pool.ok()) << pool.status().message();
  return pool.ok() ? std::move(*pool) : nullptr;
}

struct Done {
  std::string stream;
  RunSummary summary;
};
Done RunOn(RunPool& pool, std::vector<std::string> words, std::string trace = "") {
  auto sink = std::make_shared<Gather>();
  RunAsk ask;
  ask.words = std::move(words);
  ask.trace = std::move(trace);
  EXPECT_TRUE(pool.Submit(ask, sink));
  EXPECT_TRUE(sink->Wait());
  return {sink->stream(), sink->summary()};
}

TEST(RunPoolTest, RunsTheCommandAndStreamsWhatItShows) {
  auto pool = StartPool(Config(QXR_PLUGIN_DIR));
  ASSERT_TRUE(pool);
  const Done done = RunOn(*pool, {"-m", "web01:DB"});
  const std::vector<Host::RunRecord> records = Records(done.stream);
  EXPECT_EQ(Tags(records), "RE") << done.stream;
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].fields[0], "hvcagentUsg.xml");
  EXPECT_EQ(records[0].fields[1], "001U");
  EXPECT_EQ(records[0].fields[2], "web01:DB");
  EXPECT_EQ(done.summary.exit_code, 0);
  EXPECT_GT(done.summary.statements, 0);
  EXPECT_TRUE(done.summary.failure.empty()) << done.summary.failure;
  const Shown shown = Show(done.stream);
  EXPECT_NE(shown.out.find("Managed system: web01:DB\n"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.err, "");
}

// Every run finds the command as just loaded: one worker runs the same
// command lines again and again and streams the same bytes each time.
TEST(RunPoolTest, EachRunFindsTheCommandAsJustLoaded) {
  auto pool = StartPool(Config(QXR_PLUGIN_DIR));
  ASSERT_TRUE(pool);
  const std::vector<std::vector<std::string>> lines = {{"-m", "web01:DB", "web02:MQ"},
                                                       {"-t", "UX", "DB", "-n", "web01"},
                                                       {"-m", "nosuch"},
                                                       {"-t", "DB"}};
  std::vector<std::string> first;
  for (const auto& words : lines) first.push_back(RunOn(*pool, words).stream);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    EXPECT_EQ(RunOn(*pool, lines[k]).stream, first[k]) << k;
  }
  EXPECT_NE(first[2].find("005E@S"), std::string::npos) << first[2];
  EXPECT_EQ(RunOn(*pool, {"-m", "nosuch"}).summary.exit_code, 9);
  EXPECT_EQ(RunOn(*pool, {"-t", "DB"}).summary.exit_code, 1);
}

// A hub file replaced between runs is read anew by the next run, whether
// its copy was made before the file changed or after.
TEST(RunPoolTest, ARunReadsTheHubFileAsItStandsWhenItStarts) {
  Testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string hub = dir.File("hub");
  {
    std::ifstream from(QXR_DEMO_HUB, std::ios::binary);
    std::ofstream to(hub, std::ios::binary);
    to << from.rdbuf();
    ASSERT_TRUE(to.good());
  }
  RunPoolConfig config = Config(QXR_PLUGIN_DIR);
  config.worker.store = hub;
  auto pool = StartPool(config);
  ASSERT_TRUE(pool);
  EXPECT_EQ(RunOn(*pool, {"-m", "web01:DB"}).summary.exit_code, 0);
  EXPECT_EQ(RunOn(*pool, {"-m", "host2:MQ"}).summary.exit_code, 9);

  const std::string next = dir.File("next");
  QXR::Hub::GeneratedHubLayout layout;
  layout.hosts = 3;
  layout.agents = 2;
  ASSERT_TRUE(QXR::Hub::WriteGeneratedHub(next, layout).ok());
  ASSERT_EQ(std::rename(next.c_str(), hub.c_str()), 0);
  for (int k = 0; k < 3; ++k) {
    const Done found = RunOn(*pool, {"-m", "host2:MQ"});
    EXPECT_EQ(found.summary.exit_code, 0) << k << "\n" << found.stream;
    EXPECT_NE(found.stream.find("host2:MQ"), std::string::npos) << k;
    EXPECT_EQ(RunOn(*pool, {"-m", "web01:DB"}).summary.exit_code, 9) << k;
  }
}

TEST(RunPoolTest, TheTraceComesInOrderWithWhatTheCommandShows) {
  auto pool = StartPool(Config(QXR_PLUGIN_DIR));
  ASSERT_TRUE(pool);
  const Done done = RunOn(*pool, {"-m", "web01:DB"}, "flow,hub");
  const std::vector<Host::RunRecord> records = Records(done.stream);
  std::string trace;
  std::size_t agent_at = 0;
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (records[k].tag == 'T') trace += records[k].fields[0];
    if (records[k].tag == 'R') agent_at = k;
  }
  EXPECT_NE(trace.find(" FLOW viewagent: Entry\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" HUB statement: 1 row in "), std::string::npos) << trace;
  // The agent is shown inside the trace of the call that shows it.
  EXPECT_GT(agent_at, 0u);
  EXPECT_EQ(records[agent_at - 1].tag, 'T');
  EXPECT_EQ(records[agent_at + 1].tag, 'T');
  // Without the trace asked for, none comes.
  EXPECT_EQ(Tags(Records(RunOn(*pool, {"-m", "web01:DB"}).stream)), "RE");
}

TEST(RunPoolTest, TheCommandsOwnOutputAndTraceKeepTheirPlace) {
  auto pool = StartPool(Config(QXR_FAKE_HOSTILE_DIR));
  ASSERT_TRUE(pool);
  const Done done = RunOn(*pool, {"-m", "calm:XX"});
  const std::vector<Host::RunRecord> records = Records(done.stream);
  EXPECT_EQ(Tags(records), "OTRE");
  EXPECT_EQ(records[0].fields[0], "hostile: a line of its own\n");
  EXPECT_EQ(records[1].fields[0],
            "2027-01-01T00:00:00.000Z 1 DETAIL hostile: ran with [calm:XX]\n");
  EXPECT_EQ(done.summary.exit_code, 0);
}

// A run that its process cannot end fails alone: the runs after it, on the
// same worker, run as before.
TEST(RunPoolTest, ARunThatCrashesRunsAwayOrEatsMemoryFailsAlone) {
  // Each bound alone can end its run: the other is far, whatever the
  // machine's load.
  const struct {
    const char* word;
    std::chrono::milliseconds timeout;
    std::size_t memory_mib;
    std::string tags;
    std::string reason;
  } cases[] = {
      // What the crashed run had not written yet is lost with it.
      {"crash", std::chrono::seconds(60), 4096, "F", "its process crashed (signal 6, Aborted)"},
      {"spin", std::chrono::milliseconds(500), 4096, "F",
       "it ran past the 500 ms the hub allows a run"},
      {"eat", std::chrono::seconds(120), 256, "F",
       "it held more than 256 MiB, the most the hub allows a run"},
  };
  for (const auto& c : cases) {
    RunPoolConfig config = Config(QXR_FAKE_HOSTILE_DIR);
    config.worker.timeout = c.timeout;
    config.worker.memory_bytes = c.memory_mib << 20;
    auto pool = StartPool(config);
    ASSERT_TRUE(pool);
    const Done done = RunOn(*pool, {"-m", c.word});
    const std::vector<Host::RunRecord> records = Records(done.stream);
    const std::string tags = Tags(records);
    EXPECT_TRUE(tags == c.tags || tags == "R" + c.tags) << c.word << ": " << tags;
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().fields[0], c.reason) << c.word;
    EXPECT_EQ(done.summary.exit_code, 8) << c.word;
    EXPECT_EQ(done.summary.failure, c.reason) << c.word;
    EXPECT_EQ(done.summary.statements, -1) << c.word;
    const Done after = RunOn(*pool, {"-m", "after:XX"});
    EXPECT_EQ(Tags(Records(after.stream)), "OTRE") << c.word;
    EXPECT_EQ(after.summary.exit_code, 0) << c.word;
    // The worker itself was never lost.
    EXPECT_EQ(pool->restarts(), 0) << c.word;
  }
}

// The processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                     "/children");
  pid_t pid = 0;
  while (list >> pid) children.push_back(pid);
  return children;
}

// A copy that waits for a run and is ended from outside takes no run with
// it: the next run is carried by the copy made after it.
TEST(RunPoolTest, AWaitingCopyEndedFromOutsideTakesNoRunWithIt) {
  if (access(("/proc/self/task/" + std::to_string(getpid()) + "/children").c_str(), R_OK) != 0) {
    GTEST_SKIP() << "this kernel does not list a process's children";
  }
  auto pool = StartPool(Config(QXR_PLUGIN_DIR));
  ASSERT_TRUE(pool);
  const std::vector<pid_t> workers = ChildrenOf(getpid());
  ASSERT_EQ(workers.size(), 1u);
  // The copy of the worker that is none of `seen`, once there is one.
  std::vector<pid_t> seen;
  const auto next_copy = [&]() -> pid_t {
    for (int wait = 0; wait < 5000; ++wait) {
      for (pid_t copy : ChildrenOf(workers[0])) {
        if (std::find(seen.begin(), seen.end(), copy) == seen.end()) {
          seen.push_back(copy);
          return copy;
        }
      }
      usleep(1000);
    }
    return -1;
  };
  pid_t waiting = next_copy();
  for (int k = 0; k < 3; ++k) {
    ASSERT_GT(waiting, 0) << k;
    ASSERT_EQ(kill(waiting, SIGKILL), 0);
    // The copy made in its place carries the run; the one after it waits.
    ASSERT_GT(next_copy(), 0) << k;
    const Done done = RunOn(*pool, {"-m", "web01:DB"});
    EXPECT_EQ(Tags(Records(done.stream)), "RE") << k << ": " << done.stream;
    EXPECT_EQ(done.summary.exit_code, 0) << k;
    waiting = next_copy();
  }
  EXPECT_EQ(pool->restarts(), 0);
}

// A worker that is lost during a run, or that no longer answers (stopped,
// so that it cannot end the run at its time): the pool ends that run with
// the reason, ends the worker, starts it again at once and says so in the
// log; the next run runs as before.
TEST(RunPoolTest, AWorkerLostOrStuckDuringARunIsStartedAgain) {
  if (access(("/proc/self/task/" + std::to_string(getpid()) + "/children").c_str(), R_OK) != 0) {
    GTEST_SKIP() << "this kernel does not list a process's children";
  }
  const struct {
    int signal;
    std::string reason;
  } cases[] = {
      {SIGKILL, "the hub's run worker ended during the run"},
      {SIGSTOP, "it ran past the 500 ms the hub allows a run"},
  };
  for (const auto& c : cases) {
    Testing::TempDir dir;
    const std::string go = dir.File("go");
    RunPoolConfig config = Config(QXR_FAKE_HOSTILE_DIR);
    config.worker.timeout = std::chrono::milliseconds(500);
    std::mutex log_mu;
    std::vector<std::string> log;
    StatusOr<std::unique_ptr<RunPool>> started =
        RunPool::Start(config, [&](const std::string& line) {
          std::lock_guard<std::mutex> lock(log_mu);
          log.push_back(line);
        });
    ASSERT_TRUE(started.ok()) << started.status().message();
    RunPool& pool = **started;
    const std::vector<pid_t> workers = ChildrenOf(getpid());
    ASSERT_EQ(workers.size(), 1u);
    auto sink = std::make_shared<Gather>();
    RunAsk ask;
    ask.words = {"-m", "wait:" + go};
    ASSERT_TRUE(pool.Submit(ask, sink));
    for (int k = 0; k < 10000 && access((go + ".started").c_str(), F_OK) != 0; ++k) usleep(1000);
    ASSERT_EQ(kill(workers[0], c.signal), 0);
    ASSERT_TRUE(sink->Wait());
    EXPECT_EQ(Tags(Records(sink->stream())), "F") << c.reason;
    EXPECT_EQ(sink->summary().exit_code, 8) << c.reason;
    EXPECT_EQ(sink->summary().failure, c.reason);
    // Started again before any run asks for it.
    for (int k = 0; k < 10000 && pool.restarts() == 0; ++k) usleep(1000);
    EXPECT_EQ(pool.restarts(), 1) << c.reason;
    // The worker that was ended is gone.
    EXPECT_NE(kill(workers[0], 0), 0) << c.reason;
    const Done after = RunOn(pool, {"-m", "after:XX"});
    EXPECT_EQ(Tags(Records(after.stream)), "OTRE") << c.reason;
    EXPECT_EQ(after.summary.exit_code, 0) << c.reason;
    pool.Stop();
    std::lock_guard<std::mutex> lock(log_mu);
    ASSERT_EQ(log.size(), 1u) << c.reason;
    EXPECT_EQ(log[0], "run worker 0 ended (" + c.reason + "); it is started again");
  }
}

TEST(RunPoolTest, PastTheWorkersAndTheQueueARunIsRefused) {
  Testing::TempDir dir;
  const std::string go = dir.File("go");
  RunPoolConfig config = Config(QXR_FAKE_HOSTILE_DIR);
  config.queue = 1;
  auto pool = StartPool(config);
  ASSERT_TRUE(pool);
  RunAsk wait;
  wait.words = {"-m", "wait:" + go};
  auto first = std::make_shared<Gather>();
  ASSERT_TRUE(pool->Submit(wait, first));
  // Once the worker has it, one more may wait, and no third.
  for (int k = 0; k < 10000 && pool->waiting() > 0; ++k) usleep(1000);
  ASSERT_EQ(pool->waiting(), 0u);
  auto second = std::make_shared<Gather>();
  ASSERT_TRUE(pool->Submit(wait, second));
  auto third = std::make_shared<Gather>();
  EXPECT_FALSE(pool->Submit(wait, third));
  std::ofstream(go).put('x');
  ASSERT_TRUE(first->Wait());
  ASSERT_TRUE(second->Wait());
  EXPECT_EQ(first->summary().exit_code, 0);
  EXPECT_EQ(second->summary().exit_code, 0);
  EXPECT_EQ(third->stream(), "");
}

// A client that goes away stops its run; the worker serves the next one.
TEST(RunPoolTest, ARunNobodyReadsIsStopped) {
  auto pool = StartPool(Config(QXR_FAKE_HOSTILE_DIR));
  ASSERT_TRUE(pool);
  auto gone = std::make_shared<Gather>(/*refuse=*/true);
  RunAsk flood;
  flood.words = {"-m", "flood"};
  ASSERT_TRUE(pool->Submit(flood, gone));
  ASSERT_TRUE(gone->Wait());
  EXPECT_FALSE(gone->summary().delivered);
  EXPECT_EQ(gone->summary().failure, "it was stopped, as whoever asked for it had gone");
  EXPECT_EQ(RunOn(*pool, {"-m", "next:XX"}).summary.exit_code, 0);
}

TEST(RunPoolTest, AWorkerThatCannotStartIsNamed) {
  Testing::TempDir dir;
  const struct {
    RunPoolConfig config;
    std::string reason;
  } cases[] = {
      {Config(dir.path()), "a run worker cannot start: the command 'viewagent' is not available: "},
      {[&] {
         RunPoolConfig c = Config(QXR_PLUGIN_DIR);
         c.worker.store = dir.File("missing.hub");
         return c;
       }(),
       "a run worker cannot start: the store cannot be used: "},
      {[&] {
         RunPoolConfig c = Config(QXR_PLUGIN_DIR);
         c.worker_program = dir.File("no-worker");
         return c;
       }(),
       "cannot start the run worker " + dir.File("no-worker") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    StatusOr<std::unique_ptr<RunPool>> pool = RunPool::Start(c.config, nullptr);
    ASSERT_FALSE(pool.ok()) << c.reason;
    EXPECT_EQ(pool.status().message().rfind(c.reason, 0), 0u) << pool.status().message();
  }
}

// Runs on several workers at once each get their own stream.
TEST(RunPoolTest, WorkersRunAtOnce) {
  auto pool = StartPool(Config(QXR_PLUGIN_DIR, 3));
  ASSERT_TRUE(pool);
  const std::string alone = RunOn(*pool, {"-t", "UX", "DB", "MQ", "-n", "web01"}).stream;
  std::vector<std::shared_ptr<Gather>> sinks;
  for (int k = 0; k < 9; ++k) {
    sinks.push_back(std::make_shared<Gather>());
    RunAsk ask;
    ask.words = {"-t", "UX", "DB", "MQ", "-n", "web01"};
    while (!pool->Submit(ask, sinks.back())) usleep(1000);
  }
  for (auto& sink : sinks) {
    ASSERT_TRUE(sink->Wait());
    EXPECT_EQ(sink->stream(), alone);
  }
}

// The agents endpoint's answer made from a run's stream: the document of
// --output json, or the problem with its sentences, key and exit code.
TEST(RunPoolTest, AnAgentsRunIsTheDocumentOrItsProblem) {
  auto pool = StartPool(Config(QXR_PLUGIN_DIR));
  ASSERT_TRUE(pool);
  auto hostile = StartPool(Config(QXR_FAKE_HOSTILE_DIR));
  ASSERT_TRUE(hostile);
  const struct {
    RunPool* pool;
    std::vector<std::string> words;
    int status;
    std::vector<std::string> agents;  // their managed systems
    std::string key;                  // empty: null
    int exit;
    std::string sentence;  // within the first sentence
  } cases[] = {
      {pool.get(), {"-m", "web01:DB", "web02:MQ"}, 200, {"web01:DB", "web02:MQ"}, "", 0, ""},
      {pool.get(), {"-m", "nosuch"}, 404, {}, "005E@S", 9, "nosuch"},
      {pool.get(), {"-m", "web01:DB", "nosuch"}, 404, {"web01:DB"}, "005E@S", 9, "nosuch"},
      {pool.get(), {"-t", "DB"}, 400, {}, "006E@S", 1, ""},
      {hostile.get(),
       {"-m", "crash"},
       500,
       {},
       "",
       8,
       "the hub demo.hub could not finish the run: its process crashed (signal 6, Aborted)"},
  };
  for (const auto& c : cases) {
    const Done done = RunOn(*c.pool, c.words);
    const AgentsAnswer answer = RenderAgents(done.stream, QXR_MESSAGES_DIR, "the hub demo.hub");
    EXPECT_EQ(answer.status, c.status) << c.words[1];
    const nlohmann::json doc = nlohmann::json::parse(answer.body, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << answer.body;
    const nlohmann::json& agents = c.status == 200 ? doc : doc["agents"];
    ASSERT_TRUE(agents.is_array()) << answer.body;
    ASSERT_EQ(agents.size(), c.agents.size()) << answer.body;
    for (std::size_t k = 0; k < c.agents.size(); ++k) {
      EXPECT_EQ(agents[k]["managedSystem"], c.agents[k]) << answer.body;
    }
    if (c.status == 200) {
      EXPECT_EQ(answer.content_type, kAgentsType);
      continue;
    }
    EXPECT_EQ(answer.content_type, kProblemType);
    EXPECT_EQ(doc["status"], c.status) << answer.body;
    EXPECT_EQ(doc["exit"], c.exit) << answer.body;
    if (c.key.empty()) {
      EXPECT_TRUE(doc["key"].is_null()) << answer.body;
    } else {
      EXPECT_EQ(doc["key"], c.key) << answer.body;
    }
    const std::string title = doc["title"];
    EXPECT_NE(title.find(c.sentence), std::string::npos) << answer.body;
    EXPECT_EQ(title.rfind("qxrcli", 0), std::string::npos) << answer.body;
  }
}

}  // namespace
}  // namespace Server
}  // namespace QXR
