// Copyright the qxr authors.
// The hub on PostgreSQL against a real server that the test starts: the
// same rows as the SQLite hub for the same data, the read-only guard, the
// loader, the time-out, failures with their reasons, reconnecting.
#include "hub/pg/pg_store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/awkward_hosts.h"
#include "hub/files/hub_writer.h"
#include "hub/hostile_cases.h"
#include "hub/pg/pg_loader.h"
#include "hub/sql/host_index.h"
#include "hub/sql/pg_dialect.h"
#include "hub/sql/statement_shape.h"
#include "hub/sqlite/sqlite_store.h"
#include "hub/store_cases.h"
#include "testing/pg_hub.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Testing {
namespace {

using Hub::FaultKind;
using Hub::PgStore;
using Hub::Result;
using Hub::Row;
using Hub::SqliteStore;

using Hub::Testing::kStoreHubSql;
using Hub::Testing::kStoreStatements;
using Hub::Testing::ShowResult;

class PgHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (PgCluster::BinDir(&why).empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(dir_.ok());
    StatusOr<std::unique_ptr<PgCluster>> cluster = PgCluster::Start();
    ASSERT_TRUE(cluster.ok()) << cluster.status().message();
    cluster_ = std::move(*cluster);
    hub_file_ = dir_.File("fixture.hub");
    Status s = Hub::WriteHubFromSql(hub_file_, {{"fixture.sql", kStoreHubSql}});
    ASSERT_TRUE(s.ok()) << s.message();
    StatusOr<Hub::LoadCounts> loaded = Hub::LoadPostgresFromHubFile(Admin(), hub_file_);
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    EXPECT_EQ(loaded->inodests, 16);
    EXPECT_EQ(loaded->qxrdply, 4);
    s = cluster_->Exec(kReadOnlyRoleSql);
    ASSERT_TRUE(s.ok()) << s.message();
  }

  std::string Admin() const { return cluster_->Conninfo(); }
  std::string Reader() const { return cluster_->Conninfo("qxrhub"); }

  std::unique_ptr<PgStore> OpenPg(const std::string& location) {
    StatusOr<std::unique_ptr<PgStore>> store = PgStore::Open(location);
    EXPECT_TRUE(store.ok()) << store.status().message();
    return store.ok() ? std::move(*store) : nullptr;
  }

  std::string Checksum() {
    StatusOr<std::string> sum = cluster_->Value(kChecksumSql);
    EXPECT_TRUE(sum.ok()) << sum.status().message();
    return sum.ok() ? *sum : "";
  }

  TempDir dir_;
  std::unique_ptr<PgCluster> cluster_;
  std::string hub_file_;
};

// The same rows as the file store and the guard's faults for what is not
// one SELECT: the store contract test (hub/store_contract_test.cpp). Below
// the guard, the role and the session refuse writes on their own.
TEST_F(PgHubTest, TheRoleAndTheSessionRefuseWritesBelowTheGuard) {
  const std::string before = Checksum();
  std::unique_ptr<PGconn, void (*)(PGconn*)> raw(PQconnectdb(Reader().c_str()), PQfinish);
  ASSERT_EQ(PQstatus(raw.get()), CONNECTION_OK) << PQerrorMessage(raw.get());
  PQsetNoticeProcessor(
      raw.get(), [](void*, const char*) {}, nullptr);
  struct Direct {
    const char* sql;
    const char* sqlstate;
  } direct[] = {
      {"INSERT INTO z3srv.inodests (node) VALUES ('x')", "25006"},  // read-only session
      {"BEGIN READ WRITE; INSERT INTO z3srv.inodests (node) VALUES ('x')", "42501"},  // no grant
  };
  for (const Direct& d : direct) {
    PGresult* res = PQexec(raw.get(), d.sql);
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    EXPECT_STREQ(state != nullptr ? state : "", d.sqlstate) << d.sql;
    PQclear(res);
    PQclear(PQexec(raw.get(), "ROLLBACK"));
  }
  EXPECT_EQ(Checksum(), before) << "the hub changed";
}

