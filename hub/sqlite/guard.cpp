// Copyright the qxr authors.
// The statement guard: connection hardening and limits, the function
// allowlist, the authorizer's decisions and the check of a hub's schema.
#include "hub/sqlite/guard.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>

#include "hub/sqlite/sqlite_handles.h"
#include "hub/sqlite/sqlite_heap.h"

namespace QXR {
namespace Hub {
namespace Guard {
namespace {

// Lower case, sorted: looked up with a binary search. The hub's dialect
// registers like(); glob() is not the dialect and is not here. Left out on
// purpose, besides everything that reaches outside the statement
// (load_extension, fts3_tokenizer, sqlite_* introspection): functions that
// one call can keep busy for far longer than any budget, because the
// deadline is only looked at between calls (LIKE, which is ours, looks at
// it itself): printf() and format() (width and precision), instr(),
// replace() and trim() with a second argument (time that grows with the
// product of two lengths); and zeroblob() and randomblob(), which make large
// values out of nothing.
constexpr std::array<std::string_view, 26> kAdmittedFunctions = {
    "abs",    "avg",   "char",   "coalesce", "count",      "group_concat", "hex",
    "ifnull", "iif",   "length", "like",     "likelihood", "likely",       "lower",
    "max",    "min",   "nullif", "quote",    "round",      "substr",       "substring",
    "sum",    "total", "typeof", "unlikely", "upper",
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

struct Limit {
  int id;
  int value;
};

// The hub's tables; an index or a generated column is checked against them.
constexpr std::array<std::string_view, 2> kHubTables = {"INODESTS", "QXRDPLY"};
// Tables that SQLite makes itself: ANALYZE statistics and AUTOINCREMENT.
constexpr std::array<std::string_view, 4> kSqliteTables = {"sqlite_sequence", "sqlite_stat1",
                                                           "sqlite_stat3", "sqlite_stat4"};

// The schema itself, under its two names.
constexpr std::array<std::string_view, 2> kSchemaTables = {"sqlite_master", "sqlite_schema"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return EqualsNoCase(n, name); });
}

std::string Text(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text != nullptr ? text : "";
}

// A generated column is computed at every read, so a hub file could make a
// plain SELECT run an expression of its choosing.
Status CheckColumns(sqlite3* db, const char* schema, const std::string& table) {
  const char* sql = "SELECT name, hidden FROM pragma_table_xinfo(?1, ?2)";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    return Status::Failed(ErrorText(db));
  }
  StmtHandle stmt(raw);
  sqlite3_bind_text(stmt.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 2, schema, -1, SQLITE_STATIC);
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    if (sqlite3_column_int(stmt.get(), 1) != 0) {
      return Status::Failed("it holds the generated column " + Text(stmt.get(), 0) + " of table " +
                            table + ", which a hub may not hold");
    }
  }
  if (rc != SQLITE_DONE) return Status::Failed(ErrorText(db));
  return Status::Ok();
}

// Switches the given connection options off, checking that each is off,
// and the defensive mode on.
template <std::size_t N>
Status SwitchOff(sqlite3* db, const int (&options)[N]) {
  for (int option : options) {
    int now = 1;
    if (sqlite3_db_config(db, option, 0, &now) != SQLITE_OK || now != 0) {
      return Status::Failed("cannot switch off SQLite option " + std::to_string(option));
    }
  }
  int defensive = 0;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &defensive) != SQLITE_OK ||
      defensive != 1) {
    return Status::Failed("cannot switch on SQLite's defensive mode");
  }
  return Status::Ok();
}

Status SwitchOffOptions(sqlite3* db) {
  // Off first: a value of 1 would let fts3_tokenizer() answer and replace
  // the tokenizer's function pointer.
  const int off[] = {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION,
                     SQLITE_DBCONFIG_ENABLE_TRIGGER, SQLITE_DBCONFIG_ENABLE_VIEW,
                     SQLITE_DBCONFIG_TRUSTED_SCHEMA};
  return SwitchOff(db, off);
}

