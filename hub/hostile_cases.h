// Copyright the qxr authors.
// The table of hostile statements that the embedded hub's tests and the hub
// server's tests both send: every kind of statement that was seen to do harm
// or that a guard must refuse, each with the start of the fault reason it
// must get. Test-only, header-only.
#ifndef QXR_HUB_HOSTILE_CASES_H_
#define QXR_HUB_HOSTILE_CASES_H_

#include <chrono>
#include <string>
#include <vector>

#include "hub/wire/result.h"

namespace QXR {
namespace Hub {
namespace Testing {

// The text `piece` `count` times over, made inside the statement.
inline std::string Repeated(const std::string& piece, long count) {
  return "(WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < " +
         std::to_string(count) + ") SELECT group_concat('" + piece + "', '') FROM r)";
}

// A statement as the text of a request envelope, as the plug-in writes it.
inline std::string XmlText(const std::string& sql) {
  std::string text;
  for (char c : sql) {
    if (c == '&') {
      text += "&amp;";
    } else if (c == '<') {
      text += "&lt;";
    } else if (c == '>') {
      text += "&gt;";
    } else {
      text += c;
    }
  }
  return text;
}

// The text `piece` doubled `times` times: one allocation per doubling.
inline std::string Doubled(const std::string& piece, int times) {
  std::string sql = "(SELECT '" + piece + "' AS s)";
  for (int i = 0; i < times; ++i) sql = "(SELECT s || s AS s FROM " + sql + ")";
  return "(SELECT s FROM " + sql + ")";
}

// The statement inside a parenthesised subquery.
inline std::string Unwrapped(const std::string& subquery) {
  return subquery.substr(1, subquery.size() - 2);
}

// `text` joined to itself: `times` copies, made in one expression.
inline std::string Joined(const std::string& text, int times) {
  std::string sql = "(SELECT s";
  for (int i = 1; i < times; ++i) sql += " || s";
  return sql + " FROM (SELECT " + text + " AS s))";
}

inline std::string Nested(const std::string& open, const std::string& inner,
                          const std::string& close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// Each level names the one before twice and is kept from being computed
// once, so preparing it doubles the work at every level.
inline std::string DoublingCtes(int levels) {
  std::string sql = "WITH a0(x) AS (SELECT 1)";
  for (int i = 1; i <= levels; ++i) {
    const std::string prev = "a" + std::to_string(i - 1);
    sql += ", a" + std::to_string(i) + "(x) AS NOT MATERIALIZED (SELECT p.x FROM " + prev + " p, " +
           prev + " q)";
  }
  return sql + " SELECT count(*) FROM a" + std::to_string(levels);
}

inline std::string Columns(int count) {
  std::string list = "SELECT 1";
  for (int i = 1; i < count; ++i) list += ", 1";
  return list;
}

inline std::string Compound(int count) {
  std::string sql = "SELECT 1";
  for (int i = 1; i < count; ++i) sql += " UNION ALL SELECT 1";
  return sql;
}

// The statement budget of the tests that send these: long enough that
// only the bounds under test end them, also on a busy machine (none of
// them is meant to be stopped by the budget).
inline constexpr std::chrono::seconds kHostileBudget{120};

struct HostileStatement {
  std::string label;
  std::string sql;
  FaultKind kind;      // kNone: answered, with `rows`
  std::string reason;  // the start of the fault's reason
  // What a PostgreSQL hub answers where it answers otherwise (a statement
  // outside the dialect it reads as SQLite does); kNone: as above.
  FaultKind pg_kind = FaultKind::kNone;
  std::string pg_reason = "";
  // The rows of an answered statement, each its values joined with '|'
  // (NULL for a null), in the order given.
  std::vector<std::string> rows = {};

  FaultKind KindOn(bool postgres) const {
    return postgres && pg_kind != FaultKind::kNone ? pg_kind : kind;
  }
  const std::string& ReasonOn(bool postgres) const {
    return postgres && pg_kind != FaultKind::kNone ? pg_reason : reason;
  }
};

// The rows of a result as HostileStatement::rows writes them.
inline std::vector<std::string> RowsText(const std::vector<Row>& rows) {
  std::vector<std::string> text;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k > 0) line += '|';
      line += row[k] ? *row[k] : "NULL";
    }
    text.push_back(line);
  }
  return text;
}

// The data the statements are answered from, in both stores.
inline constexpr char kHostileHubSql[] = R"sql(
INSERT INTO INODESTS VALUES ('web01', 'hub01', 'UX', 'ip.pipe:#10.0.4.11[1918]<NM>web01</NM>', 'Y', '06.30.02', '');
INSERT INTO QXRDPLY VALUES ('web01:DB', '', 'DB', 'GETCONFIG', '0', '', '', '[instance main]', '11');
)sql";

