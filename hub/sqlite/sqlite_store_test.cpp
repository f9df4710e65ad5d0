// Copyright the qxr authors.
// The embedded hub: opening, the guard that admits only single read-only
// SELECTs, the statements of the plug-in verbatim, values, the LIKE dialect
// as SQLite's like(), and the run-time and size bounds.
#include "hub/sqlite/sqlite_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hub/files/hub_writer.h"
#include "hub/request.h"
#include "hub/wire/soap.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Hub {
namespace {

using QXR::Testing::ReadFile;
using QXR::Testing::TempDir;
using QXR::Testing::WriteFile;

const char* const kFixtureSql = R"sql(
INSERT INTO INODESTS VALUES ('web01', 'hub01', 'UX', 'ip.pipe:#10.0.4.11[1918]<NM>web01</NM>', 'Y', '06.30.02', '04;2024-11-02;x86_64;default;');
INSERT INTO INODESTS VALUES ('web01:DB', 'web01', 'DB', 'ip.pipe:#10.0.4.11[1920]<NM>web01</NM>', 'Y', '06.30.01', '02;;;;');
INSERT INTO INODESTS VALUES ('web01:MQ', 'web01', 'MQ', 'ip.pipe:#10.0.4.11[1921]<NM>web01</NM>', 'N', '06.30.02', '');
INSERT INTO INODESTS VALUES ('web010:DB', 'web010', 'DB', 'ip.pipe:#10.0.4.12[1920]<NM>web010</NM>', 'Y', '06.30.02', '');
INSERT INTO INODESTS VALUES ('lab''x:DB', 'web01', 'DB', 'x<NM>web01</NM>', 'Y', '06.30.02', '');
INSERT INTO INODESTS VALUES ('hub01', 'hub01', 'EM', 'ip.pipe:#10.0.0.1[1918]<NM>hub01</NM>', 'Y', '06.30.02', '');
INSERT INTO QXRDPLY VALUES ('web01:DB', '', 'DB', 'GETCONFIG', '0', '', '', '[instance main]
[basic]
PORT = 50000', '11');
INSERT INTO QXRDPLY VALUES ('web01:DB', 'web01', 'DB', 'GETCONFIG', '0', '', '', '[instance main]', '12');
)sql";

// An SQL expression that gives the text `piece` `count` times over, built
// inside the statement (which is itself bounded in length).
std::string Repeated(const std::string& piece, long count) {
  return "(WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < " +
         std::to_string(count) + ") SELECT group_concat('" + piece + "', '') FROM r)";
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    hub_path_ = dir_.File("fixture.hub");
    Status s = WriteHubFromSql(hub_path_, {{"fixture.sql", kFixtureSql}});
    ASSERT_TRUE(s.ok()) << s.message();
    StatusOr<std::unique_ptr<SqliteStore>> store = SqliteStore::Open(hub_path_);
    ASSERT_TRUE(store.ok()) << store.status().message();
    store_ = std::move(*store);
  }

  // The rows of a reply; a fault shows as a test failure carrying its text.
  std::vector<Row> Rows(const std::string& sql, int columns) {
    const StatusOr<std::vector<Row>> rows = DecodeRows(EncodeResult(store_->Select(sql)), columns);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.status().message();
    return rows.ok() ? *rows : std::vector<Row>();
  }

  // The fault text of a reply, or "" when it holds rows.
  std::string Fault(const std::string& sql) {
    const StatusOr<std::vector<Row>> rows = DecodeRows(EncodeResult(store_->Select(sql)), 1);
    return rows.ok() ? "" : rows.status().message();
  }

  TempDir dir_;
  std::string hub_path_;
  std::unique_ptr<SqliteStore> store_;
};

// What is not one SELECT, and its faults on every store: the store
// contract test (hub/store_contract_test.cpp).

TEST_F(StoreTest, RunsSelectsWithBlanksSeparatorsAndComments) {
  const char* statements[] = {
      "SELECT 1",
      "SELECT 1;",
      "SELECT 1 ;  ; \n\t",
      "  \n SELECT 1",
      "SELECT 1; -- trailing comment",
      "SELECT 1 /* block */ ; /* another */",
      "select 1",
      "WITH x(v) AS (SELECT 1) SELECT v FROM x",
      "WITH RECURSIVE c(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM c WHERE v < 1) SELECT v FROM c",
      "SELECT 1 FROM Z3SRV.INODESTS JOIN QXR.QXRDPLY ON NODE = TARGETMSN LIMIT 1",
      "SELECT 1 FROM Z3SRV.sqlite_master WHERE 1 = 0 UNION SELECT 1",
  };
  for (const char* sql : statements) {
    EXPECT_EQ(Rows(sql, 1), std::vector<Row>{Row{"1"}}) << sql;
  }
}