TEST_F(PgHubTest, OpeningFailsWithTheReason) {
  struct Case {
    std::string location;
    Status::Code code;
    const char* reason;  // a part of the message
  } cases[] = {
      {cluster_->Conninfo("nosel"), Status::Code::kUnavailable,
       "permission denied for table inodests"},
      {cluster_->Conninfo("qxradmin", "postgres"), Status::Code::kUnavailable,
       "relation \"z3srv.inodests\" does not exist"},
      {cluster_->Conninfo("nobody"), Status::Code::kUnavailable, "role \"nobody\" does not exist"},
      {Reader() + " password=secret", Status::Code::kInvalidArgument,
       "the connection text holds a password"},
      {"postgresql://qxrhub:secret@127.0.0.1/qxr", Status::Code::kInvalidArgument,
       "the connection text holds a password"},
      {"host=127.0.0.1 nonsense=1", Status::Code::kInvalidArgument, "does not parse"},
  };
  for (const Case& c : cases) {
    StatusOr<std::unique_ptr<PgStore>> store = PgStore::Open(c.location);
    ASSERT_FALSE(store.ok()) << c.location;
    EXPECT_EQ(store.status().code(), c.code) << c.location << ": " << store.status().message();
    EXPECT_NE(store.status().message().find(c.reason), std::string::npos)
        << c.location << ": " << store.status().message();
    EXPECT_EQ(store.status().message().find("secret"), std::string::npos)
        << store.status().message();
  }
  // A server that is not running: the store is made, and each statement
  // answers libpq's reason, on one line, until the server is back.
  cluster_->Stop();
  StatusOr<std::unique_ptr<PgStore>> store = PgStore::Open(Reader());
  ASSERT_TRUE(store.ok()) << store.status().message();
  const char* sql = "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='web01'";
  const Result down = (*store)->Select(sql);
  EXPECT_EQ(down.fault, FaultKind::kUnavailable);
  EXPECT_NE(down.reason.find("Connection refused"), std::string::npos) << down.reason;
  EXPECT_EQ(down.reason.find('\n'), std::string::npos) << down.reason;
  ASSERT_TRUE(cluster_->Restart().ok()) << cluster_->Log();
  EXPECT_EQ(ShowResult((*store)->Select(sql)), "NODE|\n'web01'|\n");
}

TEST_F(PgHubTest, AStatementPastItsBudgetIsStopped) {
  std::unique_ptr<PgStore> pg = OpenPg(Reader());
  ASSERT_NE(pg, nullptr);
  pg->SetStatementTimeout(std::chrono::milliseconds(1));
  // 16^6 combinations: far more than a millisecond on any machine.
  const Result r = pg->Select(
      "SELECT count(*) FROM Z3SRV.INODESTS a, Z3SRV.INODESTS b, Z3SRV.INODESTS c, "
      "Z3SRV.INODESTS d, Z3SRV.INODESTS e, Z3SRV.INODESTS f WHERE a.NODE LIKE '*x*y*z*'");
  EXPECT_EQ(r.fault, FaultKind::kTimedOut) << ShowResult(r);
  EXPECT_EQ(r.reason, "statement timed out after 1 ms");
  // The session goes on, with the budget restored.
  pg->SetStatementTimeout(std::chrono::milliseconds(0));
  EXPECT_EQ(ShowResult(pg->Select("SELECT count(*) FROM QXR.QXRDPLY")), "count(*)|\n'4'|\n");
}

// A result past the reply cap is a fault, the same in both stores, and is
// stopped on the server instead of being read to its end (16^6 rows of
// about 200 bytes would be some 3 GB).
TEST_F(PgHubTest, AResultPastTheReplyCapIsAFault) {
  StatusOr<std::unique_ptr<SqliteStore>> sqlite = SqliteStore::Open(hub_file_);
  ASSERT_TRUE(sqlite.ok()) << sqlite.status().message();
  std::unique_ptr<PgStore> pg = OpenPg(Reader());
  ASSERT_NE(pg, nullptr);
  // Reaching the cap takes seconds in the sanitizer build; the budget must
  // not end the statement first on a busy machine.
  (*sqlite)->SetStatementTimeout(std::chrono::minutes(2));
  pg->SetStatementTimeout(std::chrono::minutes(2));
  const char* sql =
      "SELECT a.HOSTADDR, b.HOSTADDR, c.HOSTADDR FROM Z3SRV.INODESTS a, Z3SRV.INODESTS b, "
      "Z3SRV.INODESTS c, Z3SRV.INODESTS d, Z3SRV.INODESTS e, Z3SRV.INODESTS f";
  const Result want = (*sqlite)->Select(sql);
  EXPECT_EQ(want.reason, "statement result exceeds 67108864 bytes");
  const Result got = pg->Select(sql);
  EXPECT_EQ(got.fault, FaultKind::kFailed);
  EXPECT_EQ(got.reason, want.reason);
  EXPECT_TRUE(got.rows.empty());
  // The session is usable again at once.
  EXPECT_EQ(ShowResult(pg->Select("SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='web01'")),
            "NODE|\n'web01'|\n");
}

