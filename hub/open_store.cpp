// Copyright the qxr authors.
// Opening a store by its location: the one place that knows which backend a
// location names.
#include <utility>

#include "hub/pg_store.h"
#include "hub/store.h"

namespace QXR {
namespace Hub {

StatusOr<std::unique_ptr<Store>> OpenStore(const std::string& location) {
  if (IsPostgresLocation(location)) {
    StatusOr<std::unique_ptr<PgStore>> pg = PgStore::Open(location);
    if (!pg.ok()) return pg.status();
    return std::unique_ptr<Store>(std::move(*pg));
  }
  StatusOr<std::unique_ptr<SqliteStore>> sqlite = SqliteStore::Open(location);
  if (!sqlite.ok()) return sqlite.status();
  return std::unique_ptr<Store>(std::move(*sqlite));
}

}  // namespace Hub
}  // namespace QXR
