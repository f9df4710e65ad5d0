// Copyright the qxr authors.
// Owners of libpq's handles, shared by the PostgreSQL store and the loader
// of hub files into a database. Internal to hub/pg/.
#ifndef QXR_HUB_PG_PG_HANDLES_H_
#define QXR_HUB_PG_PG_HANDLES_H_

#include <libpq-fe.h>

#include <memory>

namespace QXR {
namespace Hub {

struct PgConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using PgConnHandle = std::unique_ptr<PGconn, PgConnCloser>;

struct PgResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResultHandle = std::unique_ptr<PGresult, PgResultClear>;

struct PgConninfoFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using PgConninfoHandle = std::unique_ptr<PQconninfoOption, PgConninfoFree>;

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_PG_PG_HANDLES_H_
