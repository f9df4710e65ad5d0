// Copyright the qxr authors.
// The host-name index: the key it holds for an address, the look-ups it
// serves, and hubs answering every look-up through it exactly as they do
// without it (the same rows in the same order), over awkward addresses and
// several layouts of indexes.
#include "hub/sql/host_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/awkward_hosts.h"
#include "hub/files/hub_writer.h"
#include "hub/sql/schema.h"
#include "hub/sql/statement_shape.h"
#include "hub/sqlite/sqlite_handles.h"
#include "hub/sqlite/sqlite_store.h"
#include "testing/temp_dir.h"

namespace QXR {
namespace Hub {
namespace {

using QXR::Testing::TempDir;

// The key of an address in SQLite, written the obvious way (host_index.h).
std::optional<std::string> ReferenceKey(std::string_view address) {
  std::string folded;
  for (char c : address) folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  const std::size_t open = folded.find("<nm>");
  if (open == std::string::npos) return std::nullopt;
  if (folded.find("<nm>", open + 1) != std::string::npos) return std::string("<nm>");
  const std::size_t close = folded.find("</nm>", open + 4);
  if (close == std::string::npos) return std::string();
  return folded.substr(open + 4, close - open - 4);
}

struct Db {
  Db() { sqlite3_open(":memory:", &raw); }
  ~Db() { sqlite3_close(raw); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  sqlite3* raw = nullptr;
};

// What SQLite computes for the index of `address` (NULL: nullopt), and
// whether it is a blob.
std::optional<std::string> SqliteKey(sqlite3* db, std::string_view address, bool* blob) {
  const std::string sql =
      std::string("SELECT ") + SqliteHostKey() + " FROM (SELECT ?1 AS HOSTADDR)";
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  StmtHandle stmt(raw);
  sqlite3_bind_text(stmt.get(), 1, address.data(), static_cast<int>(address.size()), SQLITE_STATIC);
  EXPECT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW);
  *blob = sqlite3_column_type(stmt.get(), 0) == SQLITE_BLOB;
  if (sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL) return std::nullopt;
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt.get(), 0));
  return std::string(bytes != nullptr ? bytes : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
}

TEST(HostIndexTest, SqliteComputesTheKeyOfEveryAddress) {
  const char* const addresses[] = {
      "ip.pipe:#10.0.4.11[1918]<NM>web01</NM>",
      "ip.pipe:#10.0.4.11[1918]<nm>WEB01</nm>",
      "<Nm>Web01</nM>tail",
      "<NM></NM>",             // the empty name
      "<NM>a</NM><NM>b</NM>",  // two tags: the mark
      "<NM>a</NM>x<nm>b",      // a second opening tag is enough
      "<NM><NM>a</NM></NM>",
      "no tag at all",
      "",
      "<NM>never closed",
      "</NM>x<NM>web01</NM>",  // a closing tag before the opening one
      "<NM>a</NM>b</NM>",      // the first closing tag closes the name
      "<NM>a<b</NM>",
      "<NM>h\xC3\xA9</NM>",  // bytes outside ASCII are kept as they are
      "<NM>H\xC3\x89</NM>",
      "\xC3<NM>a\x80</NM>\xFF",  // and bytes that are no UTF-8 counted as bytes
      "\xE2\x82<NM>x</NM>",
      "<NM>a</N M>",
      "<N M>a</NM>",
      "<NM>a</NM",
  };
  Db db;
  for (const char* address : addresses) {
    bool blob = false;
    const std::optional<std::string> got = SqliteKey(db.raw, address, &blob);
    EXPECT_EQ(got, ReferenceKey(address)) << "[" << address << "]";
    if (got) {
      EXPECT_TRUE(blob) << "[" << address << "]";
    }
  }
}

TEST(HostIndexTest, APatternNarrowsToTheNameItNames) {
  const struct {
    const char* pattern;
    std::optional<std::string> key;
  } cases[] = {
      {"*<NM>web01</NM>*", "web01"},
      {"%<nm>WEB01</nm>%", "web01"},
      {"*<Nm>Web01</nM>%", "web01"},
      {"*<NM></NM>*", ""},
      {"*<NM>a<b</NM>*", "a<b"},
      {"*<NM>a<NM>b</NM>*", "a<nm>b"},  // only addresses of several tags can match
      {"*<NM>o'neil</NM>*", "o'neil"},
      // What the index cannot narrow to one name.
      {"*<NM>web_1</NM>*", std::nullopt},
      {"*<NM>web%1</NM>*", std::nullopt},
      {"*<NM>web*1</NM>*", std::nullopt},
      {"*<NM>h\xC3\xA9</NM>*", std::nullopt},
      {"*<NM>a</NM>b</NM>*", std::nullopt},
      {"<NM>web01</NM>*", std::nullopt},
      {"*<NM>web01</NM>", std::nullopt},
      {"**<NM>web01</NM>*", std::nullopt},
      {"*x<NM>web01</NM>*", std::nullopt},
      {"*<NM>web01</NM>x*", std::nullopt},
      {"*<NM>web01*", std::nullopt},
      {"*web01*", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostKeyOfPattern(c.pattern), c.key) << c.pattern;
  }
}

TEST(HostIndexTest, ServesTheHostLookUpsOfTheCommand) {
  const struct {
    const char* sql;
    bool served;
  } cases[] = {
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*' AND PRODUCT = 'UX'",
       true},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*'", true},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*' AND (PRODUCT = 'NT' "
       "OR PRODUCT = 'UX' OR PRODUCT = 'LZ')",
       true},
      {"SELECT NODE, Z3ONLINE, VERSION FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*' "
       "AND PRODUCT = 'UX'",
       true},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h_1</NM>*' AND PRODUCT = 'UX'",
       false},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*' OR PRODUCT = 'UX'",
       false},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*' AND PRODUCT = 'UX' "
       "ORDER BY NODE",
       false},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*' AND NODE = 'UX'",
       false},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*' AND (PRODUCT = 'NT' "
       "OR PRODUCT = 'UX'",
       false},
      {"SELECT count(*) FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*'", false},
      {"SELECT * FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*'", false},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE X'2A' AND PRODUCT = 'UX'", false},
      {"SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*' ESCAPE '!'", false},
      {"SELECT NODE FROM QXR.INODESTS WHERE HOSTADDR LIKE '*<NM>h1</NM>*'", false},
      {"select NODE from Z3SRV.INODESTS where HOSTADDR like '*<NM>h1</NM>*'", false},
  };
  for (const auto& c : cases) {
    const std::optional<HostLookup> lookup = ReadHostLookup(ShapeOf(c.sql), 1024);
    EXPECT_EQ(lookup.has_value(), c.served) << c.sql;
    if (lookup) {
      EXPECT_EQ(lookup->key, "h1") << c.sql;
    }
  }
  // A pattern past the LIKE bound is left to the statement, which refuses it.
  const std::string long_name(2000, 'h');
  EXPECT_FALSE(ReadHostLookup(ShapeOf("SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE "
                                      "'*<NM>" +
                                      long_name + "</NM>*'"),
                              1024));
}

