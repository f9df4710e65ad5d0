// Copyright the qxr authors.
// The statement guard of the embedded hub, in one place: what a statement
// may do (reading, and calling the functions of an allowlist), the bounds it
// runs under, and what a hub file may hold. The store applies it; nothing
// here looks at statement text.
#ifndef QXR_HUB_SQLITE_GUARD_H_
#define QXR_HUB_SQLITE_GUARD_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "hub/sql/statement_bounds.h"
#include "support/status.h"

struct sqlite3;

namespace QXR {
namespace Hub {
namespace Guard {

// Bounds of one statement (statement_bounds.h has those of every store)
// and its connection.
constexpr int kMaxProgramOps = 50000;  // virtual-machine instructions
constexpr int kMaxVariables = 8192;
// SQLite's own heap, for the whole process (SQLite keeps one count for all
// its connections): what statements take while they run, sorting and
// temporary storage included, and on top of it kSqliteHeapPerStore for each
// store that is open (its connection, its page caches, its prepared
// statements), so that the bound grows with the workers of a server and an
// idle store never takes from what statements may use.
constexpr long long kMaxSqliteHeapBytes = 128ll << 20;
constexpr long long kSqliteHeapPerStore = 4ll << 20;
// The page cache of each of a store's two schemas, in KiB: with the
// connection and 64 prepared statements well within kSqliteHeapPerStore.
constexpr int kStorePageCacheKiB = 1024;

// Switches off on `db` what no hub statement needs and what has let a
// statement do harm: the FTS3 tokenizer interface (a function pointer that
// SQL can read and replace), extension loading, triggers and views, trust
// in the schema, and every virtual-table module (table-valued functions,
// full-text and R-tree tables). Sets the bounds above (`max_value_bytes` for one text
// or blob), keeps temporary storage in memory (where the heap bound holds)
// and bounds SQLite's heap. Call before the first statement.
Status Harden(sqlite3* db, std::size_t max_value_bytes);

// Whether statements may call the SQL function `name` (any case): the hub's
// LIKE and the usual text, number and aggregate functions. Everything else
// is refused by name, so a function that a later SQLite adds is too.
bool FunctionAdmitted(std::string_view name);

// The authorizer's decision on one action while a statement is prepared:
// nullopt when admitted, else why not, in words that finish "statement
// refused: " ("it calls the function fts3_tokenizer, which hub statements
// may not call"). Reading the hub's tables and its schema is admitted, and
// calling the functions of the allowlist; nothing else.
// `database` is the authorizer's fifth argument (null for the statement's
// own common table expressions).
std::optional<std::string> Refusal(int action, const char* arg3, const char* arg4,
                                   const char* database);

// Checks that the schema `schema` of `db` holds nothing but the hub's tables
// INODESTS and QXRDPLY (with no generated columns), their indexes, and the
// tables SQLite keeps itself (statistics, sequences). Views, triggers,
// virtual tables and other tables are refused, naming the first one found:
// "it holds the view V, which a hub may not hold". Run before the
// authorizer is installed; it reads the schema.
Status CheckHubSchema(sqlite3* db, const char* schema);

// For a program that reads a hub file on a connection of its own (loading
// it into another store, upgrading it): switches off on `db` what the file
// could turn against its reader (the FTS3 tokenizer interface, trust in its
// schema, triggers and views), then CheckHubSchema of `schema`.
Status AdmitHubFile(sqlite3* db, const char* schema);

}  // namespace Guard
}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_SQLITE_GUARD_H_
