// Copyright the qxr authors.
// Opening a store by its location: the one place that knows which backend a
// location names.
#include <algorithm>
#include <thread>
#include <utility>

#include "hub/pg/pg_store.h"
#include "hub/sqlite/sqlite_store.h"

namespace QXR {
namespace Hub {

// Sends a location that IsPostgresLocation accepts to PgStore and any other to SqliteStore, so a
// mistyped PostgreSQL location is tried as SQLite. OpenStores runs this once per store, each call
// on its own thread, and hands back either all the stores or one error.
StatusOr<std::unique_ptr<Store>> OpenStore(const std::string& location,
                                           const StoreOptions& options) {
  if (IsPostgresLocation(location)) {
    StatusOr<std::unique_ptr<PgStore>> pg = PgStore::Open(location, options);
    if (!pg.ok()) return pg.status();
    return std::unique_ptr<Store>(std::move(*pg));
  }
  // Only these two settings reach SQLite; PgStore gets the whole of `options`.
  SqliteStore::Options sqlite_options;
  sqlite_options.budget = options.budget;
  sqlite_options.reply_size = options.reply_size;
  StatusOr<std::unique_ptr<SqliteStore>> sqlite = SqliteStore::Open(location, sqlite_options);
  if (!sqlite.ok()) return sqlite.status();
  return std::unique_ptr<Store>(std::move(*sqlite));
}

StatusOr<std::vector<std::unique_ptr<Store>>> OpenStores(const std::string& location, int count,
                                                         const StoreOptions& options) {
  // A negative count becomes 0 before the cast, which would otherwise make it a huge size; the
  // result is then an empty vector.
  std::vector<std::unique_ptr<Store>> stores(static_cast<std::size_t>(std::max(count, 0)));
  std::vector<Status> failures(stores.size(), Status::Ok());
  {
    std::vector<std::thread> openers;
    openers.reserve(stores.size());
    for (std::size_t i = 0; i < stores.size(); ++i) {
      // `i` is captured by value because the loop moves on while the thread runs. Each thread
      // writes only slot `i` of vectors that are never resized, so no lock is needed.
      openers.emplace_back([&, i] {
        StatusOr<std::unique_ptr<Store>> opened = OpenStore(location, options);
        if (opened.ok()) {
          stores[i] = std::move(*opened);
        } else {
          failures[i] = opened.status();
        }
      });
    }
    // The slots may be read only after every join.
    for (std::thread& t : openers) t.join();
  }
  // The lowest index wins, not the earliest failure; returning here also destroys the stores that
  // did open.
  for (const Status& s : failures) {
    if (!s.ok()) return s;
  }
  return stores;
}

}  // namespace Hub
}  // namespace QXR
