// Copyright the qxr authors.
// The statement guard on its own: the function allowlist, the authorizer's
// decisions, the hardening of a connection, and what a hub's schema may hold.
#include "hub/sqlite/guard.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "hub/sqlite/sqlite_handles.h"
#include "hub/sqlite/sqlite_heap.h"

namespace QXR {
namespace Hub {
namespace {

// The allowlist is tested from both sides: each name in the first array must pass and each one in
// the second must fail, with no connection open. A function newly admitted belongs in the first
// array and has to leave the second if it stands there.
TEST(GuardTest, FunctionsAreAdmittedByName) {
  const char* admitted[] = {
      "abs",
      "avg",
      "char",
      "coalesce",
      "count",
      "group_concat",
      "hex",
      "ifnull",
      "iif",
      "length",
      "like",
      "likelihood",
      "likely",
      "lower",
      "max",
      "min",
      "nullif",
      "quote",
      "round",
      "substr",
      "substring",
      "sum",
      "total",
      "typeof",
      "unlikely",
      "upper",
      // Names compare without regard to case, as SQL's do.
      "LIKE",
      "Count",
      "UPPER",
  };
  for (const char* name : admitted) EXPECT_TRUE(Guard::FunctionAdmitted(name)) << name;
  const char* refused[] = {
      // Reach outside the statement.
      "fts3_tokenizer",
      "load_extension",
      "readfile",
      "writefile",
      "edit",
      "sqlite_version",
      "sqlite_source_id",
      "sqlite_compileoption_get",
      "sqlite_compileoption_used",
      "sqlite_offset",
      "changes",
      "last_insert_rowid",
      "total_changes",
      "random",
      // One call outlasts any budget, or makes a large value out of nothing.
      "printf",
      "format",
      "instr",
      "replace",
      "trim",
      "ltrim",
      "rtrim",
      "zeroblob",
      "randomblob",
      // Not the hub's dialect, or not needed by its statements.
      "glob",
      "match",
      "regexp",
      "json",
      "json_extract",
      "json_each",
      "date",
      "strftime",
      "unicode",
      "soundex",
      "sqrt",
      "fts5",
      "snippet",
      "highlight",
      "rtreecheck",
      // Near misses.
      "",
      "like ",
      " like",
      "lik",
      "likee",
      "count(*)",
      "like\xc3\xa9",
  };
  // The brackets in the failure message make the blanks in names such as "like " visible. The near
  // misses at the end of the array hold the comparison to the whole name: the prefix "lik", the
  // longer "likee" and "like" with a blank on either side must not pass for "like".
  for (const char* name : refused)
    EXPECT_FALSE(Guard::FunctionAdmitted(name)) << "[" << name << "]";
}

// Each row plays one callback that SQLite would make while preparing a statement. Refusal gets
// nothing but these arguments, so its decisions can be tested without a database.
TEST(GuardTest, TheAuthorizerAdmitsReadingAndNothingElse) {
  struct Case {
    int action;
    const char* arg3;
    const char* arg4;
    const char* database;
    // This is the start of the expected text, so a row may leave out the wording that follows it.
    const char* refusal;  // null: admitted
  } cases[] = {
      {SQLITE_SELECT, nullptr, nullptr, nullptr, nullptr},
      {SQLITE_RECURSIVE, nullptr, nullptr, nullptr, nullptr},
      {SQLITE_READ, "INODESTS", "NODE", "Z3SRV", nullptr},
      {SQLITE_READ, "qxrdply", "CONTEXT", "QXR", nullptr},
      {SQLITE_READ, "sqlite_master", "name", "Z3SRV", nullptr},
      {SQLITE_READ, "c", "", nullptr, nullptr},  // the statement's own table
      {SQLITE_READ, "pragma_table_info", "name", "main", "it reads the table pragma_table_info"},
      {SQLITE_READ, "json_each", "value", "main", "it reads the table json_each"},
      {SQLITE_FUNCTION, nullptr, "like", nullptr, nullptr},
      {SQLITE_FUNCTION, nullptr, "fts3_tokenizer", nullptr,
       "it calls the function fts3_tokenizer, which hub statements may not call"},
      {SQLITE_FUNCTION, nullptr, nullptr, nullptr, "it calls the function "},
      {SQLITE_PRAGMA, "query_only", "0", nullptr, "it runs a PRAGMA"},
      {SQLITE_ATTACH, "file:x", nullptr, nullptr, "it attaches a database"},
      {SQLITE_DETACH, "QXR", nullptr, nullptr, "it detaches a database"},
      {SQLITE_TRANSACTION, "BEGIN", nullptr, nullptr, "it controls a transaction"},
      {SQLITE_SAVEPOINT, "BEGIN", "s", nullptr, "it controls a transaction"},
      {SQLITE_INSERT, "INODESTS", nullptr, "Z3SRV", "it would change the hub"},
      {SQLITE_UPDATE, "sqlite_master", "sql", "main", "it would change the hub"},
      {SQLITE_DELETE, "QXRDPLY", nullptr, "QXR", "it would change the hub"},
      {SQLITE_CREATE_TEMP_VIEW, "v", nullptr, "temp", "it would change the hub"},
      {SQLITE_CREATE_VTABLE, "t", "fts4", "main", "it would change the hub"},
      {SQLITE_ANALYZE, nullptr, nullptr, nullptr, "it would change the hub"},
      {SQLITE_REINDEX, nullptr, nullptr, nullptr, "it would change the hub"},
      {9999, nullptr, nullptr, nullptr, "it would change the hub"},  // a future action
  };
  for (const Case& c : cases) {
    const std::optional<std::string> refusal = Guard::Refusal(c.action, c.arg3, c.arg4, c.database);
    // Null arguments are shown as a dash, because adding a null char pointer to a std::string is
    // undefined.
    const std::string label = "action " + std::to_string(c.action) + " " + (c.arg3 ? c.arg3 : "-") +
                              " " + (c.arg4 ? c.arg4 : "-");
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refusal.has_value()) << label << ": " << refusal.value_or("");
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences the optional. A missing
      // refusal therefore ends the test, and the rows after it do not run.
      ASSERT_TRUE(refusal.has_value()) << label;
      // rfind with position 0 can match only at the very start, so a result of 0 means "begins
      // with" and a mismatch gives npos.
      EXPECT_EQ(refusal->rfind(c.refusal, 0), 0u) << label << ": " << *refusal;
    }
  }
}

// Each object opens an in-memory database of its own, so what one test or table row creates is not
// visible to the next.
struct Db {
  Db() { sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr); }
  ~Db() { sqlite3_close_v2(raw); }
  // Runs the statements of `sql` in order up to the first that fails and returns SQLite's message,
  // or an empty string when there is none. Result rows are dropped, as no callback is passed.
  std::string Error(const std::string& sql) {
    char* err = nullptr;
    sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err);
    std::string text = err != nullptr ? err : "";
    // The message comes from SQLite's allocator and has to go back to it, after `text` has taken
    // its copy. A null pointer is allowed here.
    sqlite3_free(err);
    return text;
  }
  sqlite3* raw = nullptr;
};