TEST(HostIndexTest, TheSchemaStatementsAreWhatSqliteKeeps) {
  Db db;
  ASSERT_EQ(sqlite3_exec(db.raw, HubSchemaSql(), nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<std::string> kept;
  sqlite3_stmt* raw = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db.raw, "SELECT sql FROM sqlite_master ORDER BY rowid", -1, &raw, nullptr),
      SQLITE_OK);
  StmtHandle stmt(raw);
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    kept.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
  }
  EXPECT_EQ(HubSchemaStatements(), kept);
  // The statement of a look-up repeats the schema's key, so SQLite reads
  // the index by it.
  HostLookup lookup;
  lookup.key = "h1";
  lookup.columns = "NODE";
  lookup.rest = " AND PRODUCT = ?2";
  lookup.literals = 2;
  // The schema was run in the main database.
  std::string main_sql = "EXPLAIN QUERY PLAN " + SqliteIndexedStatement(lookup, "rowid");
  main_sql.replace(main_sql.find("Z3SRV.INODESTS"), 14, "INODESTS");
  raw = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.raw, main_sql.c_str(), -1, &raw, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db.raw);
  StmtHandle plan(raw);
  ASSERT_EQ(sqlite3_step(plan.get()), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(plan.get(), 3)))
                .rfind("SEARCH INODESTS USING INDEX INODESTS_HOSTNAME (<expr>=? AND PRODUCT=?)", 0),
            0u);
}