TEST_F(StoreTest, AnswersThePluginStatementsVerbatim) {
  const struct {
    const char* statement;  // as the plug-in writes it into the request
    int columns;
    std::vector<Row> rows;
  } cases[] = {
      {"SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE NODE='web01' AND (PRODUCT = 'NT' OR PRODUCT = "
       "'UX' OR "
       "PRODUCT = 'LZ')",
       1,
       {Row{"ip.pipe:#10.0.4.11[1918]<NM>web01</NM>"}}},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;web01&lt;/NM&gt;*' AND "
       "PRODUCT = 'DB'",
       1,
       {Row{"web01:DB"}, Row{"lab'x:DB"}}},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*&lt;NM&gt;WEB01&lt;/NM&gt;*' AND "
       "PRODUCT = 'MQ'",
       1,
       {Row{"web01:MQ"}}},
      {"SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE "
       "NODE='web01:MQ'",
       5,
       {Row{"MQ", "ip.pipe:#10.0.4.11[1921]<NM>web01</NM>", "N", "06.30.02", ""}}},
      {"SELECT PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED FROM Z3SRV.INODESTS WHERE "
       "NODE='lab''x:DB'",
       5,
       {Row{"DB", "x<NM>web01</NM>", "Y", "06.30.02", ""}}},
      {"SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='web01:DB'", 1, {Row{"web01"}}},
      {"SELECT PRODUCT FROM Z3SRV.INODESTS WHERE NODE='web01'", 1, {Row{"UX"}}},
      {"SELECT PRODUCT FROM Z3SRV.INODESTS WHERE NODE='relay09'", 1, {}},
      {"SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = 'web01:DB' "
       "AND "
       "NODEID = '' AND PRODUCT = 'DB' AND COMMAND = 'GETCONFIG'",
       4,
       {Row{"0", "", "", "[instance main]\n[basic]\nPORT = 50000"}}},
      {"SELECT RETVAL, RETMSGID, RETMSGPARM, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = 'web01:DB' "
       "AND "
       "NODEID = 'web01' AND PRODUCT = 'DB' AND COMMAND = 'GETCONFIG'",
       4,
       {Row{"0", "", "", "[instance main]"}}},
      {"SELECT GTRANSID, RETVAL, RETMSGID, RETMSGPARM FROM QXR.QXRDPLY WHERE TARGETMSN = "
       "'web01:DB' AND "
       "NODEID = '' AND PRODUCT = 'DB' AND COMMAND = 'GETCONFIG'",
       4,
       {Row{"11", "0", "", ""}}},
  };
  for (const auto& c : cases) {
    const std::string reply = HandleRequest(*store_, EncodeSelectRequest(c.statement)).envelope;
    const StatusOr<std::vector<Row>> rows = DecodeRows(reply, c.columns);
    ASSERT_TRUE(rows.ok()) << c.statement << ": " << rows.status().message();
    EXPECT_EQ(*rows, c.rows) << c.statement << "\n" << reply;
  }
  // The host name reaches the host as an element of its own.
  const std::string reply =
      HandleRequest(
          *store_,
          EncodeSelectRequest(
              "SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE NODE='web01' AND (PRODUCT = 'UX')"))
          .envelope;
  EXPECT_EQ(DecodeChildValue(reply, "HOSTADDR", "NM").value(), Value("web01")) << reply;
}

TEST_F(StoreTest, BadRequestEnvelopesGetFaults) {
  const char* envelopes[] = {
      "SELECT 1",
      "<Envelope><Body><Select><Statement>SELECT 'R&D'</Statement></Select></Body></Envelope>",
      ("<Envelope><Body><Select><Statement>SELECT 1 WHERE 1 < "
       "2</Statement></Select></Body></Envelope>"),
      "<Envelope><Body/></Envelope>",
  };
  for (const char* e : envelopes) {
    const StatusOr<std::vector<Row>> rows = DecodeRows(HandleRequest(*store_, e).envelope, 1);
    EXPECT_FALSE(rows.ok()) << e;
  }
}

