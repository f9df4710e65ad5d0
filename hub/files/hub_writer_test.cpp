// Copyright the qxr authors.
// Making hub files: from SQL texts (errors with their line, atomic
// replacement, no leftovers) and generated ones (shape and determinism).
#include "hub/files/hub_writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "hub/sqlite/sqlite_store.h"
#include "hub/wire/soap.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Hub {
namespace {

using QXR::Testing::ReadFile;
using QXR::Testing::TempDir;
using QXR::Testing::WriteFile;

// Each call opens the hub file anew, so it reads what the writer renamed into place. The result
// goes through EncodeResult and DecodeRows, so rows are compared as they come out of the wire
// format, with `columns` giving the number of values per row. A failure is recorded without ending
// the test and yields no rows.
std::vector<Row> Query(const std::string& hub, const std::string& sql, int columns) {
  StatusOr<std::unique_ptr<SqliteStore>> store = SqliteStore::Open(hub);
  EXPECT_TRUE(store.ok()) << store.status().message();
  if (!store.ok()) return {};
  StatusOr<std::vector<Row>> rows = DecodeRows(EncodeResult((*store)->Select(sql)), columns);
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.status().message();
  return rows.ok() ? *rows : std::vector<Row>();
}

TEST(HubFromSqlTest, RunsTheTextsOverTheSchema) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string hub = dir.File("a.hub");
  Status s =
      WriteHubFromSql(hub, {{"one.sql", "INSERT INTO INODESTS (NODE) VALUES ('a');"},
                            {"two.sql", "INSERT INTO INODESTS (NODE) VALUES ('b'); -- done\n"}});
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Query(hub, "SELECT NODE FROM Z3SRV.INODESTS ORDER BY NODE", 1),
            (std::vector<Row>{Row{"a"}, Row{"b"}}));
  // The schema's indexes are there too.
  EXPECT_EQ(Query(hub, "SELECT count(*) FROM Z3SRV.sqlite_master WHERE type = 'index'", 1),
            std::vector<Row>{Row{"6"}});
  // A full listing of the folder, so a leftover temporary or journal file would show up as an
  // extra name.
  EXPECT_EQ(dir.Files(), std::vector<std::string>{"a.hub"});
}

TEST(HubFromSqlTest, ErrorsNameTheTextAndLineAndLeaveTheTargetAlone) {
  const struct {
    SqlText text;
    const char* message;
  } cases[] = {
      {{"bad.sql", "INSERT INTO INODESTS (NODE) VALUES ('a');\n\nINSRT INTO x;\n"},
       "bad.sql:3: near \"INSRT\": syntax error"},
      {{"cols.sql", "-- header\nINSERT INTO INODESTS (NODE, NOPE)\n  VALUES ('a', 'b');"},
       "cols.sql:2: table INODESTS has no column named NOPE"},
      {{"dup.sql", "\n\n  CREATE TABLE INODESTS (A);"}, "dup.sql:3: table INODESTS already exists"},
      {{"drop.sql", "DROP TABLE QXRDPLY;"}, "the SQL texts leave no table QXRDPLY"},
      {{"nul.sql", std::string("SELECT 1;\nSELECT '\0';", 20)}, "nul.sql:2: holds a NUL byte"},
      {{"fail.sql", "SELECT 1;\nSELECT abs(-9223372036854775807 - 1);"},
       "fail.sql:2: integer overflow"},
  };
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string hub = dir.File("kept.hub");
  ASSERT_TRUE(
      WriteHubFromSql(hub, {{"keep.sql", "INSERT INTO INODESTS (NODE) VALUES ('kept');"}}).ok());
  // Taken once before the loop, so every case is held against the same bytes.
  const std::string before = ReadFile(hub);
  for (const auto& c : cases) {
    const Status s = WriteHubFromSql(hub, {c.text});
    EXPECT_FALSE(s.ok()) << c.text.name;
    EXPECT_EQ(s.message(), c.message) << c.text.name;
    EXPECT_EQ(ReadFile(hub), before) << c.text.name << " changed the existing hub";
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"kept.hub"})
        << c.text.name << " left a file behind";
    // The same text against a target that does not exist yet: the failure must not create it
    // either.
    const Status fresh = WriteHubFromSql(dir.File("new.hub"), {c.text});
    EXPECT_FALSE(fresh.ok());
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"kept.hub"}) << c.text.name << " created a hub";
  }
  // A good text replaces the hub.
  ASSERT_TRUE(
      WriteHubFromSql(hub, {{"new.sql", "INSERT INTO INODESTS (NODE) VALUES ('new');"}}).ok());
  EXPECT_EQ(Query(hub, "SELECT NODE FROM Z3SRV.INODESTS", 1), std::vector<Row>{Row{"new"}});
}

