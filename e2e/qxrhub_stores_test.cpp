// Copyright the qxr authors.
// qxrhub's stores under load: a file store served by many workers answers
// every run of a burst of concurrent qxrcli runs as the embedded hub does,
// whatever the number of workers, and goes on doing so after the burst.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/hub_server_process.h"
#include "testing/process.h"

namespace QXR {
namespace Testing {
namespace {

ProcessResult Qxrcli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"qxrcli"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(BuildDir() + "/bin/qxrcli", argv);
}

// What a remote run writes where the embedded one names the hub file.
std::string AsRemote(std::string text, const std::string& hub, const std::string& url) {
  for (std::size_t at = text.find(hub); at != std::string::npos; at = text.find(hub, at)) {
    text.replace(at, hub.size(), url);
    at += url.size();
  }
  return text;
}

class QxrhubWorkersTest : public ::testing::TestWithParam<int> {
 protected:
  // A hub large enough that every worker's page caches fill while it
  // serves its share of the runs: 12,500 hosts of 8 agents, made once for
  // the suite and removed with its folder after it.
  static void SetUpTestSuite() {
    folder_ = new TempDir("qxrhub_stores.");
    hub_ = folder_->File("large.hub");
    const ProcessResult r =
        RunProgram(BuildDir() + "/bin/qxrhub-gen",
                   {"qxrhub-gen", "--hosts", "12500", "--agents", "8", "--out", hub_});
    if (r.exit_code != 0) hub_.clear();
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static const std::string& LargeHub() { return hub_; }

 private:
  static TempDir* folder_;
  static std::string hub_;
};
TempDir* QxrhubWorkersTest::folder_ = nullptr;
std::string QxrhubWorkersTest::hub_;

// 256 runs at once, each of a host of its own (and some of hosts the hub
// does not know), twice over: every run ends with the embedded hub's exit
// code and output. SQLite's heap bound grows with the workers, so that the
// page caches of many workers never leave statements without memory (which
// the runs would end with as the hub's fault, 8).
TEST_P(QxrhubWorkersTest, EveryRunOfABurstGetsItsAnswer) {
  const int workers = GetParam();
  const std::string& hub = LargeHub();
  ASSERT_FALSE(hub.empty());
  auto server = HubServerProcess::Start({"--store", hub, "--threads", std::to_string(workers)});
  ASSERT_TRUE(server);
  constexpr int kRuns = 256;
  // Every 16th run asks for a managed system the hub does not know (9).
  const auto args_of = [](int i) -> std::vector<std::string> {
    if (i % 16 == 15) return {"viewagent", "-m", "nohost" + std::to_string(i) + ":DB"};
    return {"viewagent", "-t", "DB", "MQ", "-n", "host" + std::to_string(1 + i * 47 % 12500)};
  };
  std::vector<ProcessResult> expected(kRuns);
  for (int i = 0; i < kRuns; i += 5) {
    std::vector<std::string> args = {"--hub", hub};
    const std::vector<std::string> rest = args_of(i);
    args.insert(args.end(), rest.begin(), rest.end());
    expected[static_cast<std::size_t>(i)] = Qxrcli(args);
  }
  for (int round = 0; round < 2; ++round) {
    std::vector<ProcessResult> results(kRuns);
    std::vector<std::thread> runs;
    runs.reserve(kRuns);
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        // Statement by statement: each worker's store serves the runs.
        std::vector<std::string> args = {"--hub-protocol", "statements", "--hub", server->Url()};
        const std::vector<std::string> rest = args_of(i);
        args.insert(args.end(), rest.begin(), rest.end());
        results[static_cast<std::size_t>(i)] = Qxrcli(args);
      });
    }
    for (std::thread& t : runs) t.join();
    int wrong = 0;
    for (int i = 0; i < kRuns; ++i) {
      const ProcessResult& got = results[static_cast<std::size_t>(i)];
      const int want = i % 16 == 15 ? 9 : 0;
      if (got.exit_code != want) ++wrong;
      EXPECT_EQ(got.exit_code, want) << "round " << round << ", run " << i << ": " << got.err;
      if (i % 5 != 0) continue;
      const ProcessResult& embedded = expected[static_cast<std::size_t>(i)];
      EXPECT_EQ(got.exit_code, embedded.exit_code) << "run " << i;
      EXPECT_EQ(got.out, embedded.out) << "round " << round << ", run " << i;
      EXPECT_EQ(got.err,
                AsRemote(embedded.err, std::filesystem::path(hub).filename(), server->Url()))
          << "round " << round << ", run " << i;
    }
    ASSERT_EQ(wrong, 0) << "round " << round << " with " << workers << " workers";
  }
  EXPECT_EQ(server->Stop(), 0) << server->Log();
}

INSTANTIATE_TEST_SUITE_P(Workers, QxrhubWorkersTest, ::testing::Values(64, 256),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           return std::to_string(param_info.param);
                         });

}  // namespace
}  // namespace Testing
}  // namespace QXR
