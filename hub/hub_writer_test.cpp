// Copyright the qxr authors.
// Making hub files: from SQL texts (errors with their line, atomic
// replacement, no leftovers) and generated ones (shape and determinism).
#include "hub/hub_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/soap.h"
#include "hub/store.h"
#include "hub/test_dir.h"

namespace QXR {
namespace Hub {
namespace {

// Rows go through EncodeResult and DecodeRows, so expectations hold for what survives the wire
// form, not just for the raw result. `columns` must equal the number of columns the SELECT names.
std::vector<Row> Query(const std::string& hub, const std::string& sql, int columns) {
  StatusOr<std::unique_ptr<SqliteStore>> store = SqliteStore::Open(hub);
  EXPECT_TRUE(store.ok()) << store.status().message();
  // The ASSERT macros need a void function, so a failed open is recorded by EXPECT and then
  // returns no rows; going on would dereference a store that is not there.
  if (!store.ok()) return {};
  StatusOr<std::vector<Row>> rows = DecodeRows(EncodeResult((*store)->Select(sql)), columns);
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.status().message();
  return rows.ok() ? *rows : std::vector<Row>();
}

// Both texts must land in one hub, and the comment behind the last statement of two.sql must not
// count as a broken statement.
TEST(HubFromSqlTest, RunsTheTextsOverTheSchema) {
  TestDir dir;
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
            std::vector<Row>{Row{"4"}});
  // The exact listing also catches a temporary file or journal left beside the hub.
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
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string hub = dir.File("kept.hub");
  ASSERT_TRUE(
      WriteHubFromSql(hub, {{"keep.sql", "INSERT INTO INODESTS (NODE) VALUES ('kept');"}}).ok());
  // The bytes are kept, not just the rows, so even a rewrite with equal content but another layout
  // would show.
  const std::string before = ReadFile(hub);
  for (const auto& c : cases) {
    const Status s = WriteHubFromSql(hub, {c.text});
    EXPECT_FALSE(s.ok()) << c.text.name;
    EXPECT_EQ(s.message(), c.message) << c.text.name;
    EXPECT_EQ(ReadFile(hub), before) << c.text.name << " changed the existing hub";
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"kept.hub"})
        << c.text.name << " left a file behind";
    // The same text against a target that does not exist yet: a failure must not leave a partial
    // or empty hub there.
    const Status fresh = WriteHubFromSql(dir.File("new.hub"), {c.text});
    EXPECT_FALSE(fresh.ok());
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"kept.hub"}) << c.text.name << " created a hub";
  }
  // A good text replaces the hub.
  ASSERT_TRUE(
      WriteHubFromSql(hub, {{"new.sql", "INSERT INTO INODESTS (NODE) VALUES ('new');"}}).ok());
  // The row 'kept' is gone, so the earlier hub was replaced and not added to.
  EXPECT_EQ(Query(hub, "SELECT NODE FROM Z3SRV.INODESTS", 1), std::vector<Row>{Row{"new"}});
}

// WAL mode is recorded in the database file itself, and reading such a file normally needs -wal
// and -shm files beside it.
TEST(HubFromSqlTest, ATextThatSwitchesToWalStillGivesAReadOnlyHub) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string hub = dir.File("wal.hub");
  ASSERT_TRUE(WriteHubFromSql(
                  hub, {{"wal.sql",
                         "PRAGMA journal_mode=WAL; INSERT INTO QXRDPLY (GTRANSID) VALUES ('1');"}})
                  .ok());
  // Listed before the query opens the hub, so this judges only what the writer left.
  EXPECT_EQ(dir.Files(), std::vector<std::string>{"wal.hub"});
  EXPECT_EQ(Query(hub, "SELECT GTRANSID FROM QXR.QXRDPLY", 1), std::vector<Row>{Row{"1"}});
}

TEST(HubFromSqlTest, UnwritableTargetIsAnError) {
  const Status s = WriteHubFromSql("/nonexistent-dir/x.hub", {});
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("/nonexistent-dir/x.hub"), std::string::npos) << s.message();
}

