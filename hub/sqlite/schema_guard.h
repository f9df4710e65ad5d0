// Copyright the qxr authors.
// The embedded hub's statement guard for a store whose data are not in a
// SQLite file (the PostgreSQL store): every statement is prepared by SQLite
// against the hub schema alone, with no rows, on a connection hardened and
// bounded as the file store's (guard.h), with its authorizer. So the
// tables, columns and functions SQLite finds in a statement, and SQLite's
// bounds (its length, depth, compound terms, columns, arguments, memory),
// decide for both stores alike, in the same words.
#ifndef QXR_HUB_SQLITE_SCHEMA_GUARD_H_
#define QXR_HUB_SQLITE_SCHEMA_GUARD_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/sqlite/sqlite_handles.h"
#include "hub/sqlite/sqlite_heap.h"
#include "hub/wire/result.h"
#include "support/status.h"

namespace QXR {
namespace Hub {

class SchemaGuard {
 public:
  // The connection with the hub schema attached as Z3SRV and QXR (both
  // tables under both names, as the file store attaches one file twice).
  // Unavailable with the reason when SQLite cannot make it.
  static StatusOr<std::unique_ptr<SchemaGuard>> Make();
  ~SchemaGuard();
  SchemaGuard(const SchemaGuard&) = delete;
  SchemaGuard& operator=(const SchemaGuard&) = delete;

  // What the file store answers `sql` while it prepares it: a kRefused
  // fault for what the authorizer or the guard refuses (not one read-only
  // SELECT, another table or function, a column the hub's tables do not
  // have), a kFailed fault with SQLite's message (a syntax error, an
  // unknown name, a bound, the memory bound), or OK with the statement's
  // result columns as SQLite names them in `columns`. Nothing runs.
  Result Check(std::string_view sql, std::vector<std::string>* columns);

 private:
  SchemaGuard() = default;
  static int OnAuthorize(void* guard, int action, const char* arg3, const char* arg4,
                         const char* database, const char* trigger);

  // The connection holds a share of SQLite's heap bound while it lives.
  SqliteHeapShare heap_share_;
  DbHandle db_;
  bool denied_ = false;
  std::string denial_;
};

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_SQLITE_SCHEMA_GUARD_H_