TEST_F(StoreTest, ResultsCarryColumnsRowsOrTheKindOfFault) {
  const Result rows =
      store_->Select("SELECT NODE, VERSION FROM Z3SRV.INODESTS WHERE NODE = 'hub01'");
  EXPECT_TRUE(rows.ok()) << rows.reason;
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"NODE", "VERSION"}));
  EXPECT_EQ(rows.rows, std::vector<Row>{(Row{"hub01", "06.30.02"})});
  EXPECT_EQ(rows.reason, "");

  const struct {
    const char* statement;
    FaultKind kind;
    const char* reason;
  } faults[] = {
      {"DELETE FROM Z3SRV.INODESTS", FaultKind::kRefused, "statement refused: "},
      {"SELECT 1; SELECT 2", FaultKind::kRefused, "statement refused: more than one statement"},
      {"SELECT nosuch FROM Z3SRV.INODESTS", FaultKind::kFailed, "no such column: nosuch"},
      {"SELECT x'410042'", FaultKind::kFailed, "value of column x'410042' holds a NUL byte"},
  };
  for (const auto& f : faults) {
    const Result r = store_->Select(f.statement);
    EXPECT_EQ(r.fault, f.kind) << f.statement;
    EXPECT_EQ(r.reason.rfind(f.reason, 0), 0u) << f.statement << ": " << r.reason;
    EXPECT_TRUE(r.columns.empty() && r.rows.empty()) << f.statement;
  }
}

TEST_F(StoreTest, HandleRequestAnswersTheEnvelopeAndRecognisesItsFault) {
  const Reply rows = HandleRequest(*store_, EncodeSelectRequest("SELECT 'a&amp;b' AS v"));
  EXPECT_EQ(rows.fault, FaultKind::kNone);
  EXPECT_EQ(rows.reason, "");
  EXPECT_EQ(rows.envelope, EncodeRows({"v"}, {Row{"a&b"}}));

  const Reply failed = HandleRequest(*store_, EncodeSelectRequest("SELECT nosuch"));
  EXPECT_EQ(failed.fault, FaultKind::kFailed);
  EXPECT_EQ(failed.reason, "no such column: nosuch");
  EXPECT_EQ(failed.envelope, EncodeFault("no such column: nosuch"));

  for (const char* bad : {"SELECT 1", "<Envelope><Body/></Envelope>", ""}) {
    const Reply r = HandleRequest(*store_, bad);
    EXPECT_EQ(r.fault, FaultKind::kBadRequest) << bad;
    EXPECT_FALSE(r.reason.empty()) << bad;
    EXPECT_EQ(r.envelope, EncodeFault(r.reason)) << bad;
  }
}

// The store charges a result by what its owner says a reply costs.
TEST_F(StoreTest, ChargesAResultByTheReplySizeItIsGiven) {
  class CostlyRows : public ReplySize {
   public:
    std::size_t Envelope() const override { return 0; }
    std::size_t Row() const override { return Store::kMaxReplyBytes / 2; }
    std::size_t Value(std::string_view /*column*/,
                      const std::string_view* /*value*/) const override {
      return 0;
    }
  };
  const CostlyRows costly;
  SqliteStore::Options options;
  options.reply_size = &costly;
  StatusOr<std::unique_ptr<SqliteStore>> store = SqliteStore::Open(hub_path_, options);
  ASSERT_TRUE(store.ok()) << store.status().message();
  const std::string exceeds =
      "statement result exceeds " + std::to_string(Store::kMaxReplyBytes) + " bytes";
  const struct {
    const char* statement;
    const char* reason;  // empty: rows
  } cases[] = {
      {"SELECT 1", ""},
      {"SELECT 1 UNION ALL SELECT 2", exceeds.c_str()},
      {"SELECT NODE FROM Z3SRV.INODESTS", exceeds.c_str()},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'none'", ""},
  };
  for (const auto& c : cases) {
    const Result r = (*store)->Select(c.statement);
    EXPECT_EQ(r.reason, c.reason) << c.statement;
    // The store of the SOAP replies answers them all.
    EXPECT_TRUE(store_->Select(c.statement).ok()) << c.statement;
  }
}