Status BoundLimits(sqlite3* db, std::size_t max_value_bytes) {
  const int max_value =
      static_cast<int>(std::min<std::size_t>(max_value_bytes, static_cast<std::size_t>(INT32_MAX)));
  const Limit limits[] = {
      {SQLITE_LIMIT_LENGTH, max_value},
      {SQLITE_LIMIT_SQL_LENGTH, kMaxStatementBytes},
      {SQLITE_LIMIT_COLUMN, kMaxColumns},
      {SQLITE_LIMIT_EXPR_DEPTH, kMaxExpressionDepth},
      {SQLITE_LIMIT_COMPOUND_SELECT, kMaxCompoundSelects},
      {SQLITE_LIMIT_VDBE_OP, kMaxProgramOps},
      {SQLITE_LIMIT_FUNCTION_ARG, kMaxFunctionArguments},
      // The hub is attached twice (Z3SRV and QXR) before this is set.
      {SQLITE_LIMIT_ATTACHED, 2},
      {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kMaxLikePatternBytes},
      {SQLITE_LIMIT_VARIABLE_NUMBER, kMaxVariables},
      {SQLITE_LIMIT_TRIGGER_DEPTH, 1},
      {SQLITE_LIMIT_WORKER_THREADS, 0},
  };
  for (const Limit& l : limits) {
    sqlite3_limit(db, l.id, l.value);
    if (sqlite3_limit(db, l.id, -1) != l.value) {
      return Status::Failed("cannot bound SQLite limit " + std::to_string(l.id));
    }
  }
  return Status::Ok();
}

Status BoundMemory(sqlite3* db) {
  // Sorts and temporary tables stay in the bounded heap instead of files.
  Status temp = Exec(db, "PRAGMA temp_store = MEMORY");
  if (!temp.ok()) return temp;
  // The hub's allocator bounds the heap itself (sqlite_heap.h).
  if (SqliteHeapInstalled()) return Status::Ok();
  // Otherwise the bound is kept only while SQLite counts its memory
  // (SQLITE_CONFIG_MEMSTATUS); without the count, refuse rather than run
  // without a bound. An open connection always holds some memory.
  if (sqlite3_memory_used() <= 0) {
    return Status::Failed(
        "SQLite keeps no count of its memory in this process, so its heap cannot be bounded");
  }
  // Only ever lowered: another part of the process may have set less. The
  // stores' shares raise it as they open (SqliteHeapShare).
  const sqlite3_int64 heap = sqlite3_hard_heap_limit64(-1);
  const long long bound = SqliteHeapBound();
  if (heap == 0 || heap > bound) sqlite3_hard_heap_limit64(bound);
  return Status::Ok();
}

}  // namespace

Status Harden(sqlite3* db, std::size_t max_value_bytes) {
  Status s = SwitchOffOptions(db);
  if (!s.ok()) return s;
  // No virtual-table module at all: table-valued functions (json_each,
  // dbstat, sqlite_stmt), full-text and R-tree modules run code of their
  // own that no hub statement needs; without the module none can be named.
  if (sqlite3_drop_modules(db, nullptr) != SQLITE_OK) {
    return Status::Failed("cannot remove SQLite's virtual-table modules");
  }
  s = BoundLimits(db, max_value_bytes);
  if (!s.ok()) return s;
  return BoundMemory(db);
}

