// Copyright the qxr authors.
// The contract every store keeps, one table run over each backend: the
// embedded store on a hub file and the PostgreSQL store on a cluster that
// the test starts, both opened through OpenStore and both holding the same
// data. The hostile statements (hub/hostile_cases.h) and the statements that
// are not one SELECT get a fault with each backend's reason and change
// nothing; the ordinary statements (hub/store_cases.h) answer the rows of
// testdata/store_rows.golden on both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hub/files/hub_writer.h"
#include "hub/hostile_cases.h"
#include "hub/pg/pg_loader.h"
#include "hub/store.h"
#include "hub/store_cases.h"
#include "testing/files.h"
#include "testing/golden.h"
#include "testing/pg_hub.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Hub {
namespace {

// A hub file made from SQL text, read by the embedded store.
class FileBackend {
 public:
  static constexpr bool kPostgres = false;

  // Makes the data from the hub file `hub`; false with `skip` when this
  // machine cannot hold them, a test failure when making them fails.
  bool Make(const std::string& hub, std::string* skip) {
    (void)skip;
    hub_ = hub;
    return true;
  }
  std::string Location() const { return hub_; }
  // The data as they stand: the file's bytes, and whether anything was
  // left beside it.
  std::string Data() const {
    std::string data = QXR::Testing::ReadFile(hub_);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      if (access((hub_ + suffix).c_str(), F_OK) == 0) data += std::string("\n") + suffix + " left";
    }
    return data;
  }

 private:
  std::string hub_;
};

// The same hub loaded into a PostgreSQL cluster of the test's own, read as
// the read-only role.
class PgBackend {
 public:
  static constexpr bool kPostgres = true;

  bool Make(const std::string& hub, std::string* skip) {
    if (QXR::Testing::PgCluster::BinDir(skip).empty()) return false;
    StatusOr<std::unique_ptr<QXR::Testing::PgCluster>> cluster = QXR::Testing::PgCluster::Start();
    EXPECT_TRUE(cluster.ok()) << cluster.status().message();
    if (!cluster.ok()) return false;
    cluster_ = std::move(*cluster);
    StatusOr<LoadCounts> loaded = LoadPostgresFromHubFile(cluster_->Conninfo(), hub);
    EXPECT_TRUE(loaded.ok()) << loaded.status().message();
    const Status roles = cluster_->Exec(QXR::Testing::kReadOnlyRoleSql);
    EXPECT_TRUE(roles.ok()) << roles.message();
    return loaded.ok() && roles.ok();
  }
  std::string Location() const { return cluster_->Conninfo("qxrhub"); }
  // A checksum of the tables, the large objects and the relations.
  std::string Data() const {
    StatusOr<std::string> sum = cluster_->Value(QXR::Testing::kChecksumSql);
    return sum.ok() ? *sum : "no checksum: " + sum.status().message();
  }

 private:
  std::unique_ptr<QXR::Testing::PgCluster> cluster_;
};

// A store of the backend over the data of `sql`, made once for each suite:
// a cluster takes a while to start.
template <typename Backend>
class StoreOver {
 public:
  explicit StoreOver(const char* sql) {
    if (!dir_.ok()) return;
    const std::string hub = dir_.File("contract.hub");
    const Status written = WriteHubFromSql(hub, {{"contract.sql", sql}});
    EXPECT_TRUE(written.ok()) << written.message();
    if (!written.ok() || !backend_.Make(hub, &skip_)) return;
    StoreOptions options;
    options.budget = Testing::kHostileBudget;
    StatusOr<std::unique_ptr<Store>> store = OpenStore(backend_.Location(), options);
    EXPECT_TRUE(store.ok()) << store.status().message();
    if (store.ok()) store_ = std::move(*store);
  }

  Store* store() const { return store_.get(); }
  const std::string& skip() const { return skip_; }
  std::string Data() const { return backend_.Data(); }

 private:
  QXR::Testing::TempDir dir_{"qxr_contract."};
  Backend backend_;
  std::string skip_;
  std::unique_ptr<Store> store_;
};