TEST_F(StoreTest, ValuesAndColumnNames) {
  const std::string reply = EncodeResult(store_->Select(
      "SELECT 1 AS one, -7, 1.5, 2.0, NULL, x'414243', 'a&b<c>', '', 9223372036854775807, NODE "
      "FROM Z3SRV.INODESTS WHERE NODE = 'hub01'"));
  const StatusOr<std::vector<Row>> rows = DecodeRows(reply, 10);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  const std::vector<Row> want = {Row{"1", "-7", "1.5", "2.0", std::nullopt, "ABC", "a&b<c>", "",
                                     "9223372036854775807", "hub01"}};
  EXPECT_EQ(*rows, want) << reply;
  EXPECT_EQ(DecodeChildValue(reply, "ROW", "one").value(), Value("1")) << reply;
  EXPECT_EQ(DecodeChildValue(reply, "ROW", "NODE").value(), Value("hub01")) << reply;
  // Integers as SQLite writes them, at both ends of their range and when
  // they come from a column's own value.
  const StatusOr<std::vector<Row>> ends = DecodeRows(
      EncodeResult(store_->Select("SELECT -9223372036854775808, 0, CAST('042' AS INTEGER), "
                                  "length(NODE) FROM Z3SRV.INODESTS WHERE NODE = 'hub01'")),
      4);
  ASSERT_TRUE(ends.ok()) << ends.status().message();
  EXPECT_EQ(*ends, (std::vector<Row>{Row{"-9223372036854775808", "0", "42", "5"}}));
  // NUL cannot travel in a reply: a fault, not a value cut at it.
  EXPECT_NE(Fault("SELECT x'410042'").find("holds a NUL byte"), std::string::npos);
  EXPECT_NE(Fault("SELECT 'a' || char(0) || 'b'").find("NUL"), std::string::npos);
}

TEST_F(StoreTest, LikeIsTheHubDialect) {
  const struct {
    const char* expression;
    Value want;
  } cases[] = {
      {"'web01:DB' LIKE 'WEB*'", "1"},
      {"'web01:DB' LIKE 'web%db'", "1"},
      {"'web01' LIKE 'web_1'", "1"},
      {"'web01' LIKE 'web_'", "0"},
      {"'x<NM>a</NM>' LIKE '*<NM>a</NM>*'", "1"},
      {"'a*b' LIKE 'a!*b' ESCAPE '!'", "1"},
      {"'axb' LIKE 'a!*b' ESCAPE '!'", "0"},
      {"'50%' LIKE '50!%' ESCAPE '!'", "1"},
      {"'' LIKE ''", "1"},
      {"'a' LIKE ''", "0"},
      {"NULL LIKE 'a'", std::nullopt},
      {"'a' LIKE NULL", std::nullopt},
      {"'a' LIKE 'a' ESCAPE NULL", std::nullopt},
      {"'abc' NOT LIKE 'A*'", "0"},
      {"like('A*', 'abc')", "1"},
      {"'12345' LIKE '123*'", "1"},
  };
  for (const auto& c : cases) {
    const std::vector<Row> rows = Rows(std::string("SELECT ") + c.expression, 1);
    ASSERT_EQ(rows.size(), 1u) << c.expression;
    EXPECT_EQ(rows[0][0], c.want) << c.expression;
  }
  // The pattern is compiled once a statement, yet follows a pattern or an
  // escape that changes from row to row.
  const struct {
    const char* statement;
    const char* want;
  } per_row[] = {
      {"SELECT group_concat(t LIKE p, '') FROM (SELECT 'abc' AS t, '*b*' AS p UNION ALL "
       "SELECT 'abc', 'x*' UNION ALL SELECT 'ABC', '_b_' UNION ALL SELECT 'xbx', '*b*')",
       "1011"},
      {"SELECT group_concat('a*' LIKE 'a!*' ESCAPE e, '') FROM (SELECT '!' AS e UNION ALL "
       "SELECT '#' UNION ALL SELECT '!')",
       "101"},
  };
  for (const auto& c : per_row) {
    const std::vector<Row> rows = Rows(c.statement, 1);
    ASSERT_EQ(rows.size(), 1u) << c.statement;
    EXPECT_EQ(rows[0][0], Value(c.want)) << c.statement;
  }
  EXPECT_EQ(Fault("SELECT 'a' LIKE 'a!' ESCAPE '!'"),
            "LIKE pattern ends with its escape character");
  EXPECT_EQ(Fault("SELECT 'a' LIKE 'a' ESCAPE '!!'"),
            "ESCAPE expression must be a single character");
  // A long text is made inside the statement, which is itself bounded.
  EXPECT_EQ(Rows("SELECT " + Repeated("a", 100000) + " LIKE '*a*a*a*a*a*a*a*a*a*a*a*a*b'", 1),
            std::vector<Row>{Row{"0"}});
  EXPECT_EQ(Fault("SELECT 'a' LIKE '" + std::string(2000, '*') + "'"), "LIKE pattern too long");
  // A number is matched by the text SQLite makes of it, which a PostgreSQL
  // hub does not do: both stores refuse it.
  EXPECT_EQ(Fault("SELECT 12345 LIKE '123*'"),
            "statement refused: LIKE matches a number with a text, which SQLite and PostgreSQL "
            "do differently");
}