TEST(GeneratedHubTest, HasTheAdvertisedShape) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string hub = dir.File("gen.hub");
  // The layout is hosts, agents per host and seed. Rows expected below: 1 + 3 * (1 + 10) = 34.
  ASSERT_TRUE(WriteGeneratedHub(hub, {3, 10, 7}).ok());
  // One server, then per host one OS agent and ten application agents.
  EXPECT_EQ(Query(hub, "SELECT count(*) FROM Z3SRV.INODESTS", 1), std::vector<Row>{Row{"34"}});
  // 3 hosts * 10 application agents * 2 = 60; the factor 2 fits the two NODEID values looked up
  // further down.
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
  // The closing tag in the pattern ends the name, so host2 would not match host20. A product that
  // comes round again on a host gets a number, hence DB and DB2. The query has no ORDER BY, so the
  // expected order is the one the store returns.
  EXPECT_EQ(Query(hub,
                  "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>host2</NM>*' AND "
                  "PRODUCT = 'DB'",
                  1),
            (std::vector<Row>{Row{"host2:DB"}, Row{"host2:DB2"}}));
  // Application agents report through their host's agent, while the host agents counted at the end
  // report through genhub.
  EXPECT_EQ(Query(hub, "SELECT THRUNODE FROM Z3SRV.INODESTS WHERE NODE='host3:MQ2'", 1),
            std::vector<Row>{Row{"host3"}});
  // The same configuration must be found with an empty NODEID and with the host's name.
  for (const char* node_id : {"", "host1"}) {
    const std::vector<Row> rows =
        Query(hub,
              std::string("SELECT RETVAL, CONTEXT FROM QXR.QXRDPLY WHERE TARGETMSN = "
                          "'host1:WA' AND NODEID = '") +
                  node_id + "' AND PRODUCT = 'WA' AND COMMAND = 'GETCONFIG'",
              2);
    // Fatal, because the next line indexes the first row.
    ASSERT_EQ(rows.size(), 1u) << node_id;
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

// a.hub and b.hub share layout and seed, c.hub differs in the seed alone. The comparison is of
// whole files, so a clock value or unseeded randomness in the output would break it.
TEST(GeneratedHubTest, TheSameSeedGivesTheSameFile) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(WriteGeneratedHub(dir.File("a.hub"), {20, 3, 42}).ok());
  ASSERT_TRUE(WriteGeneratedHub(dir.File("b.hub"), {20, 3, 42}).ok());
  ASSERT_TRUE(WriteGeneratedHub(dir.File("c.hub"), {20, 3, 43}).ok());
  EXPECT_EQ(ReadFile(dir.File("a.hub")), ReadFile(dir.File("b.hub")));
  EXPECT_NE(ReadFile(dir.File("a.hub")), ReadFile(dir.File("c.hub")));
}

// Each layout puts one count a single step outside its range, with the other count valid, so
// either check failing shows on its own.
TEST(GeneratedHubTest, RefusesCountsOutOfRange) {
  TestDir dir;
  ASSERT_TRUE(dir.ok());
  const GeneratedHubLayout bad[] = {
      {-1, 1, 1}, {1, -1, 1}, {kMaxGeneratedHosts + 1, 0, 1}, {1, kMaxGeneratedAgents + 1, 1}};
  for (const GeneratedHubLayout& layout : bad) {
    const Status s = WriteGeneratedHub(dir.File("x.hub"), layout);
    EXPECT_EQ(s.code(), Status::Code::kInvalidArgument)
        << layout.hosts << " hosts, " << layout.agents << " agents";
  }
  // Refusal comes before anything is created in the folder.
  EXPECT_TRUE(dir.Files().empty());
  // Zero is within range for both counts and leaves just the server's row: 1 + 0 * (1 + 0) = 1.
  ASSERT_TRUE(WriteGeneratedHub(dir.File("zero.hub"), {0, 0, 1}).ok());
  EXPECT_EQ(Query(dir.File("zero.hub"), "SELECT count(*) FROM Z3SRV.INODESTS", 1),
            std::vector<Row>{Row{"1"}});
}

}  // namespace
}  // namespace Hub
}  // namespace QXR