TEST_F(PgHubTest, ALostConnectionIsOpenedAgainAndTheStatementRetried) {
  std::unique_ptr<PgStore> pg = OpenPg(Reader());
  ASSERT_NE(pg, nullptr);
  const char* sql = "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='web01'";
  const std::string want = "NODE|\n'web01'|\n";
  EXPECT_EQ(ShowResult(pg->Select(sql)), want);

  cluster_->Stop();
  const Result down = pg->Select(sql);
  EXPECT_EQ(down.fault, FaultKind::kUnavailable);
  EXPECT_NE(down.reason.find("Connection refused"), std::string::npos) << down.reason;

  ASSERT_TRUE(cluster_->Restart().ok()) << cluster_->Log();
  EXPECT_EQ(ShowResult(pg->Select(sql)), want);
  // A restart between two statements: the first run finds the connection
  // gone, the second on a new one answers.
  cluster_->Stop();
  ASSERT_TRUE(cluster_->Restart().ok()) << cluster_->Log();
  EXPECT_EQ(ShowResult(pg->Select(sql)), want);

  // A multi-host text: the first host is not there, the second answers.
  StatusOr<std::unique_ptr<PgCluster>> spare = PgCluster::Start();
  ASSERT_TRUE(spare.ok()) << spare.status().message();
  const int dead_port = (*spare)->port();
  (*spare)->Stop();
  std::unique_ptr<PgStore> multi =
      OpenPg("host=127.0.0.1,127.0.0.1 port=" + std::to_string(dead_port) + "," +
             std::to_string(cluster_->port()) + " dbname=qxr user=qxrhub");
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(ShowResult(multi->Select(sql)), want);
}

TEST_F(PgHubTest, AFailedLoadKeepsTheOldRows) {
  const std::string before = Checksum();
  // A value that is not UTF-8 cannot enter a UTF8 database: the second
  // table's COPY fails after the first one has been replaced.
  const std::string bad_file = dir_.File("bad.hub");
  Status s = Hub::WriteHubFromSql(
      bad_file, {{"bad.sql",
                  "INSERT INTO INODESTS (NODE) VALUES ('fine');\n"
                  "INSERT INTO QXRDPLY (TARGETMSN) VALUES ('ok'), (CAST(X'C328' AS TEXT));"}});
  ASSERT_TRUE(s.ok()) << s.message();
  StatusOr<Hub::LoadCounts> loaded = Hub::LoadPostgresFromHubFile(Admin(), bad_file);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.status().message().find("invalid byte sequence"), std::string::npos)
      << loaded.status().message();
  EXPECT_NE(loaded.status().message().find("line 2"), std::string::npos)
      << loaded.status().message();
  EXPECT_NE(loaded.status().message().find("nothing was changed"), std::string::npos)
      << loaded.status().message();
  EXPECT_EQ(Checksum(), before);

  // A hub file with a view (which could call any function while it is read)
  // is refused before anything is read from it.
  const std::string view_file = dir_.File("view.hub");
  s = Hub::WriteHubFromSql(view_file, {{"view.sql", "CREATE VIEW v AS SELECT * FROM INODESTS;"}});
  ASSERT_TRUE(s.ok()) << s.message();
  loaded = Hub::LoadPostgresFromHubFile(Admin(), view_file);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.status().message().find("it holds the view v, which a hub may not hold"),
            std::string::npos)
      << loaded.status().message();
  EXPECT_EQ(Checksum(), before);

  // A missing hub file and a password in the text are refused up front.
  loaded = Hub::LoadPostgresFromHubFile(Admin(), dir_.File("missing.hub"));
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.status().message().find("missing.hub"), std::string::npos);
  loaded = Hub::LoadPostgresFromHubFile(Admin() + " password=x", hub_file_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(Checksum(), before);

  // Loading again replaces the rows rather than adding to them.
  loaded = Hub::LoadPostgresFromHubFile(Admin(), hub_file_);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ(Checksum(), before);
}