TEST(HubFromSqlTest, ATextThatSwitchesToWalStillGivesAReadOnlyHub) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string hub = dir.File("wal.hub");
  ASSERT_TRUE(WriteHubFromSql(
                  hub, {{"wal.sql",
                         "PRAGMA journal_mode=WAL; INSERT INTO QXRDPLY (GTRANSID) VALUES ('1');"}})
                  .ok());
  // WAL mode keeps -wal and -shm files beside the database. The listing comes before the query, so
  // it shows what the writer left and not what a later reader might have made.
  EXPECT_EQ(dir.Files(), std::vector<std::string>{"wal.hub"});
  EXPECT_EQ(Query(hub, "SELECT GTRANSID FROM QXR.QXRDPLY", 1), std::vector<Row>{Row{"1"}});
}

TEST(HubFromSqlTest, UnwritableTargetIsAnError) {
  // With no texts to run, the error can come only from the target itself, and it must contain the
  // path the caller gave.
  const Status s = WriteHubFromSql("/nonexistent-dir/x.hub", {});
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("/nonexistent-dir/x.hub"), std::string::npos) << s.message();
}

TEST(GeneratedHubTest, HasTheAdvertisedShape) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string hub = dir.File("gen.hub");
  // Three hosts with ten agents each. There are eight codes, so the ninth and tenth agents reuse
  // the first two and become DB2 and MQ2. The nodes add up to 1 + 3 * (1 + 10) = 34.
  ASSERT_TRUE(WriteGeneratedHub(hub, {3, 10, 7}).ok());
  // One server, then per host one OS agent and ten application agents.
  EXPECT_EQ(Query(hub, "SELECT count(*) FROM Z3SRV.INODESTS", 1), std::vector<Row>{Row{"34"}});
  // 3 hosts * 10 application agents * 2 rows = 60; the operating-system agents and the server add
  // none.
  EXPECT_EQ(
      Query(hub, "SELECT count(*) FROM QXR.QXRDPLY WHERE COMMAND = 'GETCONFIG' AND RETVAL = '0'",
            1),
      std::vector<Row>{Row{"60"}});
  EXPECT_EQ(Query(hub, "SELECT NODE FROM Z3SRV.INODESTS WHERE PRODUCT = 'EM'", 1),
            std::vector<Row>{Row{"genhub"}});
  // The queries of the -t/-n path find the host's agents.
  EXPECT_EQ(Query(hub,
                  "SELECT HOSTADDR FROM Z3SRV.INODESTS WHERE NODE='host2' AND (PRODUCT = 'NT' OR "
                  "PRODUCT = 'UX' OR "
                  "PRODUCT = 'LZ')",
                  1),
            std::vector<Row>{Row{"ip.pipe:#10.0.0.2[1918]<NM>host2</NM>"}});
  EXPECT_EQ(Query(hub,
                  "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>host2</NM>*' AND "
                  "PRODUCT = 'DB'",
                  1),
            (std::vector<Row>{Row{"host2:DB"}, Row{"host2:DB2"}}));
  EXPECT_EQ(Query(hub, "SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='host3:MQ2'", 1),
            std::vector<Row>{Row{"host3"}});
  // The configuration is stored once under an empty NODEID and once under the host, and a look-up
  // by either must find exactly one row.
  for (const char* node_id : {"", "host1"}) {
    const std::vector<Row> rows =
        Query(hub,
              std::string("SELECT RETVAL, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = "
                          "'host1:WA' AND NODEID = '") +
                  node_id + "' AND PRODUCT = 'WA' AND COMMAND = 'GETCONFIG'",
              2);
    // Fatal on purpose, since the next line indexes the first row.
    ASSERT_EQ(rows.size(), 1u) << node_id;
    // rfind from position 0 matches only at the start, so this is a prefix test; the port that
    // follows depends on the seed.
    EXPECT_EQ(rows[0][1]->rfind("[instance main]\n[basic]\nPORT = ", 0), 0u) << *rows[0][1];
  }
  // Every operating-system agent is one of the three kinds.
  EXPECT_EQ(
      Query(
          hub,
          "SELECT count(*) FROM Z3SRV.INODESTS WHERE THRUNODE = 'genhub' AND NODE <> 'genhub' AND "
          "PRODUCT IN ('UX', 'NT', 'LZ')",
          1),
      std::vector<Row>{Row{"3"}});
}

