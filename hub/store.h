// Copyright the qxr authors.
// A hub's store: where statements run. Store is the interface that the host's
// embedded link and the hub server use, whatever holds the data: the embedded
// hub over one SQLite file (hub/sqlite/sqlite_store.h) or a PostgreSQL
// database (hub/pg/pg_store.h); OpenStore picks one by the location.
#ifndef QXR_HUB_STORE_H_
#define QXR_HUB_STORE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub/reply_size.h"
#include "hub/wire/result.h"
#include "support/status.h"

namespace QXR {
namespace Hub {

// The contract every store keeps, whatever holds the data:
// - Select runs one statement and answers its rows or a fault (result.h);
//   it never throws and never answers part of a result. Only single
//   read-only SELECTs run: anything else is a kRefused fault, enforced by the
//   backend itself, not by reading the text. A statement over its budget is
//   stopped and answered with the kTimedOut fault "statement timed out after
//   N ms". A result holding a NUL byte, or one beyond the backend's cap, is
//   a fault rather than a cut value.
// - Column names are the backend's; values are texts (numbers as the backend
//   writes them), NULL is nullopt.
// - Threads: a Store is used by one thread at a time. A server keeps one
//   Store per worker thread; stores opened on the same data are independent.
class Store {
 public:
  virtual ~Store() = default;

  virtual Result Select(std::string_view sql) = 0;
  // The same into `result`, replacing what it held. A store that can write
  // over the storage of `result` (column names, rows, values) does, so that
  // a caller that hands the same result back allocates little for one
  // statement after another; the others answer Select.
  virtual void SelectInto(std::string_view sql, Result* result) { *result = Select(sql); }

  // Bounds the run time of each statement. Zero (or less) restores the
  // default budget.
  virtual void SetStatementTimeout(std::chrono::milliseconds budget) = 0;

  // Lets the statements that follow one another within `window` of the
  // first share its read of the data (for SQLite, one read transaction), so
  // that each need not take and check the data anew; each then sees the data
  // as they were at most `window` ago. Zero (the default): every statement
  // reads alone. A store with nothing to share ignores it.
  virtual void SetSnapshotWindow(std::chrono::milliseconds window) { (void)window; }

  // Lets go of what statements share (SetSnapshotWindow) before the window
  // ends; for an owner that has no statement to run now.
  virtual void Rest() {}

  // Whether the store's data answered at its last contact with them, and
  // why not. Any thread may ask at any time, also while a statement runs:
  // it never waits on the store or its data.
  struct Readiness {
    bool ready = true;
    std::string reason;  // empty when ready
  };
  virtual Readiness CurrentReadiness() const { return Readiness(); }

  // The budget when none is set.
  static constexpr std::chrono::milliseconds kDefaultStatementTimeout{10000};
  // The largest reply that one statement may give, a result charged by its
  // cost in the reply (ReplySize) and by what it holds in memory while it
  // grows; a larger one is stopped and answered with the kFailed fault
  // "statement result exceeds N bytes".
  static constexpr std::size_t kMaxReplyBytes = 64u << 20;
};

// How a store is opened.
struct StoreOptions {
  // The statement budget from the start (zero: the default); it bounds
  // every wait of opening too.
  std::chrono::milliseconds budget{0};
  // Where a store says what happened to its data on its own (a database
  // server given up for another); called from the store's thread, so it
  // must be safe to call from several threads at once. Null: not said.
  std::function<void(const std::string& line)> log;
  // Who those lines name as the store's owner.
  std::string owner = "a worker";
  // For an owner that opens a store anew for each piece of work: the host
  // its store before was on (PgStore::host()), so that a first connection
  // to another host is said as a move too. Empty: none.
  std::string last_host;
  // Whether opening a database checks that both tables can be read; an
  // owner that checked them when it started need not do it again, and then
  // a table it may no longer read is the fault of each statement.
  bool check_tables = true;
  // What a result costs in its reply, charged against the store's cap
  // while the result grows (reply_size.h). Null: the hub's SOAP replies.
  // Borrowed: it must outlive the store.
  const ReplySize* reply_size = nullptr;
};

// Opens the store that `location` names, read-only: a path names a hub file
// (SqliteStore), a PostgreSQL URL or libpq text a database (PgStore).
// Unavailable when the store cannot be used, with the reason. Defined in the
// qxrpg library, the only one that links libpq.
StatusOr<std::unique_ptr<Store>> OpenStore(const std::string& location,
                                           const StoreOptions& options = StoreOptions());

// `count` stores on the same location, opened at once, so that the waits of
// opening (a database server that does not answer) run side by side, each
// bounded by the budget: all of them, or the reason of the first that
// failed.
StatusOr<std::vector<std::unique_ptr<Store>>> OpenStores(const std::string& location, int count,
                                                         const StoreOptions& options);

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_STORE_H_
