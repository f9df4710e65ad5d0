// Copyright the qxr authors.
// The bounded allocator under SQLite: installed before SQLite's first use,
// it counts what SQLite holds, gives it back, and stops a statement that
// would take SQLite past the bound with the store's memory fault. A
// program of its own, since the allocator goes in before SQLite starts.
// (Without it, SQLite's own hard heap limit bounds the heap; the other hub
// tests run that way.)
#include "hub/sqlite/sqlite_heap.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub/files/hub_writer.h"
#include "hub/hostile_cases.h"
#include "hub/sqlite/guard.h"
#include "hub/sqlite/sqlite_store.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Hub {
namespace {

using QXR::Testing::TempDir;

// Before any test touches SQLite.
class InstalledHeap : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(InstallSqliteHeap()); }
};
const ::testing::Environment* const kInstalled =
    ::testing::AddGlobalTestEnvironment(new InstalledHeap);

constexpr char kFixtureSql[] = R"sql(
INSERT INTO INODESTS VALUES ('web01', 'hub01', 'UX', 'ip.pipe:#10.0.4.11[1918]<NM>web01</NM>', 'Y', '06.30.02', '');
)sql";

class SqliteHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    hub_ = dir_.File("heap.hub");
    ASSERT_TRUE(WriteHubFromSql(hub_, {{"fixture.sql", kFixtureSql}}).ok());
  }
  TempDir dir_;
  std::string hub_;
};

TEST_F(SqliteHeapTest, CountsWhatSqliteHoldsAndGivesItBack) {
  EXPECT_TRUE(SqliteHeapInstalled());
  EXPECT_TRUE(InstallSqliteHeap());                                      // again: nothing changes
  EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1), SQLITE_MISUSE);  // SQLite is in use
  const long long at_rest = SqliteHeapInUse();
  {
    StatusOr<std::unique_ptr<SqliteStore>> store = SqliteStore::Open(hub_);
    ASSERT_TRUE(store.ok()) << store.status().message();
    const long long open = SqliteHeapInUse();
    EXPECT_GT(open, at_rest);
    const Result rows = (*store)->Select("SELECT NODE, HOSTADDR FROM Z3SRV.INODESTS");
    ASSERT_TRUE(rows.ok()) << rows.reason;
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0][0], "web01");
    // SQLite's own count is off: the allocator's is the one.
    EXPECT_EQ(sqlite3_memory_used(), 0);
  }
  EXPECT_EQ(SqliteHeapInUse(), at_rest);
}

// A thread draws on the bound in chunks; what it keeps goes back when it
// ends, so that threads that come and go do not wear the bound down.
TEST_F(SqliteHeapTest, WhatAThreadKeptGoesBackWhenItEnds) {
  const long long at_rest = SqliteHeapInUse();
  for (int round = 0; round < 3; ++round) {
    std::thread worker([&] {
      StatusOr<std::unique_ptr<SqliteStore>> store = SqliteStore::Open(hub_);
      ASSERT_TRUE(store.ok()) << store.status().message();
      EXPECT_TRUE((*store)->Select("SELECT NODE FROM Z3SRV.INODESTS").ok());
    });
    worker.join();
    EXPECT_EQ(SqliteHeapInUse(), at_rest) << "round " << round;
  }
}

// The bound is the statements' own and a share for each open store; the
// share goes with its store.
TEST_F(SqliteHeapTest, TheBoundGrowsWithTheStoresThatAreOpen) {
  const long long before = SqliteHeapBound();
  EXPECT_GE(before, Guard::kMaxSqliteHeapBytes);
  {
    std::vector<std::unique_ptr<SqliteStore>> stores;
    for (int i = 1; i <= 3; ++i) {
      StatusOr<std::unique_ptr<SqliteStore>> store = SqliteStore::Open(hub_);
      ASSERT_TRUE(store.ok()) << store.status().message();
      stores.push_back(std::move(*store));
      EXPECT_EQ(SqliteHeapBound(), before + i * Guard::kSqliteHeapPerStore);
    }
    // A store's page caches are bounded to fit its share.
    const Result cache = stores[0]->Select("SELECT 1");
    ASSERT_TRUE(cache.ok()) << cache.reason;
  }
  EXPECT_EQ(SqliteHeapBound(), before);
  EXPECT_LE(2 * Guard::kStorePageCacheKiB * 1024ll, Guard::kSqliteHeapPerStore / 2);
}

TEST_F(SqliteHeapTest, StatementsPastTheBoundGetTheMemoryFault) {
  StatusOr<std::unique_ptr<SqliteStore>> opened = SqliteStore::Open(hub_);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  SqliteStore& store = **opened;
  store.SetStatementTimeout(Testing::kHostileBudget);
  const long long before = SqliteHeapInUse();
  int memory_cases = 0;
  for (const Testing::HostileStatement& c : Testing::HostileStatements()) {
    if (c.reason != "statement needs more memory than the hub allows") continue;
    ++memory_cases;
    const Result result = store.Select(c.sql);
    EXPECT_EQ(result.fault, c.kind) << c.label << ": " << result.reason;
    EXPECT_EQ(result.reason.rfind(c.reason, 0), 0u) << c.label << ": " << result.reason;
    EXPECT_LE(SqliteHeapInUse(), SqliteHeapBound()) << c.label;
    // What the statement took is given back; the store goes on answering.
    EXPECT_LE(SqliteHeapInUse(), before + (1 << 20)) << c.label;
    const Result after = store.Select("SELECT NODE FROM Z3SRV.INODESTS");
    ASSERT_TRUE(after.ok()) << c.label << ": " << after.reason;
  }
  EXPECT_GE(memory_cases, 2);
}

}  // namespace
}  // namespace Hub
}  // namespace QXR