// The budgets of these tests are short for a runaway statement, and long
// enough that the small statements after it, on a busy machine, do not
// reach them.
TEST_F(StoreTest, StatementOverItsBudgetTimesOut) {
  store_->SetStatementTimeout(std::chrono::milliseconds(500));
  const char* runaway =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  EXPECT_EQ(Fault(runaway), "statement timed out after 500 ms");
  // The budget is per statement: the next one runs afresh.
  EXPECT_EQ(Rows("SELECT 1", 1), std::vector<Row>{Row{"1"}});
  store_->SetStatementTimeout(std::chrono::milliseconds(0));
  EXPECT_EQ(Rows("SELECT 2", 1), std::vector<Row>{Row{"2"}});
}

// One LIKE of a long pattern against a long text is a single function call
// that would run for minutes; it is held to the budget all the same.
TEST_F(StoreTest, LikeOverTheBudgetTimesOut) {
  store_->SetStatementTimeout(std::chrono::milliseconds(500));
  // Within the bound on a pattern's length; the match takes long all the
  // same (about a thousand steps at each of five million places, many
  // times the budget on a fast machine).
  const std::string slow = "SELECT " + Repeated(std::string(100, 'a'), 50000) + " LIKE '*' || " +
                           Repeated(std::string(100, 'a'), 10) + " || 'b'";
  EXPECT_EQ(Fault(slow), "statement timed out after 500 ms");
  EXPECT_EQ(store_->Select(slow).fault, FaultKind::kTimedOut);
  EXPECT_EQ(Fault("SELECT NODE FROM Z3SRV.INODESTS WHERE NODE || " + slow.substr(7)),
            "statement timed out after 500 ms");
  // The next statement is not taken for timed out.
  EXPECT_EQ(Rows("SELECT 'web01' LIKE 'WEB*'", 1), std::vector<Row>{Row{"1"}});
  EXPECT_EQ(Fault("SELECT 'a' LIKE 'a' ESCAPE '!!'"),
            "ESCAPE expression must be a single character");
}

TEST_F(StoreTest, ResultsBeyondTheSizeBoundAreFaults) {
  EXPECT_EQ(Fault("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                  "SELECT " +
                  Repeated(std::string(100, 'x'), 40) + " || x FROM c")
                .rfind("statement result exceeds ", 0),
            0u);
  // 18 MB asked of one value (fourteen times 1.28 MB), past SQLite's bound
  // on a value's length.
  std::string doubled = "(SELECT '" + std::string(10000, 'x') + "' AS s)";
  for (int i = 0; i < 7; ++i) doubled = "(SELECT s || s AS s FROM " + doubled + ")";
  std::string joined = "s";
  for (int i = 1; i < 14; ++i) joined += " || s";
  EXPECT_EQ(Fault("SELECT " + joined + " FROM (SELECT (SELECT s FROM " + doubled + ") AS s)"),
            "string or blob too big");
}

