// Copyright the qxr authors.
// Opening a store by its spec: the one place that knows which backend a
// spec names.
#include <utility>

#include "hub/pg_store.h"
#include "hub/store.h"

namespace QXR {
namespace Hub {

StatusOr<std::unique_ptr<Store>> OpenStore(const std::string& spec) {
  if (IsPostgresSpec(spec)) {
    StatusOr<std::unique_ptr<PgStore>> pg = PgStore::Open(spec);
    if (!pg.ok()) return pg.status();
    return std::unique_ptr<Store>(std::move(*pg));
  }
  StatusOr<std::unique_ptr<SqliteStore>> sqlite = SqliteStore::Open(spec);
  if (!sqlite.ok()) return sqlite.status();
  return std::unique_ptr<Store>(std::move(*sqlite));
}

}  // namespace Hub
}  // namespace QXR