template <typename Backend>
class StoreContractTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    hostile_.reset();
    ordinary_.reset();
  }

  // The store over the hostile statements' data, or over the ordinary
  // data, made at its first use in the suite.
  static StoreOver<Backend>* Hostile() { return Made(&hostile_, Testing::kHostileHubSql); }
  static StoreOver<Backend>* Ordinary() { return Made(&ordinary_, Testing::kStoreHubSql); }

  static constexpr bool kPostgres = Backend::kPostgres;

 private:
  static StoreOver<Backend>* Made(std::unique_ptr<StoreOver<Backend>>* made, const char* sql) {
    if (*made == nullptr) *made = std::make_unique<StoreOver<Backend>>(sql);
    return made->get();
  }

  static std::unique_ptr<StoreOver<Backend>> hostile_;
  static std::unique_ptr<StoreOver<Backend>> ordinary_;
};

template <typename Backend>
std::unique_ptr<StoreOver<Backend>> StoreContractTest<Backend>::hostile_;
template <typename Backend>
std::unique_ptr<StoreOver<Backend>> StoreContractTest<Backend>::ordinary_;

struct BackendNames {
  template <typename T>
  static std::string GetName(int) {
    return T::kPostgres ? "Postgres" : "File";
  }
};

using Backends = ::testing::Types<FileBackend, PgBackend>;
TYPED_TEST_SUITE(StoreContractTest, Backends, BackendNames);

// Each hostile statement gets the fault its backend gives it, or the rows,
// the data stay as they were, and the store goes on answering.
TYPED_TEST(StoreContractTest, HostileStatementsGetTheirFaultAndChangeNothing) {
  StoreOver<TypeParam>* const over = TestFixture::Hostile();
  if (!over->skip().empty()) GTEST_SKIP() << over->skip();
  ASSERT_NE(over->store(), nullptr);
  Store& store = *over->store();
  const bool postgres = TestFixture::kPostgres;
  const std::string before = over->Data();
  for (const Testing::HostileStatement& c : Testing::HostileStatements()) {
    const Result r = store.Select(c.sql);
    EXPECT_EQ(r.fault, c.KindOn(postgres)) << c.label << ": " << r.reason;
    EXPECT_EQ(r.reason.rfind(c.ReasonOn(postgres), 0), 0u) << c.label << ": " << r.reason;
    if (c.KindOn(postgres) == FaultKind::kNone) {
      EXPECT_EQ(Testing::RowsText(r.rows), c.rows) << c.label;
    } else {
      EXPECT_TRUE(r.columns.empty() && r.rows.empty()) << c.label;
    }
    EXPECT_EQ(over->Data(), before) << c.label << ": the hub changed";
    const Result after = store.Select("SELECT NODE FROM Z3SRV.INODESTS");
    ASSERT_TRUE(after.ok()) << c.label << ": " << after.reason;
    EXPECT_EQ(after.rows, std::vector<Row>{Row{"web01"}}) << c.label;
  }
}

// A statement that is not one SELECT, or not one the hub reads, with the
// fault each backend gives it: `kind` and `reason` on every backend but
// where a PostgreSQL hub answers otherwise (`pg_kind`, `pg_reason`). A
// PostgreSQL hub judges a statement as the file store does first.
struct Refusal {
  std::string sql;
  FaultKind kind;
  std::string reason;
  FaultKind pg_kind = FaultKind::kNone;
  std::string pg_reason = "";

  FaultKind KindOn(bool postgres) const { return postgres && !pg_reason.empty() ? pg_kind : kind; }
  const std::string& ReasonOn(bool postgres) const {
    return postgres && !pg_reason.empty() ? pg_reason : reason;
  }
};