// The plans of the statements the command composes, on a generated hub of
// 100,000 application agents (12,500 hosts of 8): each reads through an
// index, never the whole table. The index each uses is printed.
TEST(PgHubPlans, EveryComposedStatementUsesAnIndex) {
  std::string why;
  if (PgCluster::BinDir(&why).empty()) GTEST_SKIP() << why;
  StatusOr<std::unique_ptr<PgCluster>> cluster = PgCluster::Start();
  ASSERT_TRUE(cluster.ok()) << cluster.status().message();
  const std::string admin = (*cluster)->Conninfo();
  StatusOr<Hub::LoadCounts> loaded = Hub::LoadPostgresFromWriter(admin, [](const std::string& f) {
    return Hub::WriteGeneratedHub(f, Hub::GeneratedHubLayout{12500, 8, 1});
  });
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ(loaded->inodests, 12500 * 9 + 1);

  const char* const statements[] = {
      "SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE NODE='host777' AND (PRODUCT = 'NT' OR PRODUCT = "
      "'UX' OR PRODUCT = 'LZ')",
      "SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE "
      "NODE='host777:DB'",
      "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>host777</NM>*' AND (PRODUCT = "
      "'NT' OR PRODUCT = 'UX' OR PRODUCT = 'LZ')",
      "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>host777</NM>*' AND PRODUCT = "
      "'DB'",
      "SELECT NODE, Z3ONLINE, VERSION FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE "
      "'*<NM>host777</NM>*' AND PRODUCT = 'UX'",
      "SELECT NODE FROM Z3SRV.INODESTS WHERE THRUNODE='host777'",
      "SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='host777:DB'",
      "SELECT PRODUCT FROM Z3SRV.INODESTS WHERE NODE='host777'",
      "SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = "
      "'host777:DB' AND NODEID = 'host777' AND PRODUCT = 'DB' AND COMMAND = 'GETCONFIG'",
      "SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM QXR.QXRDPLY WHERE TARGETMSN = "
      "'host777:DB' AND NODEID = '' AND PRODUCT = 'DB' AND COMMAND = 'GETCONFIG'",
  };
  for (const char* sql : statements) {
    StatusOr<std::string> translated = Hub::TranslateToPostgres(sql);
    ASSERT_TRUE(translated.ok()) << sql;
    // A host look-up as the store sends it to a database with the
    // host-name index: it reads that index.
    const std::optional<Hub::HostLookup> lookup = Hub::ReadHostLookup(Hub::ShapeOf(sql), 1024);
    const std::string sent =
        lookup ? Hub::PostgresIndexedStatement(*lookup, *translated) : *translated;
    StatusOr<std::string> plan = (*cluster)->Lines("EXPLAIN (COSTS OFF) " + sent);
    ASSERT_TRUE(plan.ok()) << plan.status().message();
    EXPECT_EQ(plan->find("Seq Scan"), std::string::npos) << sql << "\n" << *plan;
    EXPECT_NE(plan->find("Index"), std::string::npos) << sql << "\n" << *plan;
    if (lookup) {
      EXPECT_NE(plan->find("inodests_hostname"), std::string::npos) << sql << "\n" << *plan;
    }
    std::printf("%s\n  -> %s\n", sql, plan->c_str());
  }
}

