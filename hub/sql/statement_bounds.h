// Copyright the qxr authors.
// The bounds of one hub statement, which every store holds a statement to
// whatever engine runs it (the SQLite store through its guard, guard.h; the
// PostgreSQL store's dialect and its own checks).
#ifndef QXR_HUB_SQL_STATEMENT_BOUNDS_H_
#define QXR_HUB_SQL_STATEMENT_BOUNDS_H_

namespace QXR {
namespace Hub {
namespace Guard {

constexpr int kMaxStatementBytes = 16384;  // twice the plug-in's request buffer
constexpr int kMaxExpressionDepth = 100;
constexpr int kMaxCompoundSelects = 16;
constexpr int kMaxColumns = 100;
constexpr int kMaxFunctionArguments = 8;
constexpr int kMaxLikePatternBytes = 1024;

}  // namespace Guard
}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_SQL_STATEMENT_BOUNDS_H_
