// Copyright the qxr authors.
// Owners of SQLite handles and the translation of an SQLite error into text,
// shared by the store and the hub-file writer. Internal to hub/.
#ifndef QXR_HUB_SQLITE_HANDLES_H_
#define QXR_HUB_SQLITE_HANDLES_H_

#include <sqlite3.h>

#include <memory>
#include <string>

namespace QXR {
namespace Hub {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// The connection's last error message.
inline std::string ErrorText(sqlite3* db) {
  const char* msg = sqlite3_errmsg(db);
  return msg != nullptr ? msg : "unknown SQLite error";
}

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_SQLITE_HANDLES_H_