// Statements that differ only in their values share one prepared statement;
// each still answers its own values, column names and errors, also where a
// string cannot stand as a parameter.
TEST_F(StoreTest, StatementsOfOneShapeAnswerTheirOwnValues) {
  const struct {
    std::string sql;
    std::vector<std::string> columns;
    std::vector<Row> rows;
  } cases[] = {
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='web01:DB'", {"NODE"}, {Row{"web01:DB"}}},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='web01:MQ'", {"NODE"}, {Row{"web01:MQ"}}},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='lab''x:DB'", {"NODE"}, {Row{"lab'x:DB"}}},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE='nope'", {"NODE"}, {}},
      // A result column named by its text keeps the literal's name.
      {"SELECT 'a'", {"'a'"}, {Row{"a"}}},
      {"SELECT 'b'", {"'b'"}, {Row{"b"}}},
      {"SELECT 'a' AS v", {"v"}, {Row{"a"}}},
      {"SELECT 'b' AS v", {"v"}, {Row{"b"}}},
      {"SELECT upper('x') || NODE FROM Z3SRV.INODESTS WHERE NODE = 'hub01'",
       {"upper('x') || NODE"},
       {Row{"Xhub01"}}},
      // A string where SQLite reads a name: as it stands.
      {"SELECT NODE 'n' FROM 'INODESTS' WHERE NODE = 'hub01'", {"n"}, {Row{"hub01"}}},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'HUB01' COLLATE 'nocase'",
       {"NODE"},
       {Row{"hub01"}}},
      // Blobs and a statement's own parameter.
      {"SELECT hex(X'0aff') AS h", {"h"}, {Row{"0AFF"}}},
      {"SELECT hex(X'01') AS h", {"h"}, {Row{"01"}}},
      {"SELECT ?1 IS NULL AS unbound", {"unbound"}, {Row{"1"}}},
  };
  for (int round = 0; round < 2; ++round) {  // the second from the cache
    for (const auto& c : cases) {
      const Result r = store_->Select(c.sql);
      ASSERT_TRUE(r.ok()) << c.sql << ": " << r.reason;
      EXPECT_EQ(r.columns, c.columns) << c.sql;
      EXPECT_EQ(r.rows, c.rows) << c.sql;
    }
  }
  // A fault names the statement as it was sent.
  EXPECT_EQ(Fault("SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'x' AND NOPE = 'y'"),
            "no such column: NOPE");
  EXPECT_EQ(Fault("SELECT 'x' 'y' 'z'"), "near \"'z'\": syntax error");
  EXPECT_EQ(Fault("SELECT 'a'; DELETE FROM Z3SRV.INODESTS WHERE NODE = 'b'"),
            "statement refused: more than one statement");
  // More shapes than the cache holds: each still answers.
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(Rows("SELECT " + n + " + 0 AS n" + n + " WHERE 'v' = 'v'", 1),
              std::vector<Row>{Row{n}});
  }
}

// One result written over by statement after statement, as the embedded
// link does: each time it holds what Select gives, and nothing of the
// result before it (more or fewer rows and columns, NULLs where there were
// texts and back, a fault in between).
TEST_F(StoreTest, AResultWrittenOverHoldsOnlyTheLatestStatement) {
  const char* statements[] = {
      "SELECT NODE, THRUNODE, RESERVED FROM Z3SRV.INODESTS ORDER BY NODE",
      "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'web01:DB'",
      "SELECT NULL AS A, 'two' AS B",
      "SELECT 'a long value that does not fit in a short string' AS A, NULL AS B",
      "SELECT NOPE FROM Z3SRV.INODESTS",
      "SELECT CONTEXT, RETVAL FROM QXR.QXRDPLY ORDER BY GTRANSID",
      "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'none'",
      "SELECT NODE, HOSTADDR, VERSION FROM Z3SRV.INODESTS ORDER BY NODE DESC",
  };
  Result reused;
  for (int round = 0; round < 2; ++round) {
    for (const char* sql : statements) {
      store_->SelectInto(sql, &reused);
      const Result fresh = store_->Select(sql);
      EXPECT_EQ(reused.fault, fresh.fault) << sql;
      EXPECT_EQ(reused.reason, fresh.reason) << sql;
      if (!fresh.ok()) continue;
      EXPECT_EQ(reused.columns, fresh.columns) << sql;
      EXPECT_EQ(reused.rows, fresh.rows) << sql;
      EXPECT_EQ(EncodeResult(reused), EncodeResult(fresh)) << sql;
      std::string encoded = "stale text of another reply, longer than some of these";
      EncodeRowsInto(reused.columns, reused.rows, &encoded);
      EXPECT_EQ(encoded, EncodeResult(fresh)) << sql;
    }
  }
}

