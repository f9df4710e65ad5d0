// Copyright the qxr authors.
// Hostile statements and hostile hub files against the embedded hub: each is
// answered with a fault (or a refusal at open) that names the reason, the hub
// file stays byte for byte as it was, the store goes on answering, and memory
// stays within the bounds: SQLite's heap bound, and twice the reply cap for
// the rows and the envelope. This program counts its own allocations, so it
// is a binary of its own.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "hub/files/hub_writer.h"
#include "hub/hostile_cases.h"
#include "hub/request.h"
#include "hub/sqlite/guard.h"
#include "hub/sqlite/sqlite_store.h"
#include "hub/wire/soap.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

// Bytes handed out by operator new, now and at the highest since the last
// reset. Each block carries its size in front of it.
std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);
// When above zero, the allocation that brings it to zero fails (armed by
// the test of failed allocations, on its own thread only).
thread_local long fail_countdown = 0;
thread_local bool failure_made = false;

void* Allocate(std::size_t size) {
  if (fail_countdown > 0 && --fail_countdown == 0) {
    failure_made = true;
    throw std::bad_alloc();
  }
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::size_t now = heap_now.fetch_add(size) + size;
  std::size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void Release(void* pointer) {
  if (pointer == nullptr) return;
  char* block = static_cast<char*>(pointer) - kHeader;
  heap_now.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { Release(pointer); }

namespace QXR {
namespace Hub {
namespace {

using QXR::Testing::ReadFile;
using QXR::Testing::TempDir;

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    hub_ = dir_.File("hostile.hub");
    ASSERT_TRUE(WriteHubFromSql(hub_, {{"fixture.sql", Testing::kHostileHubSql}}).ok());
    before_ = ReadFile(hub_);
  }

  // The hub file and its folder are as they were: no byte changed, no
  // journal or other file left beside it.
  void ExpectHubUnchanged(const std::string& label) {
    EXPECT_TRUE(ReadFile(hub_) == before_) << label << ": the hub file changed";
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      EXPECT_NE(access((hub_ + suffix).c_str(), F_OK), 0) << label << ": " << suffix << " left";
    }
  }

  TempDir dir_;
  std::string hub_;
  std::string before_;
};

TEST_F(HostileTest, HostileStatementsAreFaultsThatNameTheReason) {
  StatusOr<std::unique_ptr<SqliteStore>> opened = SqliteStore::Open(hub_);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  SqliteStore& store = **opened;
  store.SetStatementTimeout(Testing::kHostileBudget);
  for (const Testing::HostileStatement& c : Testing::HostileStatements()) {
    sqlite3_memory_highwater(1);
    const std::size_t base = heap_now.load();
    heap_peak.store(base);
    const Reply reply = HandleRequest(store, EncodeSelectRequest(Testing::XmlText(c.sql)));
    const std::size_t peak = heap_peak.load() - base;
    EXPECT_EQ(reply.fault, c.kind) << c.label << ": " << reply.reason;
    EXPECT_EQ(reply.reason.rfind(c.reason, 0), 0u) << c.label << ": " << reply.reason;
    if (c.kind == FaultKind::kNone) {
      const Result answered = store.Select(c.sql);
      EXPECT_EQ(Testing::RowsText(answered.rows), c.rows) << c.label << ": " << answered.reason;
    }
    EXPECT_LE(sqlite3_memory_highwater(0), SqliteHeapBound()) << c.label;
    EXPECT_LE(peak, 2 * SqliteStore::kMaxReplyBytes + (1u << 20)) << c.label;
    EXPECT_LE(reply.envelope.size(), SqliteStore::kMaxReplyBytes) << c.label;
    ExpectHubUnchanged(c.label);
    // The store goes on answering.
    const Result after = store.Select("SELECT NODE FROM Z3SRV.INODESTS");
    ASSERT_TRUE(after.ok()) << c.label << ": " << after.reason;
    EXPECT_EQ(after.rows, std::vector<Row>{Row{"web01"}}) << c.label;
  }
}

// One allocation of a statement fails, at every place in turn: the
// statement gets its answer or a fault (or the failure reaches the caller,
// which a server answers with 500), and the store goes on answering every
// statement as a store that never failed does: no statement takes the
// shape or the prepared statement of another.
TEST_F(HostileTest, AFailedAllocationLeavesTheStoreAnsweringAsBefore) {
  const std::vector<std::string> series = {
      "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='web01'",
      "SELECT NODE, PRODUCT FROM Z3SRV.INODESTS WHERE NODE='web01' AND PRODUCT='UX'",
      "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='none'",
      "SELECT TARGETMSN FROM QXR.QXRDPLY WHERE TARGETMSN='web01:DB' AND COMMAND='GETCONFIG'",
      "SELECT NODE, PRODUCT FROM Z3SRV.INODESTS WHERE NODE='nobody' AND PRODUCT='UX'",
      "SELECT count(*) FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>web01</NM>*'",
      "SELECT TARGETMSN FROM QXR.QXRDPLY WHERE TARGETMSN='none' AND COMMAND='GETCONFIG'",
      "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='web01'",
  };
  std::vector<std::string> clean;
  {
    StatusOr<std::unique_ptr<SqliteStore>> opened = SqliteStore::Open(hub_);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    for (const std::string& sql : series) clean.push_back(EncodeResult((*opened)->Select(sql)));
  }
  for (long n = 1;; ++n) {
    StatusOr<std::unique_ptr<SqliteStore>> opened = SqliteStore::Open(hub_);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    SqliteStore& store = **opened;
    ASSERT_EQ(EncodeResult(store.Select(series[0])), clean[0]);
    failure_made = false;
    fail_countdown = n;
    for (std::size_t k = 1; k < series.size(); ++k) {
      std::string answer;
      bool threw = false;
      try {
        const Result result = store.Select(series[k]);
        answer = EncodeResult(result);
        if (!result.ok()) answer.clear();  // a fault is an answer it may give
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      const long left = fail_countdown;
      fail_countdown = 0;
      if (!threw && !answer.empty()) {
        EXPECT_EQ(answer, clean[k]) << "failure " << n << ": " << series[k];
      }
      fail_countdown = left;
    }
    fail_countdown = 0;
    if (!failure_made) break;  // every place has had its turn
    for (int round = 0; round < 2; ++round) {
      for (std::size_t k = 0; k < series.size(); ++k) {
        EXPECT_EQ(EncodeResult(store.Select(series[k])), clean[k])
            << "after failure " << n << ": " << series[k];
      }
    }
    if (HasFailure()) return;
  }
}

// Rows up to the cap come back whole, and their envelope stays within it.
TEST_F(HostileTest, AResultJustWithinTheCapIsAnswered) {
  StatusOr<std::unique_ptr<SqliteStore>> opened = SqliteStore::Open(hub_);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  const std::string sql =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
      "LIMIT 5000) SELECT " +
      Testing::Repeated(std::string(100, 'a'), 100) + " || '&' AS v FROM c";
  const Reply reply = HandleRequest(**opened, EncodeSelectRequest(Testing::XmlText(sql)));
  ASSERT_EQ(reply.fault, FaultKind::kNone) << reply.reason;
  EXPECT_GT(reply.envelope.size(), 5000u * 10005u);
  EXPECT_LE(reply.envelope.size(), SqliteStore::kMaxReplyBytes);
}

TEST_F(HostileTest, HostileHubFilesAreRefusedAtOpenWithTheReason) {
  std::string views = "CREATE VIEW v0 AS SELECT NODE FROM INODESTS;";
  for (int i = 1; i <= 25; ++i) {
    const std::string prev = "v" + std::to_string(i - 1);
    views += "CREATE VIEW v" + std::to_string(i) + " AS SELECT a.NODE FROM " + prev + " a, " +
             prev + " b;";
  }
  std::string wide = "CREATE TABLE WIDE (C0";
  for (int i = 1; i < 1500; ++i) wide += ", C" + std::to_string(i);
  wide += ");";
  const struct {
    std::string label;
    std::string sql;  // run on the hub file before it is opened as a hub
    std::string reason;
    std::string upgrade_reason = "";  // when the upgrade names it otherwise
  } cases[] = {
      {"nested views", views, "it holds the view v0, which a hub may not hold"},
      {"trigger", "CREATE TRIGGER t AFTER INSERT ON INODESTS BEGIN SELECT 1; END;",
       "it holds the trigger t, which a hub may not hold"},
      {"full-text table", "CREATE VIRTUAL TABLE docs USING fts3(body);",
       "it holds the virtual table docs"},
      {"full-text hub table",
       "DROP TABLE INODESTS; CREATE VIRTUAL TABLE INODESTS USING fts4(NODE, THRUNODE, PRODUCT,"
       " HOSTADDR, Z3ONLINE, VERSION, RESERVED);",
       "it holds the virtual table INODESTS"},
      {"R-tree", "CREATE VIRTUAL TABLE box USING rtree(id, x0, x1);",
       "it holds the virtual table box"},
      {"hub table as a view", "DROP TABLE QXRDPLY; CREATE VIEW QXRDPLY AS SELECT * FROM INODESTS;",
       "it holds the view QXRDPLY", "is not a hub: it has no table QXRDPLY"},
      {"generated column",
       "DROP TABLE INODESTS; CREATE TABLE INODESTS (NODE, THRUNODE, PRODUCT, HOSTADDR, Z3ONLINE,"
       " VERSION, RESERVED, X AS (NODE || NODE));",
       "it holds the generated column X of table INODESTS"},
      {"another table", "CREATE TABLE extra (a);", "it holds the table extra"},
      {"too many columns", wide, "too many columns on WIDE", "it holds the table WIDE"},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.File("hostile-" + std::to_string(&c - cases) + ".hub");
    ASSERT_TRUE(WriteHubFromSql(path, {}).ok()) << c.label;
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      char* err = nullptr;
      const int rc = sqlite3_exec(db, c.sql.c_str(), nullptr, nullptr, &err);
      EXPECT_EQ(rc, SQLITE_OK) << c.label << ": " << (err != nullptr ? err : "");
      sqlite3_free(err);
      sqlite3_close(db);
    }
    const std::string file = ReadFile(path);
    const StatusOr<std::unique_ptr<SqliteStore>> store = SqliteStore::Open(path);
    ASSERT_FALSE(store.ok()) << c.label;
    EXPECT_EQ(store.status().code(), Status::Code::kUnavailable) << c.label;
    EXPECT_EQ(store.status().message().rfind("hub file " + path + ": ", 0), 0u)
        << c.label << ": " << store.status().message();
    EXPECT_NE(store.status().message().find(c.reason), std::string::npos)
        << c.label << ": " << store.status().message();
    EXPECT_TRUE(ReadFile(path) == file) << c.label << ": the hub file changed";
    // Upgrading reads the file on a connection of its own: refused too.
    std::vector<std::string> added;
    const Status upgraded = UpgradeHub(path, &added);
    EXPECT_FALSE(upgraded.ok()) << c.label;
    EXPECT_NE(upgraded.message().find(c.upgrade_reason.empty() ? c.reason : c.upgrade_reason),
              std::string::npos)
        << c.label << ": " << upgraded.message();
    EXPECT_TRUE(ReadFile(path) == file) << c.label << ": the upgrade changed the hub file";
  }
}

}  // namespace
}  // namespace Hub
}  // namespace QXR
