// Copyright the qxr authors.
// For tests of the hub on PostgreSQL: a cluster of the test's own holding a
// hub loaded from SQL text, with the read-only role "qxrhub" and the role
// "nosel" that may connect but read nothing.
#ifndef QXR_TESTING_PG_HUB_H_
#define QXR_TESTING_PG_HUB_H_

#include <memory>
#include <string>

#include "testing/pg_cluster.h"

namespace QXR {
namespace Testing {

// The roles and grants of docs/operating.md, as the tests make them.
inline constexpr char kReadOnlyRoleSql[] = R"SQL(
CREATE ROLE qxrhub LOGIN;
GRANT CONNECT ON DATABASE qxr TO qxrhub;
GRANT USAGE ON SCHEMA z3srv, qxr TO qxrhub;
GRANT SELECT ON z3srv.inodests, qxr.qxrdply TO qxrhub;
ALTER ROLE qxrhub SET default_transaction_read_only = on;
CREATE ROLE nosel LOGIN;
GRANT CONNECT ON DATABASE qxr TO nosel;
GRANT USAGE ON SCHEMA z3srv, qxr TO nosel;
)SQL";

// A checksum of both tables' rows, read as qxradmin.
inline constexpr char kChecksumSql[] =
    "SELECT md5(coalesce((SELECT string_agg(t::text, E'\\n' ORDER BY t::text) FROM "
    "z3srv.inodests t), '') || '|' || coalesce((SELECT string_agg(d::text, E'\\n' ORDER BY "
    "d::text) FROM qxr.qxrdply d), '') || '|' || (SELECT count(*) FROM "
    "pg_catalog.pg_largeobject_metadata) || '|' || (SELECT count(*) FROM pg_catalog.pg_class))";

}  // namespace Testing
}  // namespace QXR

#endif  // QXR_TESTING_PG_HUB_H_
