// Copyright the qxr authors.
// Owners of SQLite handles, running SQL text, and SQLite errors as text,
// shared by the store and the hub-file writer. Internal to hub/.
#ifndef QXR_HUB_SQLITE_SQLITE_HANDLES_H_
#define QXR_HUB_SQLITE_SQLITE_HANDLES_H_

#include <sqlite3.h>

#include <memory>
#include <string>

#include "support/status.h"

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

// Runs SQL text without results; the error names SQLite's reason.
inline Status Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  std::string msg = err != nullptr ? err : "";
  sqlite3_free(err);
  if (rc != SQLITE_OK) return Status::Failed(msg.empty() ? ErrorText(db) : msg);
  return Status::Ok();
}

// True when nothing but blanks, separators and comments follows `tail` up
// to `end`. Comments are left to SQLite to recognise: a piece that
// prepares to no statement is one.
inline bool NothingBehind(sqlite3* db, const char* tail, const char* end) {
  const auto blank_or_separator = [](char c) {
    return c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  const char* p = tail;
  while (p < end) {
    while (p < end && blank_or_separator(*p)) ++p;
    if (p == end) return true;
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    const int rc = sqlite3_prepare_v3(db, p, static_cast<int>(end - p), 0, &raw, &next);
    StmtHandle stmt(raw);
    if (rc != SQLITE_OK || stmt != nullptr || next == nullptr || next <= p) return false;
    p = next;
  }
  return true;
}

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_SQLITE_SQLITE_HANDLES_H_