// Comparing whole files also catches differences that no query would show, such as row order or
// page layout. The third hub differs from the others only in its seed.
TEST(GeneratedHubTest, TheSameSeedGivesTheSameFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(WriteGeneratedHub(dir.File("a.hub"), {20, 3, 42}).ok());
  ASSERT_TRUE(WriteGeneratedHub(dir.File("b.hub"), {20, 3, 42}).ok());
  ASSERT_TRUE(WriteGeneratedHub(dir.File("c.hub"), {20, 3, 43}).ok());
  EXPECT_EQ(ReadFile(dir.File("a.hub")), ReadFile(dir.File("b.hub")));
  EXPECT_NE(ReadFile(dir.File("a.hub")), ReadFile(dir.File("c.hub")));
}

TEST(GeneratedHubTest, RefusesCountsOutOfRange) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Each layout puts one count just outside its range and keeps the other valid, so both ends of
  // both ranges are tested separately.
  const GeneratedHubLayout bad[] = {
      {-1, 1, 1}, {1, -1, 1}, {kMaxGeneratedHosts + 1, 0, 1}, {1, kMaxGeneratedAgents + 1, 1}};
  for (const GeneratedHubLayout& layout : bad) {
    const Status s = WriteGeneratedHub(dir.File("x.hub"), layout);
    EXPECT_EQ(s.code(), Status::Code::kInvalidArgument)
        << layout.hosts << " hosts, " << layout.agents << " agents";
  }
  // A refused layout must not leave even an empty file. Zero is within the range and still gives a
  // hub, holding just the server row.
  EXPECT_TRUE(dir.Files().empty());
  ASSERT_TRUE(WriteGeneratedHub(dir.File("zero.hub"), {0, 0, 1}).ok());
  EXPECT_EQ(Query(dir.File("zero.hub"), "SELECT count(*) FROM Z3SRV.INODESTS", 1),
            std::vector<Row>{Row{"1"}});
}

// The index names of a hub file, in name order, and the plan SQLite picks
// for a statement on it, read with a connection of the test's own.
struct Inspected {
  std::vector<std::string> indexes;
  std::string plan;
};
// `sql` must name tables without the Z3SRV or QXR prefix, because this plain connection has no
// schemas of those names. The default statement serves callers that want only the index names.
Inspected Inspect(const std::string& hub, const std::string& sql = "SELECT 1") {
  Inspected found;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(hub.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it has to be closed too;
    // closing a null handle does nothing.
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << hub;
    return found;
  }
  // If preparing fails, `stmt` stays null: the loop is skipped and finalizing null does nothing,
  // so the test fails without a crash.
  const auto each = [&](const std::string& statement, auto on_row) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << statement << ": " << sqlite3_errmsg(db);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) on_row(stmt);
    sqlite3_finalize(stmt);
  };
  each("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name", [&](sqlite3_stmt* st) {
    // Copied into a string at once, because SQLite's text pointer is valid only until the next
    // step or finalize.
    found.indexes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  });
  each("EXPLAIN QUERY PLAN " + sql, [&](sqlite3_stmt* st) {
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail text; the columns before it are
    // numbers.
    found.plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    found.plan += "\n";
  });
  sqlite3_close(db);
  return found;
}

// Kept in name order, because Inspect sorts by name and the vectors are compared element by
// element.
const std::vector<std::string> kSchemaIndexes = {"INODESTS_HOSTNAME", "INODESTS_NODE",
                                                 "INODESTS_PRODUCT",  "INODESTS_PRODUCT_HOSTADDR",
                                                 "INODESTS_THRUNODE", "QXRDPLY_TARGETMSN"};

// The agent-by-host look-up reads the covering index alone.
TEST(HubSchemaTest, TheAgentByHostLookUpReadsOnlyTheCoveringIndex) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string hub = dir.File("gen.hub");
  ASSERT_TRUE(WriteGeneratedHub(hub, {20, 9, 1}).ok());
  const Inspected got = Inspect(
      hub, "SELECT NODE FROM INODESTS WHERE HOSTADDR LIKE '*<NM>host2</NM>*' AND PRODUCT = 'DB'");
  EXPECT_EQ(got.indexes, kSchemaIndexes);
  // Only PRODUCT narrows the search; the HOSTADDR pattern is then checked on the index entries.
  // "COVERING" in the plan means that the table itself is not read.
  EXPECT_NE(got.plan.find("USING COVERING INDEX INODESTS_PRODUCT_HOSTADDR (PRODUCT=?)"),
            std::string::npos)
      << got.plan;
}