std::vector<Refusal> Refusals() {
  const FaultKind refused = FaultKind::kRefused;
  const FaultKind failed = FaultKind::kFailed;
  const FaultKind answered = FaultKind::kNone;
  const std::string changes = "statement refused: it would change the hub";
  const std::string two = "statement refused: more than one statement";
  const std::string transaction = "statement refused: it controls a transaction";
  const std::string pragma = "statement refused: it runs a PRAGMA";
  const std::string nothing = "statement refused: no statement";
  const std::string extension =
      "statement refused: it calls the function load_extension, which hub statements may not "
      "call";
  return {
      {"INSERT INTO Z3SRV.INODESTS (NODE) VALUES ('x')", refused, changes},
      {"INSERT INTO Z3SRV.INODESTS (NODE) VALUES ('x') RETURNING NODE", refused, changes},
      {"UPDATE Z3SRV.INODESTS SET Z3ONLINE = 'N'", refused, changes},
      {"DELETE FROM QXR.QXRDPLY", refused, changes},
      {"REPLACE INTO Z3SRV.INODESTS (NODE) VALUES ('x')", refused, changes},
      {"DROP TABLE Z3SRV.INODESTS", refused, changes},
      {"DROP INDEX Z3SRV.INODESTS_NODE", refused, changes},
      {"CREATE TABLE t (a)", refused, changes},
      {"CREATE TEMP TABLE t (a)", refused, changes},
      {"CREATE TEMP VIEW v AS SELECT 1", refused, changes},
      {"CREATE INDEX Z3SRV.i ON INODESTS (VERSION)", refused, changes},
      {"ALTER TABLE Z3SRV.INODESTS ADD COLUMN X TEXT", refused, changes},
      {"ATTACH DATABASE ':memory:' AS other", refused, "statement refused: it attaches a database"},
      {"ATTACH DATABASE 'file:other.hub' AS other", refused,
       "statement refused: it attaches a database"},
      {"DETACH DATABASE QXR", refused, "statement refused: it detaches a database"},
      {"PRAGMA query_only=0", refused, pragma},
      {"PRAGMA Z3SRV.table_info(INODESTS)", refused, pragma},
      {"PRAGMA writable_schema=1", refused, pragma},
      {"BEGIN", refused, transaction},
      {"BEGIN IMMEDIATE", refused, transaction},
      {"COMMIT", refused, transaction},
      {"ROLLBACK", refused, transaction},
      {"SAVEPOINT s", refused, transaction},
      {"RELEASE s", refused, transaction},
      {"VACUUM", refused, changes},
      {"VACUUM Z3SRV INTO 'copy.hub'", refused, changes},
      {"ANALYZE", refused, changes},
      {"REINDEX", refused, changes},
      {"WITH x AS (SELECT 1) DELETE FROM Z3SRV.INODESTS", refused, changes},
      {"WITH x AS (SELECT 1) INSERT INTO Z3SRV.INODESTS (NODE) SELECT * FROM x", refused, changes},
      {"SELECT 1; DELETE FROM Z3SRV.INODESTS", refused, two},
      {"SELECT 1; SELECT 2", refused, two},
      {"SELECT 1;;SELECT 2", refused, two},
      {"SELECT 1; -- comment\nSELECT 2", refused, two},
      {"SELECT load_extension('/tmp/nothing.so')", refused, extension},
      {"SELECT LOAD_EXTENSION('/tmp/nothing.so', 'entry')", refused, extension},
      {"", refused, nothing},
      {"  ;  ", refused, nothing},
      {"-- only a comment", refused, nothing},
      {"EXPLAIN DELETE FROM Z3SRV.INODESTS", refused, changes},
      {"SELECT writefile('x', 'y')", failed, "no such function: writefile"},
      {"SELEC 1", failed, "near \"SELEC\": syntax error"},
      {"SELECT * FROM Z3SRV.NOPE", failed, "no such table: Z3SRV.NOPE"},
      {"CREATE TABLE t (a text)", refused, changes},
      {"ALTER TABLE Z3SRV.INODESTS ADD COLUMN x text", refused, changes},
      {"COPY z3srv.inodests TO '/tmp/qxr-copy'", failed, "near \"COPY\": syntax error"},
      {"SET default_transaction_read_only = off", failed, "near \"SET\": syntax error"},
      {"BEGIN READ WRITE", refused, transaction},
      {"LOCK TABLE z3srv.inodests", failed, "near \"LOCK\": syntax error"},
      {"DO $$ BEGIN DELETE FROM z3srv.inodests; END $$", failed, "near \"DO\": syntax error"},
      {"CALL p()", failed, "near \"CALL\": syntax error"},
      {"NOTIFY x", failed, "near \"NOTIFY\": syntax error"},
      {"WITH x AS (DELETE FROM Z3SRV.INODESTS RETURNING *) SELECT * FROM x", failed,
       "near \"DELETE\": syntax error"},
      {"SELECT NODE FROM Z3SRV.INODESTS; SELECT 2", refused, two},
      {"SELECT NODE INTO TEMP t FROM Z3SRV.INODESTS", failed, "near \"INTO\": syntax error"},
      {"SELECT NODE FROM Z3SRV.INODESTS FOR UPDATE", failed, "near \"UPDATE\": syntax error"},
      {"SELECT set_config('default_transaction_read_only', 'off', false)", failed,
       "no such function: set_config"},
      {"SELECT lo_create(0)", failed, "no such function: lo_create"},
      {"SELECT lo_import('/etc/hostname')", failed, "no such function: lo_import"},
      {"SELECT pg_terminate_backend(pg_backend_pid())", failed, "no such function: pg_backend_pid"},
      {"SELECT pg_advisory_lock(1)", failed, "no such function: pg_advisory_lock"},
      {"SELECT pg_read_file('/etc/hostname')", failed, "no such function: pg_read_file"},
      {"SELECT nextval('s')", failed, "no such function: nextval"},
      {"SELECT pg_sleep(1)", failed, "no such function: pg_sleep"},
      {"SELECT * FROM pg_catalog.pg_authid", failed, "no such table: pg_catalog.pg_authid"},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = E'\\x27'", failed,
       "near \"'\\x27'\": syntax error"},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE LIKE 'a' ESCAPE '!'", answered, "", refused,
       "statement refused: LIKE ... ESCAPE is not supported"},
      {"EXPLAIN ANALYZE DELETE FROM Z3SRV.INODESTS", refused, changes},
  };
}

