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

#include "hub/result.h"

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
  FaultKind kind;
  std::string reason;  // the start of the fault's reason
};

// The statements; the hub they run on needs its tables and nothing more.
inline std::vector<HostileStatement> HostileStatements() {
  const std::string big_amp = Doubled(std::string(14000, '&'), 10);  // 14 MB of '&'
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
       "LIKE pattern too long"},
      // Work that would grow without end: stopped by the memory bound, in
      // preparing as in running, or by the reply cap.
      {"doubling common table expressions", DoublingCtes(30), FaultKind::kFailed,
       "statement needs more memory than the hub allows"},
      {"sorting 300 MB",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
       "LIMIT 300000) SELECT " +
           Repeated(std::string(100, 'v'), 10) + " || x AS v FROM c ORDER BY v DESC",
       FaultKind::kFailed, "statement needs more memory than the hub allows"},
      {"endless NULLs",
       "WITH RECURSIVE c(x) AS (SELECT NULL UNION ALL SELECT NULL FROM c) "
       "SELECT x FROM c",
       FaultKind::kFailed, "statement result exceeds 67108864 bytes"},
      {"endless empty texts",
       "WITH RECURSIVE c(x) AS (SELECT '' UNION ALL SELECT x FROM c) "
       "SELECT x, x, x, x, x, x, x, x FROM c",
       FaultKind::kFailed, "statement result exceeds 67108864 bytes"},
      {"a value that escapes to more than the cap", "SELECT " + big_amp, FaultKind::kFailed,
       "statement result exceeds 67108864 bytes"},
      {"a value over the length bound", "SELECT " + Joined(Doubled(std::string(10000, 'x'), 7), 14),
       FaultKind::kFailed, "string or blob too big"},
  };
}

}  // namespace Testing
}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_HOSTILE_CASES_H_