// A database with the host-name index and the same hub in one without it
// answer every host look-up alike, rows and their order, over awkward
// addresses; the one with it answers the look-ups of plain names from it.
TEST_F(PgHubTest, TheHostIndexAnswersAsTheScanDoes) {
  const std::string awkward = dir_.File("awkward.hub");
  Status s = Hub::WriteHubFromSql(awkward, {{"awkward.sql", Hub::AwkwardHostRows(5, true)}});
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_TRUE(cluster_->Exec("CREATE DATABASE qxrplain").ok());
  const std::string plain = cluster_->Conninfo("qxradmin", "qxrplain");
  for (const std::string& database : {Admin(), plain}) {
    StatusOr<Hub::LoadCounts> loaded = Hub::LoadPostgresFromHubFile(database, awkward);
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  }
  PGconn* conn = PQconnectdb(plain.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
  PGresult* dropped = PQexec(conn, "DROP INDEX z3srv.inodests_hostname");
  EXPECT_EQ(PQresultStatus(dropped), PGRES_COMMAND_OK) << PQerrorMessage(conn);
  PQclear(dropped);
  PQfinish(conn);
  // Without bitmaps the index is read in its own order, key by key, which
  // a few hundred rows would not make the planner do: the order of the
  // rows must come from the statement then, not from the table's pages.
  for (const char* database : {"qxr", "qxrplain"}) {
    ASSERT_TRUE(
        cluster_->Exec(std::string("ALTER DATABASE ") + database + " SET enable_bitmapscan = off")
            .ok());
  }

  std::unique_ptr<PgStore> indexed = OpenPg(Admin());
  std::unique_ptr<PgStore> scanned = OpenPg(plain);
  ASSERT_TRUE(indexed && scanned);
  const std::vector<std::string> statements = Hub::HostLookUps(true);
  std::size_t found = 0;
  for (const std::string& sql : statements) {
    const Result a = indexed->Select(sql);
    const Result b = scanned->Select(sql);
    ASSERT_TRUE(b.ok()) << sql << ": " << b.reason;
    EXPECT_EQ(ShowResult(a), ShowResult(b)) << sql;
    found += b.rows.size();
  }
  EXPECT_GT(found, 100u) << "the look-ups find too little to compare";
  EXPECT_EQ(scanned->index_answers(), 0u);
  EXPECT_GT(indexed->index_answers(), statements.size() / 2);
}

// A primary and its streaming replica in one multi-host text: when the
// primary stops in the middle of a series, the store moves to the replica
// and every statement of the series still gets its rows.
TEST(PgHubReplica, AnswersOnWhenThePrimaryStops) {
  std::string why;
  if (PgCluster::BinDir(&why).empty()) GTEST_SKIP() << why;
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  StatusOr<std::unique_ptr<PgCluster>> primary = PgCluster::Start();
  ASSERT_TRUE(primary.ok()) << primary.status().message();
  const std::string hub_file = dir.File("fixture.hub");
  Status s = Hub::WriteHubFromSql(hub_file, {{"fixture.sql", kStoreHubSql}});
  ASSERT_TRUE(s.ok()) << s.message();
  StatusOr<Hub::LoadCounts> loaded = Hub::LoadPostgresFromHubFile((*primary)->Conninfo(), hub_file);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  s = (*primary)->Exec(kReadOnlyRoleSql);
  ASSERT_TRUE(s.ok()) << s.message();
  StatusOr<std::unique_ptr<PgCluster>> replica = PgCluster::StartReplica(**primary);
  ASSERT_TRUE(replica.ok()) << replica.status().message();
  StatusOr<std::string> standby = (*replica)->Value("SELECT pg_is_in_recovery()::text");
  ASSERT_TRUE(standby.ok()) << standby.status().message();
  EXPECT_EQ(*standby, "true");

  StatusOr<std::unique_ptr<SqliteStore>> sqlite = SqliteStore::Open(hub_file);
  ASSERT_TRUE(sqlite.ok()) << sqlite.status().message();
  StatusOr<std::unique_ptr<PgStore>> pg =
      PgStore::Open("host=127.0.0.1,127.0.0.1 port=" + std::to_string((*primary)->port()) + "," +
                    std::to_string((*replica)->port()) + " dbname=qxr user=qxrhub");
  ASSERT_TRUE(pg.ok()) << pg.status().message();
  constexpr int kRuns = 3;
  for (int run = 0; run < kRuns; ++run) {
    if (run == 1) (*primary)->Stop();
    for (const char* sql : kStoreStatements) {
      const bool ordered = std::string(sql).find("ORDER BY") != std::string::npos;
      EXPECT_EQ(ShowResult((*pg)->Select(sql), !ordered),
                ShowResult((*sqlite)->Select(sql), !ordered))
          << "run " << run << ": " << sql;
    }
  }
}

// Seconds from `start` to now.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How far a statement may run past its budget here: the store answers a
// few tens of milliseconds behind it; the rest is room for a busy machine.
constexpr double kOverrunSeconds = 0.5;

// Goes on with a process a test stopped (SIGSTOP), on every way out.
struct Thaw {
  pid_t pid;
  ~Thaw() {
    if (pid > 0) kill(pid, SIGCONT);
  }
};

// Whatever the server does, a statement is answered within its budget: one
// SQLite cannot parse at once, one that runs long on the server (stopped by
// its statement_timeout), one whose backend does not answer at all
// (stopped, SIGSTOP: the store's own deadline, a cancel and a new
// connection); after each the store answers again.
TEST_F(PgHubTest, EveryStatementIsAnsweredWithinItsBudgetWhateverTheServerDoes) {
  Hub::StoreOptions options;
  options.budget = std::chrono::seconds(2);
  const double budget = 2.0;
  StatusOr<std::unique_ptr<PgStore>> opened = PgStore::Open(Reader(), options);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  PgStore& pg = **opened;
  const char* good = "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='web01'";
  const std::string want = "NODE|\n'web01'|\n";
  ASSERT_EQ(ShowResult(pg.Select(good)), want);

  std::string doubling;
  for (const Hub::Testing::HostileStatement& c : Hub::Testing::HostileStatements()) {
    if (c.label == "nested doubling") doubling = c.sql;
  }
  ASSERT_FALSE(doubling.empty());
  auto start = std::chrono::steady_clock::now();
  Result r = pg.Select(doubling);
  std::printf("nested doubling: answered after %.3f s: %s\n", SecondsSince(start),
              r.reason.c_str());
  EXPECT_EQ(r.reason, "parser stack overflow");
  EXPECT_LT(SecondsSince(start), budget + kOverrunSeconds);

  start = std::chrono::steady_clock::now();
  r = pg.Select(
      "SELECT count(*) FROM Z3SRV.INODESTS a, Z3SRV.INODESTS b, Z3SRV.INODESTS c, "
      "Z3SRV.INODESTS d, Z3SRV.INODESTS e, Z3SRV.INODESTS f, Z3SRV.INODESTS g, Z3SRV.INODESTS h");
  double took = SecondsSince(start);
  std::printf("a statement running long: answered after %.3f s (%.0f ms past the budget)\n", took,
              (took - budget) * 1000);
  EXPECT_EQ(r.fault, FaultKind::kTimedOut) << r.reason;
  EXPECT_EQ(r.reason, "statement timed out after 2000 ms");
  EXPECT_LT(took, budget + kOverrunSeconds);
  EXPECT_EQ(ShowResult(pg.Select(good)), want);

  // The backend of the store's session stops answering.
  StatusOr<std::string> backend = cluster_->Value(
      "SELECT pid FROM pg_stat_activity WHERE usename = 'qxrhub' AND backend_type = 'client "
      "backend'");
  ASSERT_TRUE(backend.ok()) << backend.status().message();
  ASSERT_FALSE(backend->empty());
  const pid_t frozen = static_cast<pid_t>(std::stol(*backend));
  ASSERT_EQ(kill(frozen, SIGSTOP), 0);
  {
    Thaw thaw{frozen};
    start = std::chrono::steady_clock::now();
    r = pg.Select(good);
    took = SecondsSince(start);
    std::printf("a backend that does not answer: answered after %.3f s (%.0f ms past the budget)\n",
                took, (took - budget) * 1000);
    EXPECT_EQ(r.fault, FaultKind::kTimedOut) << ShowResult(r);
    EXPECT_LT(took, budget + kOverrunSeconds);
    // A new session answers while the old one is still stopped.
    EXPECT_EQ(ShowResult(pg.Select(good)), want);
  }
  EXPECT_EQ(ShowResult(pg.Select(good)), want);
}

// A primary and its replica, loaded with the fixture, and the role.
struct PrimaryAndReplica {
  TempDir dir;
  std::unique_ptr<PgCluster> primary;
  std::unique_ptr<PgCluster> replica;
  std::string hub_file;

  void Start() {
    ASSERT_TRUE(dir.ok());
    StatusOr<std::unique_ptr<PgCluster>> p = PgCluster::Start();
    ASSERT_TRUE(p.ok()) << p.status().message();
    primary = std::move(*p);
    hub_file = dir.File("fixture.hub");
    Status s = Hub::WriteHubFromSql(hub_file, {{"fixture.sql", kStoreHubSql}});
    ASSERT_TRUE(s.ok()) << s.message();
    StatusOr<Hub::LoadCounts> loaded = Hub::LoadPostgresFromHubFile(primary->Conninfo(), hub_file);
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    s = primary->Exec(kReadOnlyRoleSql);
    ASSERT_TRUE(s.ok()) << s.message();
    StatusOr<std::unique_ptr<PgCluster>> r = PgCluster::StartReplica(*primary);
    ASSERT_TRUE(r.ok()) << r.status().message();
    replica = std::move(*r);
  }
  // "host=127.0.0.1,127.0.0.1 port=A,B dbname=qxr user=qxrhub".
  static std::string Text(const PgCluster& first, const PgCluster& second) {
    return "host=127.0.0.1,127.0.0.1 port=" + std::to_string(first.port()) + "," +
           std::to_string(second.port()) + " dbname=qxr user=qxrhub";
  }
  // The sessions of the role qxrhub on `cluster`.
  static int Sessions(const PgCluster& cluster) {
    StatusOr<std::string> n = cluster.Value(
        "SELECT count(*) FROM pg_stat_activity WHERE usename = 'qxrhub' AND backend_type = "
        "'client backend'");
    return n.ok() ? std::stoi(*n) : -1;
  }
};

// The first host of the text does not answer at all (its server stopped,
// SIGSTOP): opening costs its share of the budget, and the store answers
// from the next host.
TEST(PgHubHosts, AHostThatDoesNotAnswerIsLeftForTheNext) {
  std::string why;
  if (PgCluster::BinDir(&why).empty()) GTEST_SKIP() << why;
  PrimaryAndReplica hubs;
  hubs.Start();
  if (HasFatalFailure()) return;
  hubs.primary->Signal(SIGSTOP);
  Thaw thaw{hubs.primary->pid()};
  Hub::StoreOptions options;
  options.budget = std::chrono::seconds(2);
  const auto start = std::chrono::steady_clock::now();
  StatusOr<std::unique_ptr<PgStore>> pg =
      PgStore::Open(PrimaryAndReplica::Text(*hubs.primary, *hubs.replica), options);
  const double took = SecondsSince(start);
  std::printf("opened past a host that does not answer after %.3f s\n", took);
  ASSERT_TRUE(pg.ok()) << pg.status().message();
  EXPECT_LT(took, 2.0 + kOverrunSeconds);
  EXPECT_EQ(ShowResult((*pg)->Select("SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='web01'")),
            "NODE|\n'web01'|\n");
  EXPECT_EQ(PrimaryAndReplica::Sessions(*hubs.replica), 1);
}

// With prefer-standby, a store whose replica stops moves to the primary,
// and back to the replica once it answers again, saying so each time.
TEST(PgHubHosts, AStoreGoesBackToItsReplicaWhenItReturns) {
  std::string why;
  if (PgCluster::BinDir(&why).empty()) GTEST_SKIP() << why;
  PrimaryAndReplica hubs;
  hubs.Start();
  if (HasFatalFailure()) return;
  std::mutex mu;
  std::vector<std::string> lines;
  Hub::StoreOptions options;
  options.budget = std::chrono::seconds(5);
  options.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  };
  const std::string replica_port = std::to_string(hubs.replica->port());
  const std::string primary_port = std::to_string(hubs.primary->port());
  StatusOr<std::unique_ptr<PgStore>> pg =
      PgStore::Open(PrimaryAndReplica::Text(*hubs.replica, *hubs.primary) +
                        " target_session_attrs=prefer-standby",
                    options);
  ASSERT_TRUE(pg.ok()) << pg.status().message();
  const char* sql = "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='web01'";
  const std::string want = "NODE|\n'web01'|\n";
  ASSERT_EQ(ShowResult((*pg)->Select(sql)), want);
  EXPECT_EQ(PrimaryAndReplica::Sessions(*hubs.replica), 1);

  hubs.replica->Stop();
  EXPECT_EQ(ShowResult((*pg)->Select(sql)), want);
  EXPECT_EQ(PrimaryAndReplica::Sessions(*hubs.primary), 1);
  ASSERT_TRUE(hubs.replica->Restart().ok()) << hubs.replica->Log();
  const std::string back =
      "to host=127.0.0.1 port=" + replica_port + ": it is preferred and answers again";
  const auto start = std::chrono::steady_clock::now();
  bool moved = false;
  while (!moved && SecondsSince(start) < 3 * PgStore::kPreferredHostCheck.count()) {
    EXPECT_EQ(ShowResult((*pg)->Select(sql)), want);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(mu);
    moved = std::any_of(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(back) != std::string::npos; });
  }
  std::printf("back on the replica %.1f s after it returned\n", SecondsSince(start));
  EXPECT_TRUE(moved);
  EXPECT_EQ(ShowResult((*pg)->Select(sql)), want);
  EXPECT_EQ(PrimaryAndReplica::Sessions(*hubs.replica), 1);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("moved from host=127.0.0.1 port=" + replica_port +
                          " to host=127.0.0.1 port=" + primary_port),
            std::string::npos)
      << lines[0];
}

