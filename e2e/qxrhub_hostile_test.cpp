// Copyright the qxr authors.
// The table of hostile statements sent to a real qxrhub through POST /soap,
// on a hub file and on a PostgreSQL database of the same rows: each gets the
// answer the table gives it for that store (the same for both wherever the
// statement lies within the dialect both read alike), the data stay as they
// were (the file byte for byte, the database's tables by their checksum),
// the server's memory stays within its bounds, and another client is served
// all the while.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "hub/files/hub_writer.h"
#include "hub/hostile_cases.h"
#include "hub/pg/pg_loader.h"
#include "hub/pg/pg_store.h"
#include "hub/sqlite/guard.h"
#include "hub/sqlite/sqlite_store.h"
#include "hub/wire/soap.h"
#include "testing/hub_server_process.h"
#include "testing/pg_cluster.h"
#include "testing/pg_hub.h"
#include "testing/process.h"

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

enum class StoreKind { kFile, kPostgres };

class QxrhubHostileTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    hub_ = folder_.File("hostile.hub");
    const Status written =
        Hub::WriteHubFromSql(hub_, {{"hostile.sql", Hub::Testing::kHostileHubSql}});
    ASSERT_TRUE(written.ok()) << written.message();
    if (GetParam() == StoreKind::kFile) {
      store_ = hub_;
      return;
    }
    std::string why;
    if (PgCluster::BinDir(&why).empty()) GTEST_SKIP() << why;
    StatusOr<std::unique_ptr<PgCluster>> cluster = PgCluster::Start();
    ASSERT_TRUE(cluster.ok()) << cluster.status().message();
    cluster_ = std::move(*cluster);
    StatusOr<Hub::LoadCounts> loaded = Hub::LoadPostgresFromHubFile(cluster_->Conninfo(), hub_);
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    ASSERT_TRUE(cluster_->Exec(kReadOnlyRoleSql).ok());
    store_ = cluster_->Conninfo("qxrhub");
  }
  void TearDown() override { cluster_.reset(); }

  // The hub's data as they stand: the file's bytes, or the database's
  // checksum of its tables, large objects and relations.
  std::string Data() const {
    if (!cluster_) return ReadFile(hub_);
    StatusOr<std::string> sum = cluster_->Value(kChecksumSql);
    return sum.ok() ? *sum : "no checksum: " + sum.status().message();
  }

  TempDir folder_{"qxrhub_hostile."};
  std::string hub_;
  std::string store_;
  std::unique_ptr<PgCluster> cluster_;
};

TEST_P(QxrhubHostileTest, HostileStatementsThroughSoapGetTheirAnswerAndOthersAreStillServed) {
  const bool postgres = GetParam() == StoreKind::kPostgres;
  const std::string before = Data();
  constexpr int kThreads = 2;
  auto server = HubServerProcess::Start({"--store", store_, "--threads", std::to_string(kThreads),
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
    EXPECT_LE(a.body.size(), Hub::SqliteStore::kMaxReplyBytes) << c.label;
    const std::optional<std::string> fault = Hub::FaultReason(a.body);
    if (c.KindOn(postgres) == Hub::FaultKind::kNone) {
      EXPECT_FALSE(fault.has_value()) << c.label << ": " << fault.value_or("");
      const std::size_t columns =
          c.rows.empty()
              ? 1
              : 1 + static_cast<std::size_t>(std::count(c.rows[0].begin(), c.rows[0].end(), '|'));
      const StatusOr<std::vector<Hub::Row>> rows =
          Hub::DecodeRows(a.body, static_cast<int>(columns));
      ASSERT_TRUE(rows.ok()) << c.label << ": " << rows.status().message();
      EXPECT_EQ(Hub::Testing::RowsText(*rows), c.rows) << c.label;
    } else {
      const std::string reason = fault.value_or("(no fault) " + a.body.substr(0, 200));
      EXPECT_EQ(reason.rfind(c.ReasonOn(postgres), 0), 0u) << c.label << ": " << reason;
    }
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
  // SQLite's heap (the PostgreSQL store's guard prepares every statement
  // there too), and per worker the rows, the envelope and the copy the
  // HTTP answer takes of it, over what the server needs at rest. (The
  // sanitizers keep shadow memory of their own, so only plain builds.)
  const std::size_t bound = static_cast<std::size_t>(Hub::Guard::kMaxSqliteHeapBytes) +
                            kThreads * (static_cast<std::size_t>(Hub::Guard::kSqliteHeapPerStore) +
                                        3 * Hub::SqliteStore::kMaxReplyBytes) +
                            (128u << 20);
  const std::size_t peak = PeakResidentBytes(server->pid());
  EXPECT_LE(peak, bound);
  std::printf("qxrhub on %s: peak resident %.1f MiB of a bound of %.1f MiB\n",
              postgres ? "PostgreSQL" : "a hub file", peak / 1048576.0, bound / 1048576.0);
#endif
  EXPECT_EQ(server->Stop(), 0) << server->Log();
  EXPECT_EQ(Data(), before) << "the hub's data changed";
  if (!postgres) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      EXPECT_NE(access((hub_ + suffix).c_str(), F_OK), 0) << suffix << " left beside the hub";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, QxrhubHostileTest,
                         ::testing::Values(StoreKind::kFile, StoreKind::kPostgres),
                         [](const ::testing::TestParamInfo<StoreKind>& param_info) {
                           return std::string(param_info.param == StoreKind::kFile ? "File"
                                                                                   : "PostgreSQL");
                         });

}  // namespace
}  // namespace Testing
}  // namespace QXR
