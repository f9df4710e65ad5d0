// Copyright the qxr authors.
// The hub on PostgreSQL: the tables z3srv.inodests and qxr.qxrdply (the
// layout of pg_layout.h) on a server that several hub servers share.
// Statements of the hub's dialect are translated (pg_dialect.h) and run in a
// read-only session of their own connection.
#ifndef QXR_HUB_PG_STORE_H_
#define QXR_HUB_PG_STORE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub/store.h"
#include "support/status.h"

struct pg_conn;
struct _PQconninfoOption;

namespace QXR {
namespace Hub {

// Whether `location` names a PostgreSQL database rather than a hub file: a
// "postgresql://" or "postgres://" URL, or a libpq "key=value ..." text.
bool IsPostgresLocation(const std::string& location);

// The parts of a connection text that may be shown: host, port, dbname,
// user, never a password, nor the text itself when it does not parse.
std::string PostgresDisplayName(const std::string& location);

// Parses `location` and refuses one that carries a password: a password comes
// from libpq's own places (PGPASSFILE or ~/.pgpass, a service file), never
// from a command line. InvalidArgument with the reason.
Status CheckPostgresLocation(const std::string& location);

class PgStore : public Store {
 public:
  // Connects to the database that `location` names (every host of a multi-host
  // text in turn, as libpq does), makes the session read-only and checks
  // that both tables can be read. Unavailable with the server's reason when
  // a server answers but the role, the database or the tables will not do;
  // InvalidArgument for a connection text with a password. When no server answers at
  // all, the store is made unconnected: every statement is then a fault
  // naming why, until a server answers.
  static StatusOr<std::unique_ptr<PgStore>> Open(const std::string& location);
  ~PgStore() override;
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  // As Store::Select. A statement the translator refuses is a kRefused fault
  // "statement refused: ..."; one past statement_timeout the kTimedOut
  // fault; a server error a kFailed fault with the server's message. When
  // the connection is lost, it is opened again (to the next host that
  // answers) and the statement, being read-only, is run once more; when no
  // server can be reached, or the connection is lost again, the fault is
  // kUnavailable with libpq's reason. Columns
  // read straight from a hub table are named as the SQLite hub names them
  // (upper case); other columns keep PostgreSQL's names.
  Result Select(std::string_view sql) override;

  // Becomes the session's statement_timeout.
  void SetStatementTimeout(std::chrono::milliseconds budget) override;

  // host, port, dbname and user of the connection text, for messages.
  const std::string& name() const { return name_; }
  // How many statements the host-name index has answered (host_index.h).
  std::uint64_t index_answers() const { return index_answers_; }

  // The largest reply envelope that one statement may give, a result charged
  // as the SQLite hub charges it; a larger one is stopped on the server and
  // answered with the fault "statement result exceeds N bytes".
  static constexpr std::size_t kMaxReplyBytes = 64u << 20;

 private:
  struct ConnCloser {
    void operator()(pg_conn* conn) const;
  };
  using ConnHandle = std::unique_ptr<pg_conn, ConnCloser>;
  class Key {
    explicit Key() = default;
    friend class PgStore;
  };

 public:
  PgStore(Key key, std::string location, std::string name);

 private:
  // The keywords and values for libpq: the connection text, expanded, and
  // what we add where it says nothing (connect_timeout from the statement
  // budget). Borrows `location`; not copyable, as values point into it.
  struct Params {
    Params(const std::string& location, const _PQconninfoOption* parsed,
           std::chrono::milliseconds budget);
    Params(const Params&) = delete;
    Params& operator=(const Params&) = delete;
    std::string connect_timeout;
    std::vector<const char*> keywords;
    std::vector<const char*> values;
  };
  // Opens (or opens again) the connection and sets the session up.
  Status Connect();
  // Whether some server of the connection text answers at all.
  bool Reachable() const;
  // One run of a translated statement. `lost` is set when the connection
  // broke, so that the caller may connect again and retry.
  Result Run(const std::string& sql, bool* lost);

  std::string location_;
  std::string name_;
  ConnHandle conn_;
  // The connection's database has the host-name index (host_index.h).
  bool has_host_index_ = false;
  std::uint64_t index_answers_ = 0;
  std::chrono::milliseconds budget_ = kDefaultStatementTimeout;
};

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_PG_STORE_H_