void ExpectSameResult(const Result& indexed, const Result& scanned, const std::string& sql) {
  EXPECT_EQ(indexed.fault, scanned.fault) << sql;
  EXPECT_EQ(indexed.reason, scanned.reason) << sql;
  EXPECT_EQ(indexed.columns, scanned.columns) << sql;
  EXPECT_EQ(indexed.rows, scanned.rows) << sql;
}

std::unique_ptr<SqliteStore> OpenOrFail(const std::string& path) {
  StatusOr<std::unique_ptr<SqliteStore>> store = SqliteStore::Open(path);
  EXPECT_TRUE(store.ok()) << store.status().message();
  return store.ok() ? std::move(*store) : nullptr;
}

// The node-status table made again without row numbers, its rows kept and
// the host-name index made on it as the schema makes it.
const std::string kWithoutRowid = [] {
  std::string sql =
      "CREATE TABLE W (NODE TEXT, THRUNODE TEXT, PRODUCT TEXT, HOSTADDR TEXT, Z3ONLINE TEXT, "
      "VERSION TEXT, RESERVED TEXT, K INTEGER PRIMARY KEY) WITHOUT ROWID;"
      "INSERT INTO W SELECT *, rowid FROM INODESTS; DROP TABLE INODESTS;"
      "ALTER TABLE W RENAME TO INODESTS;";
  for (const std::string& statement : HubSchemaStatements()) {
    if (statement.find("INDEX INODESTS_HOSTNAME") != std::string::npos) sql += statement + ";";
  }
  return sql;
}();

// Each layout's hub with the index and the same hub without it answer every
// look-up alike; the one with it answers the narrowable look-ups from the
// index.
TEST(HostIndexTest, AnswersEveryLookUpAsTheScanDoes) {
  // How many look-ups the index answers: most (those of plain names), some
  // (the forms whose plan reads no descending index), none.
  enum Answered { kMost, kSome, kNone };
  const struct {
    const char* layout;
    const char* sql;  // after the rows
    Answered from_index;
  } layouts[] = {
      {"the hub schema", "", kMost},
      {"no covering index", "DROP INDEX INODESTS_PRODUCT_HOSTADDR;", kMost},
      {"no index of products", "DROP INDEX INODESTS_PRODUCT_HOSTADDR; DROP INDEX INODESTS_PRODUCT;",
       kMost},
      {"an index of another collation",
       "DROP INDEX INODESTS_PRODUCT_HOSTADDR; DROP INDEX INODESTS_PRODUCT;"
       "CREATE INDEX P ON INODESTS (PRODUCT COLLATE NOCASE, NODE);",
       kMost},
      {"a descending index",
       "DROP INDEX INODESTS_PRODUCT_HOSTADDR; DROP INDEX INODESTS_PRODUCT;"
       "CREATE INDEX P ON INODESTS (PRODUCT DESC, NODE);",
       kSome},
      {"statistics", "ANALYZE;", kMost},
      // "rowid" names no row number: the order cannot be repeated.
      {"a column named rowid", "ALTER TABLE INODESTS ADD COLUMN rowid TEXT;", kNone},
      {"a table without row numbers", kWithoutRowid.c_str(), kNone},
  };
  const std::vector<std::string> statements = HostLookUps();
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.layout);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string rows = AwkwardHostRows(7);
    const std::string with = dir.File("with.hub");
    const std::string without = dir.File("without.hub");
    ASSERT_TRUE(WriteHubFromSql(with, {{"rows.sql", rows}, {"layout.sql", layout.sql}}).ok());
    ASSERT_TRUE(WriteHubFromSql(without, {{"rows.sql", rows},
                                          {"layout.sql", layout.sql},
                                          {"drop.sql", "DROP INDEX INODESTS_HOSTNAME;"}})
                    .ok());
    std::unique_ptr<SqliteStore> indexed = OpenOrFail(with);
    std::unique_ptr<SqliteStore> scanned = OpenOrFail(without);
    ASSERT_TRUE(indexed && scanned);
    std::size_t found = 0;
    for (const std::string& sql : statements) {
      const Result a = indexed->Select(sql);
      const Result b = scanned->Select(sql);
      ExpectSameResult(a, b, sql);
      found += b.rows.size();
    }
    EXPECT_GT(found, 100u) << "the look-ups find too little to compare";
    EXPECT_EQ(scanned->index_answers(), 0u);
    if (layout.from_index == kMost) {
      EXPECT_GT(indexed->index_answers(), statements.size() / 2);
    } else if (layout.from_index == kNone) {
      EXPECT_EQ(indexed->index_answers(), 0u);
    }
  }
}

