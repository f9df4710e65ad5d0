// Copyright the qxr authors.
// The table of hostile statements sent to a real qxrhub through POST /soap:
// each gets the fault that names its reason, the hub file stays byte for
// byte as it was, the server's memory stays within its bounds, and another
// client is served all the while.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "hub/guard.h"
#include "hub/hostile_cases.h"
#include "hub/soap.h"
#include "hub/store.h"
#include "tests/hub_server_process.h"
#include "tests/process.h"

// GCC names its sanitizers by macros, clang (the tsan preset) by features.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QXR_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QXR_SANITIZED_BUILD 1
#endif
#endif

namespace QXR {
namespace Testing {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The highest resident size of process `pid` so far, in bytes.
[[maybe_unused]] std::size_t PeakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

constexpr char kGood[] = "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'web01'";
constexpr char kGoodRows[] = "<SelectResponse><ROW><NODE>web01</NODE></ROW></SelectResponse>";

TEST(QxrhubHostileTest, HostileStatementsThroughSoapAreFaultsAndOthersAreStillServed) {
  char pattern[] = "/tmp/qxrhub_hostile.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string hub = folder + "/demo.hub";
  std::filesystem::copy_file(BuildDir() + "/share/qxr/demo/demo.hub", hub);
  const std::string before = ReadAll(hub);
  constexpr int kThreads = 2;
  auto server = HubServerProcess::Start({"--store", hub, "--threads", std::to_string(kThreads),
                                         "--max-body", "262144", "--timeout",
                                         std::to_string(Hub::Testing::kHostileBudget.count())});
  ASSERT_TRUE(server);
  const int port = server->port();

  // Another client, asking all the while. SQLite's heap bound is the whole
  // server's, so while a statement stands at it another may get the memory
  // fault; anything else than the rows or that fault would be wrong.
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::atomic<int> wrong{0};
  std::string first_wrong;
  std::thread other([&] {
    while (!done) {
      const HttpAnswer a = HttpRequest(port, "POST", "/soap", Hub::EncodeSelectRequest(kGood));
      if (a.status == 200 && a.body.find(kGoodRows) != std::string::npos) {
        ++served;
      } else if (a.status != 200 ||
                 Hub::FaultReason(a.body).value_or("").rfind(
                     "statement needs more memory than the hub allows", 0) != 0) {
        if (wrong++ == 0) first_wrong = std::to_string(a.status) + " " + a.body.substr(0, 300);
      }
    }
  });

  for (const Hub::Testing::HostileStatement& c : Hub::Testing::HostileStatements()) {
    const HttpAnswer a =
        HttpRequest(port, "POST", "/soap", Hub::EncodeSelectRequest(Hub::Testing::XmlText(c.sql)));
    EXPECT_EQ(a.status, 200) << c.label;
    const std::string reason =
        Hub::FaultReason(a.body).value_or("(no fault) " + a.body.substr(0, 200));
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << c.label << ": " << reason;
    EXPECT_LE(a.body.size(), Hub::SqliteStore::kMaxReplyBytes) << c.label;
    // The next client right after it is answered in full.
    const HttpAnswer next = HttpRequest(port, "POST", "/soap", Hub::EncodeSelectRequest(kGood));
    EXPECT_NE(next.body.find(kGoodRows), std::string::npos) << c.label << ": " << next.body;
  }
  done = true;
  other.join();
  EXPECT_EQ(wrong.load(), 0) << first_wrong;
  EXPECT_GT(served.load(), 0);

  EXPECT_EQ(HttpRequest(port, "GET", "/healthz").status, 200);
#if !defined(QXR_SANITIZED_BUILD)
  // SQLite's heap, and per worker the rows, the envelope and the copy the
  // HTTP answer takes of it, over what the server needs at rest. (The
  // sanitizers keep shadow memory of their own, so only plain builds.)
  const std::size_t bound =
      static_cast<std::size_t>(Hub::Guard::kMaxSqliteHeapBytes) +
      kThreads * (static_cast<std::size_t>(Hub::Guard::kSqliteHeapPerStore) +
                  3 * Hub::SqliteStore::kMaxReplyBytes) +
      (128u << 20);
  EXPECT_LE(PeakResidentBytes(server->pid()), bound);
#endif
  EXPECT_EQ(server->Stop(), 0) << server->Log();
  EXPECT_TRUE(ReadAll(hub) == before) << "the hub file changed";
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    EXPECT_NE(access((hub + suffix).c_str(), F_OK), 0) << suffix << " left beside the hub";
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace Testing
}  // namespace QXR
