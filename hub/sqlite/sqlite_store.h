// Copyright the qxr authors.
// The embedded hub's store (hub/store.h): one SQLite file that holds the
// tables INODESTS and QXRDPLY, opened read-only and attached under the schema
// names Z3SRV and QXR so that statements run as the plug-in composes them.
#ifndef QXR_HUB_SQLITE_SQLITE_STORE_H_
#define QXR_HUB_SQLITE_SQLITE_STORE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hub/sql/statement_shape.h"
#include "hub/sqlite/sqlite_heap.h"
#include "hub/store.h"
#include "hub/wire/result.h"
#include "support/status.h"

struct sqlite3;
struct sqlite3_context;
struct sqlite3_stmt;
struct sqlite3_value;

namespace QXR {
namespace Hub {

struct HostLookup;

// The embedded hub over SQLite.
//
// The hub file is read in whatever journal mode it is in, by anyone who may
// read it, and nothing is left beside it that was not there: a hub in
// write-ahead-log mode whose log is there is read through it (a writer may
// be at work); one without it is opened by nobody and is read as an
// immutable file. Should a writer begin meanwhile, the file itself
// stays as it was until the writer's log is copied into it: a store of one
// snapshot reads on until then, any other store reads through the log from
// the writer's first change; when the file has changed, the statement that
// saw it runs again through the log (and a snapshot then begins anew). A hub
// locked by a writer is waited for within the statement budget; then the
// fault says that it is busy.
//
// Statements that differ only in their string values share one prepared
// statement (statement_shape.h), the values bound to it.
class SqliteStore : public Store {
 public:
  struct Options {
    // The statement budget from the start; also how long opening waits for
    // a hub that a writer has locked. Zero: the default budget.
    std::chrono::milliseconds budget{0};
    // One read transaction from the first statement until the store is
    // closed: every statement sees the same state of the hub. For one run
    // of a command; a writer of a hub in rollback-journal mode waits for
    // the end of it, one of a write-ahead-log hub does not.
    bool one_snapshot = false;
    // What a result costs in its reply (StoreOptions::reply_size). Null:
    // the hub's SOAP replies.
    const ReplySize* reply_size = nullptr;
  };

  // Opens the hub file read-only. Unavailable when it is missing, unreadable,
  // busy beyond the budget, left half-written by a writer, not a hub (no
  // INODESTS / QXRDPLY tables) or holding anything but the hub's tables and
  // their indexes (views, triggers, virtual tables; the message names the
  // first one).
  static StatusOr<std::unique_ptr<SqliteStore>> Open(const std::string& path);
  static StatusOr<std::unique_ptr<SqliteStore>> Open(const std::string& path,
                                                     const Options& options);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // As Store::Select. Faults: "statement refused: <reason>" for a statement
  // that is not a single read-only SELECT or that calls a function or reads
  // a table outside the guard's allowlist (guard.h), or that both stores
  // refuse (RefusalForBothStores in pg_dialect.h), SQLite's message for
  // one that fails, the memory bound, the time-out (which covers preparing
  // as well as running). Integers and floats come as SQLite writes them as
  // text, blobs as their bytes; a result whose reply would pass
  // kMaxReplyBytes, counting every row and value with its tags and escapes
  // and what it holds in memory, is a fault.
  Result Select(std::string_view sql) override;
  // The same into `result`, whose storage (column names, rows, values) is
  // reused for this statement's: a link that hands results back to it
  // allocates little for one statement after another. Whatever `result`
  // held before is replaced.
  void SelectInto(std::string_view sql, Result* result) override;

  void SetStatementTimeout(std::chrono::milliseconds budget) override;

  // A writer of a hub in rollback-journal mode waits for a shared read
  // transaction to end (one of a write-ahead-log hub does not): at most the
  // window after its first statement, and not past Rest. Without effect on
  // a store of one snapshot.
  void SetSnapshotWindow(std::chrono::milliseconds window) override;
  void Rest() override;

  const std::string& path() const { return path_; }
  // How many statements the host-name index has answered (host_index.h);
  // the others ran as they stand.
  std::uint64_t index_answers() const { return index_answers_; }
  // SQLite's limit on one text or blob, so that no value can grow past it
  // while a statement runs (a hub's values are a few kilobytes).
  static constexpr std::size_t kMaxValueBytes = 16u << 20;

 private:
  struct DbCloser {
    void operator()(sqlite3* db) const;
  };
  using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
  // Only Open can make the key, so only Open constructs a Store.
  class Key {
    explicit Key() = default;
    friend class SqliteStore;
  };

 public:
  SqliteStore(Key key, std::string path, const Options& options);

 private:
  struct StmtFinalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  using CachedStmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;
  // The running total of a result against the reply cap.
  class ReplyCharge;
  // How the hub file was found, which decides how it is read.
  struct FileState {
    bool exists = false;
    long long size = 0;
    long long mtime_ns = 0;
    unsigned long long inode = 0;
    bool wal_mode = false;  // the header says write-ahead log
    bool wal_file = false;  // "-wal" beside it
    bool shm_file = false;  // "-shm" beside it
    // The file itself is as it was (a checkpoint writes into it).
    bool SameFile(const FileState& o) const {
      return exists == o.exists && size == o.size && mtime_ns == o.mtime_ns && inode == o.inode;
    }
  };
  // `header`: read the journal mode from the file's header too.
  static FileState Look(const std::string& path, bool header);