bool FunctionAdmitted(std::string_view name) {
  std::string lower(name.size(), '\0');
  std::transform(name.begin(), name.end(), lower.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return std::binary_search(kAdmittedFunctions.begin(), kAdmittedFunctions.end(),
                            std::string_view(lower));
}

std::optional<std::string> Refusal(int action, const char* arg3, const char* arg4,
                                   const char* database) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return std::nullopt;
    case SQLITE_READ: {
      // Only the hub's tables and the schema: eponymous virtual tables
      // (table-valued functions such as json_each, dbstat, the pragma
      // tables) run code of their own and are refused like functions.
      // A common table expression has no database: it is the statement's own.
      const std::string_view table = arg3 != nullptr ? arg3 : "";
      if (database == nullptr || OneOf(kHubTables, table) || OneOf(kSchemaTables, table)) {
        return std::nullopt;
      }
      return "it reads the table " + std::string(table) + ", which hub statements may not read";
    }
    case SQLITE_FUNCTION: {
      const std::string_view name = arg4 != nullptr ? arg4 : "";
      if (FunctionAdmitted(name)) return std::nullopt;
      return "it calls the function " + std::string(name) + ", which hub statements may not call";
    }
    case SQLITE_PRAGMA:
      return std::string("it runs a PRAGMA");
    case SQLITE_ATTACH:
      return std::string("it attaches a database");
    case SQLITE_DETACH:
      return std::string("it detaches a database");
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return std::string("it controls a transaction");
    default:
      return std::string("it would change the hub");
  }
}

Status CheckHubSchema(sqlite3* db, const char* schema) {
  const auto held = [](const std::string& what) {
    return Status::Failed("it holds the " + what + ", which a hub may not hold");
  };
  // Tables first, with their kind as SQLite sees it: a virtual table runs
  // its module's code at every read, whatever its name.
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT name, type FROM pragma_table_list WHERE schema = ?1 "
                         "ORDER BY type <> 'virtual', type <> 'view', name",
                         -1, &raw, nullptr) != SQLITE_OK) {
    return Status::Failed(ErrorText(db));
  }
  StmtHandle tables(raw);
  sqlite3_bind_text(tables.get(), 1, schema, -1, SQLITE_STATIC);
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(tables.get())) == SQLITE_ROW) {
    const std::string name = Text(tables.get(), 0);
    const std::string type = Text(tables.get(), 1);
    if (type == "virtual") return held("virtual table " + name);
    if (type == "shadow") return held("table " + name + " of a virtual table");
    if (type != "table") return held(type + " " + name);  // a view
    if (OneOf(kSqliteTables, name) || EqualsNoCase(name, "sqlite_schema")) continue;
    if (!OneOf(kHubTables, name)) return held("table " + name);
    Status columns = CheckColumns(db, schema, name);
    if (!columns.ok()) return columns;
  }
  if (rc != SQLITE_DONE) return Status::Failed(ErrorText(db));

  // Then what else the schema holds: only indexes of those tables.
  const std::string sql = std::string("SELECT type, name, tbl_name FROM ") + schema +
                          ".sqlite_master WHERE type <> 'table'";
  raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    return Status::Failed(ErrorText(db));
  }
  StmtHandle others(raw);
  while ((rc = sqlite3_step(others.get())) == SQLITE_ROW) {
    const std::string type = Text(others.get(), 0);
    const std::string name = Text(others.get(), 1);
    const std::string table = Text(others.get(), 2);
    if (type != "index") return held(type + " " + name);  // view, trigger
    if (!OneOf(kHubTables, table) && !OneOf(kSqliteTables, table)) {
      return held("index " + name + " of table " + table);
    }
  }
  if (rc != SQLITE_DONE) return Status::Failed(ErrorText(db));
  return Status::Ok();
}

Status AdmitHubFile(sqlite3* db, const char* schema) {
  const int off[] = {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, SQLITE_DBCONFIG_TRUSTED_SCHEMA,
                     SQLITE_DBCONFIG_ENABLE_TRIGGER, SQLITE_DBCONFIG_ENABLE_VIEW};
  Status s = SwitchOff(db, off);
  if (!s.ok()) return s;
  return CheckHubSchema(db, schema);
}

}  // namespace Guard
}  // namespace Hub
}  // namespace QXR
