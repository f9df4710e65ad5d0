// Copyright the qxr authors.
// What one statement gives a hub: its column names and rows of nullable
// texts, or a fault with its reason. The stores answer it; the SOAP encoding
// (soap.h) turns it into a reply envelope.
#ifndef QXR_HUB_WIRE_RESULT_H_
#define QXR_HUB_WIRE_RESULT_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QXR {
namespace Hub {

using Value = std::optional<std::string>;  // nullopt: SQL NULL (<COL nil="true"/>)
using Row = std::vector<Value>;

// Why a statement has no rows. Refused: it is not a single read-only SELECT.
// Timed out: it ran past its budget. Failed: the store could not run it.
// Bad request: the request envelope held no statement (soap.h only).
// Unavailable: the store's data could not be reached at all (a database
// server that does not answer), which a hub server reports as its own
// failure rather than as the statement's.
enum class FaultKind { kNone, kRefused, kTimedOut, kFailed, kBadRequest, kUnavailable };

struct Result {
  std::vector<std::string> columns;
  std::vector<Row> rows;  // each as long as `columns`
  FaultKind fault = FaultKind::kNone;
  std::string reason;  // the fault's reason, empty without a fault

  bool ok() const { return fault == FaultKind::kNone; }

  static Result Rows(std::vector<std::string> columns, std::vector<Row> rows) {
    Result r;
    r.columns = std::move(columns);
    r.rows = std::move(rows);
    return r;
  }
  static Result Fault(FaultKind kind, std::string reason) {
    Result r;
    r.fault = kind;
    r.reason = std::move(reason);
    return r;
  }
};

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_WIRE_RESULT_H_