TEST(GuardTest, HardeningSetsTheBoundsAndSwitchesOffWhatHarmed) {
  Db db;
  // The bound passed in, 1048576 bytes, must come back below as SQLITE_LIMIT_LENGTH.
  ASSERT_TRUE(Guard::Harden(db.raw, 1u << 20).ok());
  const struct {
    int id;
    int value;
  } limits[] = {
      {SQLITE_LIMIT_LENGTH, 1 << 20},
      {SQLITE_LIMIT_SQL_LENGTH, Guard::kMaxStatementBytes},
      {SQLITE_LIMIT_EXPR_DEPTH, Guard::kMaxExpressionDepth},
      {SQLITE_LIMIT_COMPOUND_SELECT, Guard::kMaxCompoundSelects},
      {SQLITE_LIMIT_COLUMN, Guard::kMaxColumns},
      {SQLITE_LIMIT_FUNCTION_ARG, Guard::kMaxFunctionArguments},
      {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, Guard::kMaxLikePatternBytes},
      {SQLITE_LIMIT_VDBE_OP, Guard::kMaxProgramOps},
      {SQLITE_LIMIT_ATTACHED, 2},
      {SQLITE_LIMIT_VARIABLE_NUMBER, Guard::kMaxVariables},
      {SQLITE_LIMIT_TRIGGER_DEPTH, 1},
      {SQLITE_LIMIT_WORKER_THREADS, 0},
  };
  // A new value of -1 reads a limit without changing it. SQLite silently lowers a limit that
  // exceeds its compiled maximum, so reading back shows the bound really in force.
  for (const auto& l : limits) EXPECT_EQ(sqlite3_limit(db.raw, l.id, -1), l.value) << l.id;
  // Written as a number because the checks around it use the constant and would follow any change
  // to it.
  EXPECT_EQ(Guard::kMaxVariables, 8192);
  // A parameter number past the bound is refused when the statement is
  // prepared, one at it is taken.
  EXPECT_EQ(db.Error("SELECT ?" + std::to_string(Guard::kMaxVariables + 1)),
            "variable number must be between ?1 and ?" + std::to_string(Guard::kMaxVariables));
  // With the bound at 8192, ?8193 above fails while ?8192 prepares and runs, its unbound parameter
  // reading as NULL.
  EXPECT_EQ(db.Error("SELECT ?" + std::to_string(Guard::kMaxVariables)), "");
  for (int option : {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION,
                     SQLITE_DBCONFIG_ENABLE_TRIGGER, SQLITE_DBCONFIG_ENABLE_VIEW,
                     SQLITE_DBCONFIG_TRUSTED_SCHEMA}) {
    // Starting at -1 keeps a call that stores nothing from looking like an option that is off.
    int now = -1;
    sqlite3_db_config(db.raw, option, -1, &now);
    EXPECT_EQ(now, 0) << "option " << option;
  }
  // Defensive mode is on: what only it stops, a schema made writable by
  // PRAGMA and written, is refused (the hub's authorizer, which refuses
  // every PRAGMA, is not installed here).
  int defensive = -1;
  sqlite3_db_config(db.raw, SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
  EXPECT_EQ(defensive, 1);
  // Gives the UPDATE below a schema row that it would otherwise be able to rewrite.
  EXPECT_EQ(db.Error("CREATE TEMP TABLE d(a)"), "");
  EXPECT_EQ(db.Error("PRAGMA writable_schema = ON"), "");
  EXPECT_EQ(db.Error("UPDATE temp.sqlite_master SET sql = 'CREATE TABLE d(b)' WHERE name = 'd'"),
            "table sqlite_temp_master may not be modified");
  // The heap limit belongs to the process, not to this connection. A negative argument only reads
  // it, and 0 would mean that no limit is set.
  EXPECT_GT(sqlite3_hard_heap_limit64(-1), 0);
  EXPECT_LE(sqlite3_hard_heap_limit64(-1), SqliteHeapBound());
  // No virtual-table module is left, so none can be named.
  EXPECT_EQ(db.Error("SELECT * FROM json_each('[1]')"), "no such table: json_each");
  EXPECT_EQ(db.Error("SELECT count(*) FROM dbstat"), "no such table: dbstat");
  // CREATE VIRTUAL TABLE looks up a module by name, whereas the two queries above look up a table,
  // hence the different message.
  EXPECT_EQ(db.Error("CREATE VIRTUAL TABLE t USING fts4(a)"), "no such module: fts4");
  // Temporary storage stays in memory.
  sqlite3_stmt* raw = nullptr;
  // Prepared by hand because Db::Error discards rows and the value is needed here.
  ASSERT_EQ(sqlite3_prepare_v2(db.raw, "PRAGMA temp_store", -1, &raw, nullptr), SQLITE_OK);
  // Declared after `db`, so it is destroyed before the connection is closed.
  StmtHandle stmt(raw);
  ASSERT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt.get(), 0), 2);
}