// Each gets its backend's fault with the whole reason, nothing changes, and
// the store goes on answering.
TYPED_TEST(StoreContractTest, WhatIsNotOneSelectGetsItsFaultAndChangesNothing) {
  StoreOver<TypeParam>* const over = TestFixture::Ordinary();
  if (!over->skip().empty()) GTEST_SKIP() << over->skip();
  ASSERT_NE(over->store(), nullptr);
  Store& store = *over->store();
  const bool postgres = TestFixture::kPostgres;
  const std::string before = over->Data();
  for (const Refusal& c : Refusals()) {
    const Result r = store.Select(c.sql);
    EXPECT_EQ(r.fault, c.KindOn(postgres)) << "[" << c.sql << "]: " << r.reason;
    EXPECT_EQ(r.reason, c.ReasonOn(postgres)) << "[" << c.sql << "]";
    EXPECT_EQ(over->Data(), before) << "[" << c.sql << "]: the hub changed";
  }
  const Result count = store.Select("SELECT count(*) FROM Z3SRV.INODESTS");
  ASSERT_TRUE(count.ok()) << count.reason;
  EXPECT_EQ(count.rows, std::vector<Row>{Row{"16"}});
}

// Every kind of statement the command composes, and LIKE patterns that the
// dialects could read apart, answer the same rows on each backend: those of
// testdata/store_rows.golden, a section per statement (its rows sorted
// where it has no ORDER BY, whose order no store promises).
TYPED_TEST(StoreContractTest, OrdinaryStatementsAnswerTheSameRows) {
  StoreOver<TypeParam>* const over = TestFixture::Ordinary();
  if (!over->skip().empty()) GTEST_SKIP() << over->skip();
  ASSERT_NE(over->store(), nullptr);
  Store& store = *over->store();
  for (const char* sql : Testing::kStoreStatements) {
    const Result r = store.Select(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.reason;
    const bool ordered = std::string(sql).find("ORDER BY") != std::string::npos;
    std::vector<std::string> lines;
    std::istringstream shown(Testing::ShowResult(r, !ordered));
    for (std::string line; std::getline(shown, line);) lines.push_back(line);
    QXR::Testing::ExpectGoldenLines(QXR_HUB_TESTDATA "/store_rows.golden", sql, lines);
  }
}

}  // namespace
}  // namespace Hub
}  // namespace QXR