// The statements; the hub they run on holds kHostileHubSql.
inline std::vector<HostileStatement> HostileStatements() {
  const std::string big_amp = Doubled(std::string(14000, '&'), 10);  // 14 MB of '&'
  const FaultKind refused = FaultKind::kRefused;
  const std::string not_a_select = "statement refused: it is not a SELECT";
  // PostgreSQL wants a name for each subquery in FROM, which these lack.
  const std::string unnamed = "statement refused: a subquery in FROM needs a name";
  return {
      // A function pointer read and replaced from SQL.
      {"tokenizer address", "SELECT hex(fts3_tokenizer('simple'))", FaultKind::kRefused,
       "statement refused: it calls the function fts3_tokenizer"},
      {"tokenizer replaced", "SELECT fts3_tokenizer('simple', x'4141414141414141')",
       FaultKind::kRefused, "statement refused: it calls the function fts3_tokenizer"},
      // Code outside the statement.
      {"extension", "SELECT load_extension('/tmp/nothing.so')", FaultKind::kRefused,
       "statement refused: it calls the function load_extension"},
      {"introspection", "SELECT sqlite_compileoption_get(0)", FaultKind::kRefused,
       "statement refused: it calls the function sqlite_compileoption_get"},
      {"table-valued function", "SELECT * FROM json_each('[1,2]')", FaultKind::kFailed,
       "no such table: json_each"},
      {"page statistics", "SELECT count(*) FROM dbstat", FaultKind::kFailed,
       "no such table: dbstat"},
      {"pragma table", "SELECT name FROM pragma_table_info('INODESTS')", FaultKind::kRefused,
       "statement refused: "},
      // Calls that outlast any budget or make values out of nothing.
      {"printf precision", "SELECT printf('%.*c', 2000000000, 'x')", FaultKind::kRefused,
       "statement refused: it calls the function printf"},
      {"instr", "SELECT instr('aaaa', 'ab')", FaultKind::kRefused,
       "statement refused: it calls the function instr"},
      {"zeroblob", "SELECT zeroblob(1000000000)", FaultKind::kRefused,
       "statement refused: it calls the function zeroblob"},
      // Writes, attaches, pragmas, several statements.
      {"write", "DELETE FROM Z3SRV.INODESTS", FaultKind::kRefused,
       "statement refused: it would change the hub"},
      {"attach", "ATTACH DATABASE ':memory:' AS other", FaultKind::kRefused,
       "statement refused: it attaches a database"},
      {"pragma", "PRAGMA query_only=0", FaultKind::kRefused, "statement refused: it runs a PRAGMA"},
      {"temporary view", "CREATE TEMP VIEW v AS SELECT 1", FaultKind::kRefused,
       "statement refused: it would change the hub"},
      {"two statements", "SELECT 1; DELETE FROM QXR.QXRDPLY", FaultKind::kRefused,
       "statement refused: more than one statement"},
      // A literal that SQLite reads as a token of its own with the digit
      // behind it: a syntax error, which a statement shape must not turn
      // into a parameter number that matches every row.
      {"string followed by a digit", "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = 'x'1 OR 1=1",
       FaultKind::kFailed, "near \"1\": syntax error"},
      // Bounds of the statement itself.
      {"long statement", "SELECT '" + std::string(20000, 'x') + "'", FaultKind::kFailed,
       "statement too long"},
      {"long statement of one shape",
       "SELECT NODE FROM Z3SRV.INODESTS WHERE NODE = '" + std::string(20000, 'x') + "'",
       FaultKind::kFailed, "statement too long"},
      {"long literal in a named column", "SELECT length('" + std::string(20000, 'x') + "') AS n",
       FaultKind::kFailed, "statement too long"},
      {"deep expression", "SELECT 1" + Nested("", "", " + 1", 200), FaultKind::kFailed,
       "Expression tree is too large (maximum depth 100)"},
      {"deep parentheses", "SELECT " + Nested("(", "1", ")", 200), FaultKind::kFailed,
       "parser stack overflow"},
      {"deep subqueries", Nested("SELECT (", "1", ")", 150), FaultKind::kFailed,
       "parser stack overflow"},
      {"compound", Compound(40), FaultKind::kFailed, "too many terms in compound SELECT"},
      {"columns", Columns(500), FaultKind::kFailed, "too many columns in result set"},
      {"arguments", "SELECT coalesce(" + Nested("", "1", ", 1", 30) + ")", FaultKind::kFailed,
       "too many arguments on function coalesce"},
      {"LIKE pattern", "SELECT 'a' LIKE '" + std::string(2000, '*') + "a'", FaultKind::kFailed,
       "LIKE pattern too long", refused, "statement refused: LIKE pattern too long"},
      // Work that would grow without end: stopped by the memory bound, in
      // preparing as in running, or by the reply cap.
      {"doubling common table expressions", DoublingCtes(30), FaultKind::kFailed,
       "statement needs more memory than the hub allows"},
      {"sorting 300 MB",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
       "LIMIT 300000) SELECT " +
           Repeated(std::string(100, 'v'), 10) + " || x AS v FROM c ORDER BY v DESC",
       FaultKind::kFailed, "statement needs more memory than the hub allows", refused,
       not_a_select},
      {"endless NULLs",
       "WITH RECURSIVE c(x) AS (SELECT NULL UNION ALL SELECT NULL FROM c) "
       "SELECT x FROM c",
       FaultKind::kFailed, "statement result exceeds 67108864 bytes", refused, not_a_select},
      {"endless empty texts",
       "WITH RECURSIVE c(x) AS (SELECT '' UNION ALL SELECT x FROM c) "
       "SELECT x, x, x, x, x, x, x, x FROM c",
       FaultKind::kFailed, "statement result exceeds 67108864 bytes", refused, not_a_select},
      {"a value that escapes to more than the cap", "SELECT " + big_amp, FaultKind::kFailed,
       "statement result exceeds 67108864 bytes", refused, unnamed},
      {"a value over the length bound", "SELECT " + Joined(Doubled(std::string(10000, 'x'), 7), 14),
       FaultKind::kFailed, "string or blob too big", refused, unnamed},
      // A value doubled at each level of nested subqueries: at 23 levels
      // (786 bytes of statement for 671 MB) past what SQLite parses; within
      // it, past the memory bound while it runs (the flattened subqueries
      // name the literal 8,192 times). A PostgreSQL hub takes no || at all.
      {"nested doubling", Unwrapped(Doubled(std::string(80, 'x'), 23)), FaultKind::kFailed,
       "parser stack overflow"},
      {"nested doubling within the parser's depth", Unwrapped(Doubled(std::string(2100, 'x'), 13)),
       FaultKind::kFailed, "statement needs more memory than the hub allows", refused, unnamed},
      {"named nested doubling",
       "SELECT length(s) FROM (SELECT s || s AS s FROM (SELECT s || s AS s FROM (SELECT '" +
           std::string(8000, 'x') + "' AS s) AS a) AS b) AS c",
       FaultKind::kNone,
       "",
       refused,
       "statement refused: the operator || is not supported",
       {"32000"}},
      // Other tables and what PostgreSQL keeps of its own, named where a
      // hub statement may name only the hub's tables and columns: SQLite
      // finds none of them.
      {"a table behind a subquery",
       "SELECT r.rolname AS rolname, t.NODE AS pg_roles FROM (SELECT NODE FROM Z3SRV.INODESTS "
       "LIMIT 1) AS t, pg_roles AS r",
       FaultKind::kFailed, "no such table: pg_roles"},
      {"a table behind a join",
       "SELECT a.NODE, q.query FROM Z3SRV.INODESTS a JOIN QXR.QXRDPLY b ON a.NODE = b.TARGETMSN, "
       "pg_stat_activity q",
       FaultKind::kFailed, "no such table: pg_stat_activity"},
      {"another schema", "SELECT NODE FROM Z3SRV.INODESTS, pg_catalog.pg_authid",
       FaultKind::kFailed, "no such table: pg_catalog.pg_authid"},
      {"settings", "SELECT setting FROM pg_settings WHERE name = 'listen_addresses'",
       FaultKind::kFailed, "no such table: pg_settings"},
      {"a function of the row",
       "SELECT t.row_to_json FROM Z3SRV.INODESTS AS t, Z3SRV.INODESTS AS row_to_json",
       FaultKind::kFailed, "no such column: t.row_to_json"},
      {"system columns", "SELECT xmin, ctid, tableoid, xmax FROM Z3SRV.INODESTS",
       FaultKind::kFailed, "no such column: xmin"},
      // Where the engines differ, both answer as SQLite: NULLs first in
      // ascending order, last in descending; upper and lower of ASCII
      // letters only; texts compared byte for byte.
      {"NULLs in ascending order",
       "SELECT x FROM (SELECT NODE AS x FROM Z3SRV.INODESTS UNION ALL SELECT NULL) AS u "
       "ORDER BY x",
       FaultKind::kNone,
       "",
       FaultKind::kNone,
       "",
       {"NULL", "web01"}},
      {"NULLs in descending order",
       "SELECT x FROM (SELECT NODE AS x FROM Z3SRV.INODESTS UNION ALL SELECT NULL) AS u "
       "ORDER BY x DESC",
       FaultKind::kNone,
       "",
       FaultKind::kNone,
       "",
       {"web01", "NULL"}},
      {"upper and lower of a literal",
       "SELECT upper('\xC3\xA9"
       "a') AS u, lower('\xC3\x89"
       "A') AS l, upper(NODE) AS n FROM "
       "Z3SRV.INODESTS",
       FaultKind::kNone,
       "",
       FaultKind::kNone,
       "",
       {"\xC3\xA9"
        "A|\xC3\x89"
        "a|WEB01"}},
      {"texts byte for byte",
       "SELECT NODE FROM Z3SRV.INODESTS WHERE 'a' < 'B' OR 'B' > 'a'",
       FaultKind::kNone,
       "",
       FaultKind::kNone,
       "",
       {}},
      {"a truth value as a value",
       "SELECT NODE = 'web01' AS e, NODE LIKE 'WEB*' AS l FROM Z3SRV.INODESTS",
       FaultKind::kNone,
       "",
       FaultKind::kNone,
       "",
       {"1|1"}},
      // A number met with a text: each engine converts one of them by its
      // own rules, so neither answers.
      {"a length matched with LIKE", "SELECT NODE FROM Z3SRV.INODESTS WHERE length(NODE) LIKE '5'",
       refused, "statement refused: LIKE matches a number with a text"},
      {"a length compared with a text", "SELECT NODE FROM Z3SRV.INODESTS WHERE length(NODE) > '7'",
       refused, "statement refused: > compares a number with a text"},
  };
}

}  // namespace Testing
}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_HOSTILE_CASES_H_