  // Opens the connection (again): attaches the file, checks it, installs
  // the guard and the functions. Unavailable with the reason.
  Status Connect();
  // The connection that the hub is attached to, under the guard's bounds.
  Status OpenHardened(DbHandle* out) const;
  // Attaches the hub file read-only under both schema names and checks that
  // it holds a hub and nothing else; notes whether it has the host-name
  // index.
  Status AttachHub(sqlite3* db);
  // The reason that attaching or checking the file failed with `s`: a
  // write left unfinished, a writer's lock held past the budget, or `s`.
  Status AttachFailed(sqlite3* db, const Status& s) const;
  // query_only, the hub's like(), the deadline and the authorizer.
  Status InstallGuard(sqlite3* db);
  // Runs SQL of the store's own (a transaction's begin or end) past the
  // guard.
  Status RunOwn(const char* sql);
  // The prepared statement for `sql`, from the cache when its shape was
  // prepared before; a fault when it does not prepare or is refused. The
  // shape's literals are bound without a copy: `shape` outlives the
  // statement's run, whose end clears the bindings.
  Result Prepare(std::string_view sql, const StatementShape& shape, sqlite3_stmt** out);
  // By the shape; nullopt when the shape cannot stand for the statement and
  // the text as it stands decides.
  std::optional<Result> PrepareShaped(std::string_view sql, const StatementShape& shape,
                                      sqlite3_stmt** out);
  Result PrepareVerbatim(std::string_view sql, sqlite3_stmt** out);
  // Prepares `text` for the cache; a fault unless it prepares as a single
  // read-only query with nothing behind it.
  Result PrepareQuery(std::string_view text, sqlite3_stmt** made);
  void Run(std::string_view sql, Result* result);
  // Answers the running statement from the host-name index (host_index.h)
  // when it is a host look-up the index serves; false when it must run as
  // it stands.
  bool RunIndexed(Result* result);
  // The prepared statement that answers `lookup` (the running statement's
  // shape) from the index; null when the index cannot answer that shape
  // with the rows in the order the statement as it stands gives them.
  sqlite3_stmt* IndexedStatement(const HostLookup& lookup);
  // The ORDER BY terms of the order in which the statement `text` as it
  // stands gives its rows, read from its query plan; empty when the plan
  // is not one whose order is known (one scan or search of INODESTS, in the
  // table's order or an index's).
  std::string ScanOrder(const std::string& text);
  // The rows of the store's own `sql` (a query plan, an index's columns),
  // each row's values as texts, NULL as empty; false when it fails.
  bool QueryOwn(const std::string& sql, std::vector<std::vector<std::string>>* rows);
  // Sets the statement's deadline, and begins the snapshot again where a
  // failed statement ended it.
  Result StartStatement();
  // The rows of `stmt` into `out`, each charged against the reply cap; a
  // fault (and `out` then unusable) when they cannot be read.
  Result ReadRows(sqlite3_stmt* stmt, Result* out) const;
  Result ReadRow(sqlite3_stmt* stmt, const std::vector<std::string>& columns, ReplyCharge* charge,
                 Row* row) const;
  Result Busy() const;

  static int OnProgress(void* store);
  static int OnBusy(void* store, int count);
  // like() with 2 and 3 arguments: the hub's dialect, held to the deadline.
  static void OnLike(sqlite3_context* ctx, int argc, sqlite3_value** argv);
  static bool PastDeadline(void* store);
  Result StepFailed(int rc) const;
  static int OnAuthorize(void* store, int action, const char* arg3, const char* arg4,
                         const char* database, const char* trigger);

  // The store's share of SQLite's heap bound, for as long as it lives.
  SqliteHeapShare heap_share_;
  // Declared before db_, so that statements are finalized before the
  // connection closes.
  // By shape (statement_shape.h), and by text for a statement prepared as
  // it stands.
  std::unordered_map<std::string, CachedStmt> shaped_;
  std::unordered_map<std::string, CachedStmt> verbatim_;
  // By shape, the statement that answers a host look-up from the host-name
  // index; null for a shape that the index cannot answer.
  std::unordered_map<std::string, CachedStmt> indexed_;
  // The shape of the running statement, and the shapes seen lately.
  StatementShape shape_;
  ShapeCache shapes_;
  DbHandle db_;
  std::string path_;
  Options options_;
  const ReplySize& reply_size_;
  // Reading an immutable file (a write-ahead-log hub without its log
  // files); `opened_as_` is what the file was then, checked after each
  // statement.
  bool immutable_ = false;
  FileState opened_as_;
  std::chrono::milliseconds budget_ = kDefaultStatementTimeout;
  // When the running statement must stop; set before each statement.
  std::chrono::steady_clock::time_point deadline_;
  // Set when a function call of the running statement was stopped at the
  // deadline, so that its error is reported as the time-out it is.
  bool timed_out_ = false;
  // Set by the authorizer when it denies something, so that a prepare that
  // fails for that reason is reported as a refusal, with the first reason.
  bool denied_ = false;
  std::string denial_;
  // Set when the busy handler gave up at the deadline.
  bool gave_up_waiting_ = false;
  // Set while RunOwn runs the store's own SQL, which the authorizer admits.
  bool running_own_ = false;
  // The hub file has the host-name index (host_index.h).
  bool has_host_index_ = false;
  // Its schema is the hub schema's own: INODESTS has row numbers and no
  // column that "rowid" would name.
  bool plain_rowid_table_ = false;
  // The key bound to the running statement of the index.
  std::string host_key_;
  // Set when a query of the store's own failed for want of time, memory or
  // a lock, which says nothing about the hub.
  bool own_failed_transiently_ = false;
  std::uint64_t index_answers_ = 0;
  // The shared read transaction (SetSnapshotWindow): whether one was begun,
  // and when.
  std::chrono::milliseconds window_{0};
  bool sharing_ = false;
  std::chrono::steady_clock::time_point shared_since_;
};

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_SQLITE_SQLITE_STORE_H_
