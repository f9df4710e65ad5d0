// Copyright the qxr authors.
// The hub on PostgreSQL: the tables z3srv.inodests and qxr.qxrdply (the
// layout of pg_layout.h) on a server that several hub servers share.
// Statements are first judged by SQLite against the hub schema
// (schema_guard.h), then translated (pg_dialect.h) and run in a read-only,
// bounded session of the store's own connection. Every wait is bounded by
// the statement budget on our side, whatever the server does.
#ifndef QXR_HUB_PG_PG_STORE_H_
#define QXR_HUB_PG_PG_STORE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hub/sqlite/schema_guard.h"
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

// What the session is bounded by, set on every connection where the role
// may (temp_file_limit needs a grant of its own, or the role's setting: the
// operator guide, docs/operating.md, has both).
inline constexpr char kPgWorkMem[] = "4MB";
inline constexpr char kPgTempFileLimit[] = "256MB";
inline constexpr int kPgIdleInTransactionMs = 60000;

class PgStore : public Store {
 public:
  // Connects to the database that `location` names and checks that both
  // tables can be read. The hosts of a multi-host text are tried in turn,
  // each for its share of the budget that is left, so that a host that
  // does not answer never holds up the others for longer; its
  // target_session_attrs (any, primary, standby, read-write, read-only,
  // prefer-standby) decide as libpq's do. Unavailable with the server's
  // reason when a server answers but the role, the database or the tables
  // will not do; InvalidArgument for a connection text with a password.
  // When no server answers within the budget, the store is made
  // unconnected: every statement is then a fault naming why, until a
  // server answers.
  static StatusOr<std::unique_ptr<PgStore>> Open(const std::string& location,
                                                 const StoreOptions& options = StoreOptions());
  ~PgStore() override;
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  // As Store::Select, within the budget on our side: a statement the server
  // does not answer in time is cancelled and answered with the kTimedOut
  // fault "statement timed out after N ms" no later than a few tens of
  // milliseconds past the budget (and its connection given up when it does
  // not come back at once). Refusals are those of the file store (SQLite's
  // own judgement against the hub schema) and of the translator; a server
  // error is a kFailed fault with the server's message; a value or a
  // result past the caps is a fault before it is copied. Only a statement
  // that never reached the server (a connection found gone), or that the
  // server gave up as it went away (shutting down, a standby's recovery
  // conflict), is sent once more, on a new connection to the next host
  // that answers; one whose connection broke while it ran is answered with
  // the kUnavailable fault. Columns are named as the SQLite hub names them.
  Result Select(std::string_view sql) override;

  // The statement budget; also the session's statement_timeout.
  void SetStatementTimeout(std::chrono::milliseconds budget) override;

  // Looks whether a host preferred to the one connected to has come back
  // (checked at least every kPreferredHostCheck while on another), without
  // waiting for it: a connection to it is made a step at a time, at each
  // statement and at each rest, and taken once it is ready.
  void Rest() override;

  Readiness CurrentReadiness() const override;

  // host, port, dbname and user of the connection text, for messages.
  const std::string& name() const { return name_; }
  // The host of the connection text that the store is connected to, as its
  // lines name it ("host=hubdb1 port=5432"); empty while it is on none.
  std::string host() const;
  // How many statements the host-name index has answered (host_index.h).
  std::uint64_t index_answers() const { return index_answers_; }

  // A result past Store::kMaxReplyBytes is stopped on the server too.

  // How long a host that failed is tried after the others.
  static constexpr std::chrono::seconds kBadHostPause{30};
  // How often a store not on its preferred host looks for it.
  static constexpr std::chrono::seconds kPreferredHostCheck{10};

  class Connection;  // one libpq connection, driven without blocking
  struct Host;       // one host of the connection text

 private:
  class Key {
    explicit Key() = default;
    friend class PgStore;
  };

 public:
  PgStore(Key key, std::string location, std::string name, const StoreOptions& options);

 private:
  using Clock = std::chrono::steady_clock;
  // Connects within `deadline`, trying the hosts in the order of
  // preference (hosts that failed lately last). `reached` is set when some
  // server answered (even to refuse).
  Status Connect(Clock::time_point deadline, bool* reached);
  // A connection to host `h` begun (StartTo) or made (ConnectTo, within
  // `deadline`; kFailed when the server answered and refused).
  StatusOr<std::unique_ptr<Connection>> StartTo(std::size_t h);
  StatusOr<std::unique_ptr<Connection>> ConnectTo(std::size_t h, Clock::time_point deadline);
  Status SetUpSession(Connection& c, Clock::time_point deadline);
  // Whether a connected session fits target_session_attrs, and whether it
  // is of the preferred kind.
  struct Fit {
    bool acceptable = false;
    bool preferred = false;
  };
  Fit FitOf(Connection& c, Clock::time_point deadline);
  void Use(std::unique_ptr<Connection> c, std::size_t host, const std::string& why);
  void AdvanceProbe();
  bool OnPreferredHost() const;
  void SetReady(bool ready, const std::string& reason);
  void Log(const std::string& line) const;

  enum class RunEnd { kAnswered, kNotSent, kServerGone, kLost };
  // One run of a translated statement whose result columns SQLite named
  // `columns`.
  Result Run(const std::string& sql, const std::vector<std::string>& columns,
             Clock::time_point deadline, RunEnd* end);

  std::string location_;
  std::string name_;
  StoreOptions options_;
  std::chrono::milliseconds budget_ = kDefaultStatementTimeout;
  std::unique_ptr<SchemaGuard> guard_;
  std::vector<Host> hosts_;
  std::string target_;  // target_session_attrs, lower case; "any" when unset
  std::unique_ptr<Connection> conn_;
  std::size_t conn_host_ = 0;
  bool ever_connected_ = false;
  // The connection's database has the host-name index (host_index.h).
  bool has_host_index_ = false;
  std::uint64_t index_answers_ = 0;
  // A connection being made to a preferred host, and when to look again.
  std::unique_ptr<Connection> probe_;
  std::size_t probe_host_ = 0;
  Clock::time_point probe_due_;
  Clock::time_point probe_deadline_;
  // CurrentReadiness, read by other threads.
  std::atomic<bool> ready_{false};
  mutable std::mutex reason_mu_;
  std::string not_ready_reason_;  // guarded by reason_mu_
};

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_PG_PG_STORE_H_