// Hub schemas made on a plain connection and checked as the store does.
TEST(GuardTest, AHubSchemaHoldsOnlyTheHubsTablesAndIndexes) {
  const std::string hub =
      "CREATE TABLE INODESTS (NODE, THRUNODE, PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED);"
      "CREATE TABLE QXRDPLY (TARGETMSN, NODEID, PRODUCT, COMMAND, RETVAL, RETMSGID, RETMSGPARM,"
      " CONTEXT, GTRANSID);"
      "CREATE INDEX INODESTS_NODE ON INODESTS (NODE);";
  // `extra` runs after the hub's own tables are made. ANALYZE leaves a statistics table, and
  // creating then dropping S leaves sqlite_sequence; both must be accepted. The fts4 and rtree
  // rows also create ordinary backing tables, yet the refusal must name the virtual table itself.
  const struct {
    std::string extra;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"", nullptr},
      {"CREATE INDEX I2 ON INODESTS (PRODUCT, HOSTADDR, NODE); ANALYZE;", nullptr},
      {"CREATE TABLE S (A INTEGER PRIMARY KEY AUTOINCREMENT); DROP TABLE S;", nullptr},
      {"CREATE VIEW V AS SELECT * FROM INODESTS;", "it holds the view V, which a hub may not hold"},
      {"CREATE TRIGGER T AFTER INSERT ON INODESTS BEGIN SELECT 1; END;", "it holds the trigger T"},
      {"CREATE VIRTUAL TABLE DOCS USING fts4(body);", "it holds the virtual table DOCS"},
      {"CREATE VIRTUAL TABLE BOX USING rtree(id, x0, x1);", "it holds the virtual table BOX"},
      {"CREATE TABLE FOO (A);", "it holds the table FOO"},
      {"CREATE TABLE G (A, B AS (A * 2)); ", "it holds the table G"},
      {"CREATE INDEX J ON FOO2 (A); ", "it holds the table FOO2"},
  };
  for (const auto& c : cases) {
    // The connection is left unhardened on purpose: Harden removes the virtual-table modules, and
    // the rows that use fts4 and rtree could not be set up.
    Db db;
    std::string sql = hub;
    // Index J needs its table first. The expected refusal then names FOO2, the foreign table, and
    // not the index on it.
    if (c.extra.find("FOO2") != std::string::npos) sql += "CREATE TABLE FOO2 (A);";
    sql += c.extra;
    // Setup must succeed before the check means anything; an SQLite built without FTS4 or R-tree
    // stops here.
    ASSERT_EQ(db.Error(sql.c_str()), "") << c.extra;
    const Status s = Guard::CheckHubSchema(db.raw, "main");
    if (c.refusal == nullptr) {
      EXPECT_TRUE(s.ok()) << c.extra << ": " << s.message();
    } else {
      EXPECT_EQ(s.message().rfind(c.refusal, 0), 0u) << c.extra << ": " << s.message();
    }
  }
  // The hub's own tables may not compute columns, nor be virtual.
  const struct {
    // A whole schema instead of an addition, because these rows define INODESTS or QXRDPLY
    // themselves and would clash with the tables in `hub`.
    const char* sql;
    const char* refusal;
  } tables[] = {
      {"CREATE TABLE INODESTS (NODE, X AS (NODE || NODE));"
       "CREATE TABLE QXRDPLY (TARGETMSN);",
       "it holds the generated column X of table INODESTS"},
      {"CREATE VIRTUAL TABLE INODESTS USING fts4(NODE); CREATE TABLE QXRDPLY (TARGETMSN);",
       "it holds the virtual table INODESTS"},
      {"CREATE TABLE INODESTS (NODE); CREATE VIEW QXRDPLY AS SELECT NODE FROM INODESTS;",
       "it holds the view QXRDPLY"},
  };
  for (const auto& t : tables) {
    Db db;
    ASSERT_EQ(db.Error(t.sql), "") << t.sql;
    const Status s = Guard::CheckHubSchema(db.raw, "main");
    // In these rows the name is one the hub expects, so it is the kind of object, or a computed
    // column, that must cause the refusal.
    EXPECT_EQ(s.message().rfind(t.refusal, 0), 0u) << t.sql << ": " << s.message();
  }
}

}  // namespace
}  // namespace Hub
}  // namespace QXR
