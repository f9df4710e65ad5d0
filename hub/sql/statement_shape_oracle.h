// Copyright the qxr authors.
// SQLite itself as the judge of a statement shape: the shape is prepared
// with its literals bound and run beside the statement as it stands, and
// the two answers must be one. Test-only, header-only; the shape tests and
// the fuzz target of the embedded link use it.
#ifndef QXR_HUB_SQL_STATEMENT_SHAPE_ORACLE_H_
#define QXR_HUB_SQL_STATEMENT_SHAPE_ORACLE_H_

#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "hub/sql/statement_shape.h"

namespace QXR {
namespace Hub {

// What one text gave on a connection: whether it prepared, SQLite's
// message when it did not (or when a step failed), and otherwise its
// column names and every value with its type.
struct OracleAnswer {
  bool prepared = false;
  bool ran = false;      // every step succeeded
  bool stopped = false;  // ran past the oracle's step budget
  bool more = false;     // text other than blanks and ';' behind the first statement
  std::string error;
  int parameters = 0;
  bool parameters_in_order = true;  // ?1 .. ?N, each once
  std::vector<std::string> columns;
  std::vector<std::string> cells;  // "type:value" per value, row after row

  bool SameResult(const OracleAnswer& o) const {
    return ran == o.ran && columns == o.columns && cells == o.cells;
  }
};

// Runs `text` on `db`; `shape`, when given, supplies the values bound to
// its parameters. At most `steps` virtual-machine steps (in thousands).
inline OracleAnswer RunOnSqlite(sqlite3* db, std::string_view text, const StatementShape* shape,
                                int steps = 1000) {
  OracleAnswer answer;
  struct Budget {
    int left;
  } budget{steps};
  sqlite3_progress_handler(
      db, 1000, [](void* b) { return --static_cast<Budget*>(b)->left < 0 ? 1 : 0; }, &budget);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &stmt, &tail);
  for (const char* p = tail; p != nullptr && p < text.data() + text.size(); ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != ';') {
      answer.more = true;
    }
  }
  if (rc != SQLITE_OK || stmt == nullptr) {
    answer.error = rc != SQLITE_OK ? sqlite3_errmsg(db) : "no statement";
    answer.stopped = budget.left < 0;
    sqlite3_finalize(stmt);
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    return answer;
  }
  answer.prepared = true;
  answer.parameters = sqlite3_bind_parameter_count(stmt);
  for (int k = 1; k <= answer.parameters; ++k) {
    const char* name = sqlite3_bind_parameter_name(stmt, k);
    char want[16];
    std::snprintf(want, sizeof want, "?%d", k);
    if (name == nullptr || std::string_view(name) != want) answer.parameters_in_order = false;
  }
  if (shape != nullptr) {
    for (std::size_t k = 0; k < shape->literals.size() && static_cast<int>(k) < answer.parameters;
         ++k) {
      const ShapeLiteral& l = shape->literals[k];
      const int at = static_cast<int>(k + 1);
      const int n = static_cast<int>(l.value.size());
      if (l.blob) {
        sqlite3_bind_blob(stmt, at, l.value.data(), n, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_text(stmt, at, l.value.data(), n, SQLITE_TRANSIENT);
      }
    }
  }
  for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    answer.columns.emplace_back(name != nullptr ? name : "");
  }
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const int type = sqlite3_column_type(stmt, i);
      std::string cell = std::to_string(type) + ":";
      if (type == SQLITE_BLOB) {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        cell.append(data != nullptr ? data : "",
                    static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      } else if (type != SQLITE_NULL) {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        cell.append(data != nullptr ? data : "",
                    static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      }
      answer.cells.push_back(std::move(cell));
    }
  }
  answer.ran = step == SQLITE_DONE;
  if (!answer.ran) answer.error = sqlite3_errmsg(db);
  answer.stopped = budget.left < 0;
  sqlite3_finalize(stmt);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  return answer;
}

// Empty when the shape of `sql` stands for it as SQLite reads both: a
// shape SQLite does not prepare, or whose result columns are named after a
// parameter, is one a store prepares as it stands (no disagreement); any
// other must have exactly its literals as parameters ?1 .. ?N and answer
// what the statement answers. Otherwise what differs.
inline std::string ShapeDisagreement(sqlite3* db, std::string_view sql,
                                     const StatementShape& shape) {
  if (!shape.shaped) return "";
  const OracleAnswer by_shape = RunOnSqlite(db, shape.text, &shape);
  // Text behind the first statement (more statements, or a comment) is the
  // store's to judge as a whole.
  if (!by_shape.prepared || by_shape.more) return "";
  if (by_shape.parameters != static_cast<int>(shape.literals.size()) ||
      !by_shape.parameters_in_order) {
    return "the shape " + shape.text + " has " + std::to_string(by_shape.parameters) +
           " parameters for " + std::to_string(shape.literals.size()) + " literals";
  }
  for (const std::string& name : by_shape.columns) {
    if (name.find('?') != std::string::npos) return "";
  }
  const OracleAnswer as_it_stands = RunOnSqlite(db, sql, nullptr);
  if (by_shape.stopped || as_it_stands.stopped || as_it_stands.more) return "";
  if (!as_it_stands.prepared) {
    return "SQLite refuses the statement (" + as_it_stands.error + ") but prepares its shape " +
           shape.text;
  }
  if (!by_shape.SameResult(as_it_stands)) {
    return "the shape " + shape.text + " answers otherwise than the statement";
  }
  return "";
}

// A connection of its own with a small table t(a, b) to judge shapes on.
class SqliteOracle {
 public:
  SqliteOracle() {
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
    char* err = nullptr;
    if (sqlite3_exec(db_,
                     "CREATE TABLE t(a, b); INSERT INTO t VALUES ('x', 1), ('y', 2), ('00', x'00'),"
                     " (NULL, 'x');",
                     nullptr, nullptr, &err) == SQLITE_OK) {
      ok_ = true;
    } else {
      error_ = err != nullptr ? err : "cannot make the oracle's table";
    }
    sqlite3_free(err);
  }
  ~SqliteOracle() { sqlite3_close(db_); }
  SqliteOracle(const SqliteOracle&) = delete;
  SqliteOracle& operator=(const SqliteOracle&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  sqlite3* db() const { return db_; }
  std::string Disagreement(std::string_view sql, const StatementShape& shape) const {
    return ShapeDisagreement(db_, sql, shape);
  }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
  std::string error_;
};

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_SQL_STATEMENT_SHAPE_ORACLE_H_
