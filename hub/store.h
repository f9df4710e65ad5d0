// Copyright the qxr authors.
// The embedded hub: one SQLite file that holds the tables INODESTS and
// QXRDPLY, opened read-only and attached under the schema names Z3SRV and QXR
// so that statements run as the plug-in composes them. Only single SELECT
// statements run; anything else is refused.
#ifndef QXR_HUB_STORE_H_
#define QXR_HUB_STORE_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "support/status.h"

struct sqlite3;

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
  // fault reply with the reason (SQL error, refused statement).
  std::string Select(std::string_view sql);

  // Runs a request envelope: decodes the statement, then as Select.
  std::string Handle(std::string_view requestEnvelope);

  // Bounds the run time of each statement; one over budget is stopped and
  // answered with the fault "statement timed out after N ms". Zero restores
  // the default budget.
  void SetStatementTimeout(std::chrono::milliseconds budget);

  const std::string& path() const { return path_; }

 private:
  Store(sqlite3* db, std::string path);
  sqlite3* db_;
  std::string path_;
};

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_STORE_H_
