// Copyright the qxr authors.
// A hub's store: where statements run. Store is the interface that the host's
// embedded link and the hub server use; SqliteStore is the embedded hub, one
// SQLite file that holds the tables INODESTS and QXRDPLY, opened read-only and
// attached under the schema names Z3SRV and QXR so that statements run as the
// plug-in composes them.
#ifndef QXR_HUB_STORE_H_
#define QXR_HUB_STORE_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "hub/result.h"
#include "support/status.h"

struct sqlite3;
struct sqlite3_context;
struct sqlite3_value;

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

  // Bounds the run time of each statement. Zero (or less) restores the
  // default budget.
  virtual void SetStatementTimeout(std::chrono::milliseconds budget) = 0;

  // The budget when none is set.
  static constexpr std::chrono::milliseconds kDefaultStatementTimeout{10000};
};

// Opens the store that `spec` names, read-only. Today a spec is the path of
// a hub file (SqliteStore); other backends are recognised here by the form
// of their spec. Unavailable when the store cannot be used, with the reason.
StatusOr<std::unique_ptr<Store>> OpenStore(const std::string& spec);

// The embedded hub over SQLite.
class SqliteStore : public Store {
 public:
  // Opens the hub file read-only. Unavailable when it is missing, unreadable,
  // not a hub (no INODESTS / QXRDPLY tables) or holding anything but the
  // hub's tables and their indexes (views, triggers, virtual tables; the
  // message names the first one).
  static StatusOr<std::unique_ptr<SqliteStore>> Open(const std::string& path);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // As Store::Select. Faults: "statement refused: <reason>" for a statement
  // that is not a single read-only SELECT or that calls a function or reads
  // a table outside the guard's allowlist (guard.h), SQLite's message for
  // one that fails, the memory bound, the time-out (which covers preparing
  // as well as running). Integers and floats come as SQLite writes them as
  // text, blobs as their bytes; a result whose reply would pass
  // kMaxReplyBytes, counting every row and value with its tags and escapes
  // and what it holds in memory, is a fault.
  Result Select(std::string_view sql) override;

  void SetStatementTimeout(std::chrono::milliseconds budget) override;

  const std::string& path() const { return path_; }
  // The largest reply envelope that one statement may give (see Select for
  // how a result is charged against it).
  static constexpr std::size_t kMaxReplyBytes = 64u << 20;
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
  SqliteStore(Key key, DbHandle db, std::string path);

 private:
  static int OnProgress(void* store);
  // like() with 2 and 3 arguments: the hub's dialect, held to the deadline.
  static void OnLike(sqlite3_context* ctx, int argc, sqlite3_value** argv);
  static bool PastDeadline(void* store);
  Result StepFailed(int rc) const;
  static int OnAuthorize(void* store, int action, const char* arg3, const char* arg4,
                         const char* schema, const char* trigger);

  DbHandle db_;
  std::string path_;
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
};

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_STORE_H_