// Write-ahead-log hubs: one that nobody has open is read as it stands; a
// writer who begins meanwhile is then read through the log, and a store of
// one snapshot keeps it until the writer's log is copied into the file.
TEST_F(StoreTest, AWalHubAndAWriterWhoBeginsMeanwhile) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(hub_path_.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  ASSERT_EQ(dir_.Files(), std::vector<std::string>{"fixture.hub"});
  StatusOr<std::unique_ptr<SqliteStore>> opened = SqliteStore::Open(hub_path_);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  SqliteStore& store = **opened;
  const char* count = "SELECT count(*) FROM Z3SRV.INODESTS";
  EXPECT_EQ(store.Select(count).rows, std::vector<Row>{Row{"6"}});
  EXPECT_EQ(dir_.Files(), std::vector<std::string>{"fixture.hub"});

  ASSERT_EQ(sqlite3_open(hub_path_.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(writer, "INSERT INTO INODESTS (NODE) VALUES ('new')", nullptr, nullptr, nullptr),
      SQLITE_OK);
  EXPECT_EQ(store.Select(count).rows, std::vector<Row>{Row{"7"}});
  EXPECT_EQ(store.Select("SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'new'").rows,
            std::vector<Row>{Row{"new"}});
  opened->reset();
  sqlite3_close(writer);  // the last one: its log is copied in and removed
  ASSERT_EQ(dir_.Files(), std::vector<std::string>{"fixture.hub"});

  SqliteStore::Options run;
  run.one_snapshot = true;
  opened = SqliteStore::Open(hub_path_, run);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  SqliteStore& snapshot = **opened;
  EXPECT_EQ(snapshot.Select(count).rows, std::vector<Row>{Row{"7"}});
  ASSERT_EQ(sqlite3_open(hub_path_.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "INSERT INTO INODESTS (NODE) VALUES ('newer')", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  EXPECT_EQ(snapshot.Select(count).rows, std::vector<Row>{Row{"7"}});
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(snapshot.Select(count).rows, std::vector<Row>{Row{"8"}});
  sqlite3_close(writer);
}

// A writer's lock met by a statement is waited for within its budget, then
// named in plain words; once the writer is done, the next one runs.
TEST_F(StoreTest, AStatementWaitsForAWritersLock) {
  store_->SetStatementTimeout(std::chrono::milliseconds(200));
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(hub_path_.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const char* count = "SELECT count(*) FROM Z3SRV.INODESTS";
  const Result busy = store_->Select(count);
  EXPECT_EQ(busy.fault, FaultKind::kFailed);
  EXPECT_EQ(busy.reason,
            "the hub is busy: another process is writing it, and it stayed locked for 200 ms");
  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(store_->Select(count).rows, std::vector<Row>{Row{"6"}});
  sqlite3_close(writer);
}

// One snapshot: every statement of the run sees the hub as the first one
// did, although a writer changes it meanwhile; the next run sees the change.
TEST_F(StoreTest, OneSnapshotForTheWholeRun) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(hub_path_.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  SqliteStore::Options run;
  run.one_snapshot = true;
  StatusOr<std::unique_ptr<SqliteStore>> opened = SqliteStore::Open(hub_path_, run);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  const char* count = "SELECT count(*) FROM Z3SRV.INODESTS";
  EXPECT_EQ((*opened)->Select(count).rows, std::vector<Row>{Row{"6"}});
  // The writer is not held up by the reader.
  ASSERT_EQ(
      sqlite3_exec(writer, "INSERT INTO INODESTS (NODE) VALUES ('new')", nullptr, nullptr, nullptr),
      SQLITE_OK);
  EXPECT_EQ((*opened)->Select(count).rows, std::vector<Row>{Row{"6"}});
  // A failed statement does not end the snapshot.
  EXPECT_FALSE((*opened)->Select("SELECT NOPE FROM Z3SRV.INODESTS").ok());
  EXPECT_EQ((*opened)->Select(count).rows, std::vector<Row>{Row{"6"}});
  EXPECT_EQ(store_->Select(count).rows, std::vector<Row>{Row{"7"}}) << "a store of its own";
  opened->reset();
  StatusOr<std::unique_ptr<SqliteStore>> next = SqliteStore::Open(hub_path_, run);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ((*next)->Select(count).rows, std::vector<Row>{Row{"7"}});
  sqlite3_close(writer);
}

// A shared read (a server's worker): a writer of a rollback-journal hub
// waits for it, and gets through once the store rests; a write-ahead-log
// hub's writer does not wait, and its change is seen once the window has
// passed or the store rested.
TEST_F(StoreTest, StatementsShareAReadWithinTheirWindow) {
  const char* count = "SELECT count(*) FROM Z3SRV.INODESTS";
  store_->SetSnapshotWindow(std::chrono::hours(1));
  EXPECT_EQ(store_->Select(count).rows, std::vector<Row>{Row{"6"}});
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(hub_path_.c_str(), &writer), SQLITE_OK);
  const auto exec = [&](const char* sql) {
    return sqlite3_exec(writer, sql, nullptr, nullptr, nullptr);
  };
  ASSERT_EQ(exec("BEGIN IMMEDIATE"), SQLITE_OK);
  ASSERT_EQ(exec("INSERT INTO INODESTS (NODE) VALUES ('new')"), SQLITE_OK);
  EXPECT_EQ(exec("COMMIT"), SQLITE_BUSY) << "the shared read holds the writer up";
  store_->Rest();
  ASSERT_EQ(exec("COMMIT"), SQLITE_OK);
  EXPECT_EQ(store_->Select(count).rows, std::vector<Row>{Row{"7"}});
  // A statement that fails leaves the shared read usable.
  EXPECT_FALSE(store_->Select("SELECT NOPE FROM Z3SRV.INODESTS").ok());
  EXPECT_EQ(store_->Select(count).rows, std::vector<Row>{Row{"7"}});
  store_->Rest();
  store_->Rest();  // resting twice is resting

  ASSERT_EQ(exec("PRAGMA journal_mode=WAL"), SQLITE_OK);
  EXPECT_EQ(store_->Select(count).rows, std::vector<Row>{Row{"7"}});
  ASSERT_EQ(exec("INSERT INTO INODESTS (NODE) VALUES ('newer')"), SQLITE_OK);
  EXPECT_EQ(store_->Select(count).rows, std::vector<Row>{Row{"7"}}) << "within the window";
  store_->Rest();
  EXPECT_EQ(store_->Select(count).rows, std::vector<Row>{Row{"8"}});
  // A window that has passed ends the shared read at the next statement.
  constexpr auto kWindow = std::chrono::milliseconds(2);
  store_->SetSnapshotWindow(kWindow);
  EXPECT_EQ(store_->Select(count).rows, std::vector<Row>{Row{"8"}});
  ASSERT_EQ(exec("INSERT INTO INODESTS (NODE) VALUES ('newest')"), SQLITE_OK);
  std::this_thread::sleep_for(2 * kWindow);
  EXPECT_EQ(store_->Select(count).rows, std::vector<Row>{Row{"9"}});
  // Without a window, every statement reads alone.
  store_->SetSnapshotWindow(std::chrono::milliseconds(0));
  ASSERT_EQ(exec("INSERT INTO INODESTS (NODE) VALUES ('last')"), SQLITE_OK);
  EXPECT_EQ(store_->Select(count).rows, std::vector<Row>{Row{"10"}});
  sqlite3_close(writer);
}

TEST(StoreOpenTest, RefusesWhatIsNoHub) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(
      WriteFile(dir.File("text.hub"),
                "this is no database, just some text that is long enough to have a header\n"));
  ASSERT_TRUE(WriteFile(dir.File("empty.hub"), ""));
  {
    sqlite3* db = nullptr;
    sqlite3_open(dir.File("other.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE FOO (A); CREATE TABLE INODESTS (NODE)", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
  }
  const struct {
    std::string path;
    const char* message;  // expected within the message
  } cases[] = {
      {dir.File("missing.hub"), "No such file or directory"},
      {dir.path(), "not a regular file"},
      {dir.File("text.hub"), "file is not a database"},
      {dir.File("empty.hub"), "is not a hub: it has no table INODESTS"},
      {dir.File("other.db"), "is not a hub: it has no table QXRDPLY"},
  };
  for (const auto& c : cases) {
    const StatusOr<std::unique_ptr<SqliteStore>> store = SqliteStore::Open(c.path);
    ASSERT_FALSE(store.ok()) << c.path;
    EXPECT_EQ(store.status().code(), Status::Code::kUnavailable) << c.path;
    EXPECT_NE(store.status().message().find("hub file " + c.path), std::string::npos)
        << store.status().message();
    EXPECT_NE(store.status().message().find(c.message), std::string::npos)
        << store.status().message();
  }
  // Opening read-only never creates a file or changes the empty one.
  EXPECT_EQ(access(dir.File("missing.hub").c_str(), F_OK), -1);
  EXPECT_EQ(ReadFile(dir.File("empty.hub")), "");
}

TEST(StoreOpenTest, PathsWithUriCharactersAndRelativePaths) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string name = "a hub?mode=rwc#x%41 &.hub";
  ASSERT_TRUE(WriteHubFromSql(dir.File(name), {}).ok());
  StatusOr<std::unique_ptr<SqliteStore>> store = SqliteStore::Open(dir.File(name));
  ASSERT_TRUE(store.ok()) << store.status().message();
  EXPECT_EQ(
      DecodeRows(EncodeResult((*store)->Select("SELECT count(*) FROM QXR.QXRDPLY")), 1).value(),
      std::vector<Row>{Row{"0"}});
  // The URI's mode stays read-only whatever the name says.
  EXPECT_EQ(DecodeRows(EncodeResult((*store)->Select("SELECT 1")), 1).value(),
            std::vector<Row>{Row{"1"}});

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  StatusOr<std::unique_ptr<SqliteStore>> relative = SqliteStore::Open(name);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(relative.ok()) << relative.status().message();
  EXPECT_EQ((*relative)->path(), name);
}

}  // namespace
}  // namespace Hub
}  // namespace QXR