TEST(PgLoadCommand, WrongWordsAreUsageErrors) {
  struct Case {
    std::vector<std::string> words;
    const char* reason;
  } cases[] = {
      {{}, "--store is missing"},
      {{"--from", "h.hub"}, "--store is missing"},
      {{"--store", "h.hub", "--from", "x.hub"}, "must name a PostgreSQL database"},
      {{"--store", "host=h dbname=d"}, "give either --from or --sql"},
      {{"--store", "host=h dbname=d", "--from", "a", "--sql", "b"}, "give either --from or --sql"},
      {{"--store", "host=h dbname=d", "--store", "host=i"}, "--store given twice"},
      {{"--store"}, "--store needs a value"},
      {{"--store", "host=h dbname=d", "--sql"}, "--sql needs at least one file"},
      {{"--store", "host=h dbname=d", "--frm", "a"}, "unknown argument \"--frm\""},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(Hub::RunLoadCommand(c.words, out, err), 64) << err.str();
    EXPECT_NE(err.str().find(c.reason), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(PgHubTest, TheLoadCommandLoadsAFileOrSqlTexts) {
  std::ostringstream out, err;
  const std::string sql = dir_.File("two.sql");
  std::ofstream(sql) << "INSERT INTO INODESTS (NODE) VALUES ('a'), ('b');\n"
                        "INSERT INTO QXRDPLY (TARGETMSN) VALUES ('a');\n";
  ASSERT_EQ(Hub::RunLoadCommand({"--store", Admin(), "--sql", sql}, out, err), 0) << err.str();
  EXPECT_EQ(out.str(),
            "qxrhub load: 2 node-status rows and 1 deployment rows into host=127.0.0.1 port=" +
                std::to_string(cluster_->port()) + " dbname=qxr user=qxradmin\n");
  out.str("");
  ASSERT_EQ(Hub::RunLoadCommand({"--store", Admin(), "--from", hub_file_}, out, err), 0)
      << err.str();
  EXPECT_EQ(out.str().rfind("qxrhub load: 16 node-status rows and 4 deployment rows", 0), 0u)
      << out.str();
  // A load that fails says why and changes nothing.
  const std::string before = Checksum();
  err.str("");
  EXPECT_EQ(Hub::RunLoadCommand({"--store", Admin(), "--sql", dir_.File("none.sql")}, out, err), 1);
  EXPECT_NE(err.str().find("cannot read"), std::string::npos) << err.str();
  std::ofstream(sql) << "INSERT INTO NOPE VALUES (1);\n";
  err.str("");
  EXPECT_EQ(Hub::RunLoadCommand({"--store", Admin(), "--sql", sql}, out, err), 1);
  EXPECT_NE(err.str().find("no such table: NOPE"), std::string::npos) << err.str();
  EXPECT_EQ(Checksum(), before);
}

// qxrhub-gen writes into a database as it writes a file, and refuses a
// password on its command line without showing it.
TEST_F(PgHubTest, TheGeneratorLoadsADatabase) {
  const std::string gen = BuildDir() + "/bin/qxrhub-gen";
  ProcessResult r = RunProgram(gen, {gen, "--hosts", "3", "--agents", "2", "--out", Admin()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  StatusOr<std::string> rows = cluster_->Value(
      "SELECT (SELECT count(*) FROM z3srv.inodests) || '/' || (SELECT count(*) FROM qxr.qxrdply)");
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_EQ(*rows, "10/12");  // 3 hosts x (1 + 2) agents + the hub; 2 rows per agent

  const std::string sql = dir_.File("one.sql");
  { std::ofstream(sql) << "INSERT INTO INODESTS (NODE) VALUES ('only');\n"; }
  r = RunProgram(
      gen, {gen, "--sql", sql, "--out",
            "postgresql://127.0.0.1:" + std::to_string(cluster_->port()) + "/qxr?user=qxradmin"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  rows = cluster_->Value("SELECT string_agg(node, ',') FROM z3srv.inodests");
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_EQ(*rows, "only");

  const std::string before = Checksum();
  r = RunProgram(gen,
                 {gen, "--hosts", "1", "--agents", "1", "--out", Admin() + " password=s3cr3t"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("holds a password"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
  EXPECT_EQ(Checksum(), before);
}

}  // namespace
}  // namespace Testing
}  // namespace QXR
