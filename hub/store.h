// Copyright the qxr authors.
// The embedded hub: one SQLite file that holds the tables INODESTS and
// QXRDPLY, opened read-only and attached under the schema names Z3SRV and QXR
// so that statements run as the plug-in composes them. Only single SELECT
// statements run; anything else is refused. A Store is used by one thread at
// a time.
#ifndef QXR_HUB_STORE_H_
#define QXR_HUB_STORE_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "support/status.h"

struct sqlite3;
struct sqlite3_context;
struct sqlite3_value;

namespace QXR {
namespace Hub {

class Store {
 public:
  // Opens the hub file read-only. Unavailable when it is missing, unreadable
  // or not a hub (no INODESTS / QXRDPLY tables).
  static StatusOr<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs one SELECT and answers its reply envelope (soap.h): the rows, or a
  // fault reply with the reason: "statement refused: ..." for a statement
  // that is not a single read-only SELECT, SQLite's message for one that
  // fails, "statement timed out after N ms" for one over its budget. Column
  // names are SQLite's; integers and floats come as SQLite writes them as
  // text, blobs as their bytes. A result that holds a NUL byte, or that grows
  // beyond kMaxReplyBytes, is a fault rather than a cut value.
  std::string Select(std::string_view sql);

  // Runs a request envelope: decodes the statement, then as Select.
  std::string Handle(std::string_view requestEnvelope);

  // Bounds the run time of each statement; one over budget is stopped and
  // answered with the fault "statement timed out after N ms". Zero (or less)
  // restores the default budget.
  void SetStatementTimeout(std::chrono::milliseconds budget);

  const std::string& path() const { return path_; }

  // The budget when none is set.
  static constexpr std::chrono::milliseconds kDefaultStatementTimeout{10000};
  // The largest result, in bytes of values, that one statement may give; also
  // SQLite's limit on one text or blob, so that no value can grow past it.
  static constexpr std::size_t kMaxReplyBytes = 64u << 20;

 private:
  struct DbCloser {
    void operator()(sqlite3* db) const;
  };
  using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
  // Only Open can make the key, so only Open constructs a Store.
  class Key {
    explicit Key() = default;
    friend class Store;
  };

 public:
  Store(Key key, DbHandle db, std::string path);

 private:
  static int OnProgress(void* store);
  // like() with 2 and 3 arguments: the hub's dialect, held to the deadline.
  static void OnLike(sqlite3_context* ctx, int argc, sqlite3_value** argv);
  static bool PastDeadline(void* store);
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
  // fails for that reason is reported as a refusal.
  bool denied_ = false;
};

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_STORE_H_