TEST(UpgradeHubTest, AddsTheMissingIndexesAndKeepsEverythingElse) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string hub = dir.File("old.hub");
  // A hub as made before the covering index and the host-name index were
  // part of the schema.
  ASSERT_TRUE(WriteHubFromSql(hub, {{"old.sql",
                                     "DROP INDEX INODESTS_PRODUCT_HOSTADDR; DROP INDEX "
                                     "INODESTS_NODE; DROP INDEX INODESTS_HOSTNAME; INSERT INTO "
                                     "INODESTS (NODE, PRODUCT, HOSTADDR) VALUES ('h1:DB', 'DB', "
                                     "'x<NM>h1</NM>');"}})
                  .ok());
  // Set explicitly, so the later mode check does not depend on the umask or on the mode a new file
  // gets.
  ASSERT_EQ(::chmod(hub.c_str(), 0640), 0);
  const char* lookup =
      "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*' AND PRODUCT = 'DB'";
  EXPECT_EQ(Query(hub, lookup, 1), std::vector<Row>{Row{"h1:DB"}}) << "works without the index";

  std::vector<std::string> added;
  Status s = UpgradeHub(hub, &added);
  ASSERT_TRUE(s.ok()) << s.message();
  // This order is not the name order that Inspect returns, so the two lists cannot share one
  // expected value.
  EXPECT_EQ(added, (std::vector<std::string>{"INODESTS_NODE", "INODESTS_PRODUCT_HOSTADDR",
                                             "INODESTS_HOSTNAME"}));
  EXPECT_EQ(Inspect(hub).indexes, kSchemaIndexes);
  EXPECT_EQ(Query(hub, lookup, 1), std::vector<Row>{Row{"h1:DB"}});
  {
    // The look-up now reads the host-name index.
    StatusOr<std::unique_ptr<SqliteStore>> store = SqliteStore::Open(hub);
    ASSERT_TRUE(store.ok()) << store.status().message();
    EXPECT_EQ((*store)->Select(lookup).rows, std::vector<Row>{Row{"h1:DB"}});
    // One Select was made on this store, so a count of 1 means that it was answered from the
    // index.
    EXPECT_EQ((*store)->index_answers(), 1u);
  }
  EXPECT_EQ(dir.Files(), std::vector<std::string>{"old.hub"});
  struct stat st {};
  ASSERT_EQ(::stat(hub.c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Nothing missing: the file is left as it is.
  const ino_t inode = st.st_ino;
  s = UpgradeHub(hub, &added);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_TRUE(added.empty());
  ASSERT_EQ(::stat(hub.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
}

TEST(UpgradeHubTest, WhatCannotBeUpgradedIsLeftAlone) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string other = dir.File("other.hub");
  // The index cannot be made: the table lacks its columns.
  ASSERT_TRUE(WriteHubFromSql(
                  other, {{"other.sql", "DROP TABLE INODESTS; CREATE TABLE INODESTS (NODE TEXT);"}})
                  .ok());
  const std::string garbage = dir.File("garbage.hub");
  ASSERT_TRUE(WriteFile(garbage, "not a database at all, not even close to one..."));
  const std::string not_hub = dir.File("nothub.hub");
  ASSERT_TRUE(WriteHubFromSql(not_hub, {}).ok());
  {
    // The table is dropped through a direct connection, because WriteHubFromSql refuses texts that
    // leave no QXRDPLY.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(not_hub.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE QXRDPLY", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {other, "hub file " + other + ": cannot add an index: no such column: THRUNODE"},
      {garbage, "hub file " + garbage + ": file is not a database"},
      {not_hub, "hub file " + not_hub + " is not a hub: it has no table QXRDPLY"},
      {dir.File("missing.hub"),
       "hub file " + dir.File("missing.hub") + ": No such file or directory"},
      {dir.path(), "hub file " + dir.path() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    // The last case is the folder itself, which has no contents to compare.
    const bool file = c.path != dir.path();
    const std::string before = file ? ReadFile(c.path) : "";
    // Filled beforehand, to show that a failing call clears the list as well.
    std::vector<std::string> added = {"stale"};
    const Status s = UpgradeHub(c.path, &added);
    EXPECT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.message(), c.message);
    EXPECT_TRUE(added.empty()) << c.path;
    if (file) {
      EXPECT_EQ(ReadFile(c.path), before) << c.path;
    }
    // The three files are other.hub, garbage.hub and nothub.hub; missing.hub must not come into
    // being.
    EXPECT_EQ(dir.Files().size(), 3u) << c.path << " left a file behind";
  }
}

}  // namespace
}  // namespace Hub
}  // namespace QXR