// A writer that knows nothing of the index (plain SQL on its own
// connection) keeps it right: rows it adds and changes are found through
// the index as a scan finds them; and a hub whose writer drops the index
// is answered as it stands.
TEST(HostIndexTest, WritersOfPlainSqlKeepTheIndexRight) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string with = dir.File("with.hub");
  const std::string without = dir.File("without.hub");
  const std::string rows = AwkwardHostRows(11);
  ASSERT_TRUE(WriteHubFromSql(with, {{"rows.sql", rows}}).ok());
  ASSERT_TRUE(
      WriteHubFromSql(without, {{"rows.sql", rows}, {"drop.sql", "DROP INDEX INODESTS_HOSTNAME;"}})
          .ok());
  std::unique_ptr<SqliteStore> indexed = OpenOrFail(with);
  std::unique_ptr<SqliteStore> scanned = OpenOrFail(without);
  ASSERT_TRUE(indexed && scanned);
  const std::string sql =
      "SELECT NODE FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '*<NM>web01</NM>*' AND PRODUCT = 'DB'";
  ExpectSameResult(indexed->Select(sql), scanned->Select(sql), sql);

  const char* const changes[] = {
      "INSERT INTO INODESTS VALUES ('new', 'hub', 'DB', 'x<nm>WEB01</nm>', 'Y', '', '')",
      "UPDATE INODESTS SET HOSTADDR = '<NM>web01</NM>' WHERE HOSTADDR IS NULL",
      "UPDATE INODESTS SET HOSTADDR = '<NM>web01</NM><NM>x</NM>' WHERE NODE = 'n3'",
      "DELETE FROM INODESTS WHERE NODE = 'n5'",
  };
  for (const char* change : changes) {
    for (const std::string& path : {with, without}) {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
      DbHandle writer(raw);
      ASSERT_EQ(sqlite3_exec(writer.get(), change, nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(writer.get());
    }
    const std::uint64_t before = indexed->index_answers();
    ExpectSameResult(indexed->Select(sql), scanned->Select(sql), std::string(change) + ": " + sql);
    EXPECT_EQ(indexed->index_answers(), before + 1) << change;
  }

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(with.c_str(), &raw), SQLITE_OK);
  DbHandle writer(raw);
  ASSERT_EQ(sqlite3_exec(writer.get(), "DROP INDEX INODESTS_HOSTNAME", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::uint64_t before = indexed->index_answers();
  ExpectSameResult(indexed->Select(sql), scanned->Select(sql), "after DROP INDEX: " + sql);
  EXPECT_EQ(indexed->index_answers(), before);
}

}  // namespace
}  // namespace Hub
}  // namespace QXR
