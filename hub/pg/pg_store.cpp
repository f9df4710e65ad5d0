// Copyright the qxr authors.
// The hub on PostgreSQL. Read-only three ways, none of them by reading the
// text alone: the role needs only SELECT on the two tables (docs/operating.md), every
// session runs with default_transaction_read_only, and a statement passes
// only when SQLite prepared it against the hub schema under the file
// store's guard and the translator understood it as one SELECT of the
// hub's dialect; it then travels as a single extended-protocol query, which
// the server itself refuses to split into several.
//
// Bounded on our side: libpq is driven without blocking (connecting,
// setting the session up, each statement), every wait is a poll() up to
// the statement's deadline, and a statement past it is cancelled and its
// connection given up unless it comes back at once. The hosts of a
// multi-host text are tried one at a time, each for its share of the time
// left, so that one that does not answer only costs its share.
#include "hub/pg/pg_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "hub/pg/pg_handles.h"
#include "hub/sql/host_index.h"
#include "hub/sql/pg_dialect.h"
#include "hub/sql/statement_shape.h"
#include "hub/sqlite/guard.h"
#include "hub/sqlite/sqlite_store.h"
#include "support/numbers.h"

namespace QXR {
namespace Hub {
namespace {

using Clock = std::chrono::steady_clock;

// A statement's deadline lies this far behind its budget, so that the
// server's own statement_timeout (the budget) names the time-out first.
constexpr std::chrono::milliseconds kDeadlineMargin{25};
// How long a cancelled statement may take to come back before its
// connection is given up.
constexpr std::chrono::milliseconds kCancelGrace{50};
// The least a host is given to answer, however little time is left.
constexpr std::chrono::milliseconds kLeastHostShare{100};
// How long a connection to a preferred host may take to be made.
constexpr std::chrono::seconds kProbeBudget{10};

// libpq's messages run over several lines ("connection to server ... failed:
// ...\n\tIs the server running ...?\n"); a fault or an error is one line.
std::string OneLine(const char* text) {
  std::string out;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\r' || *p == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += *p;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

StatusOr<PgConninfoHandle> Parse(const std::string& location) {
  char* error = nullptr;
  PgConninfoHandle options(PQconninfoParse(location.c_str(), &error));
  if (!options) {
    std::string why = error != nullptr ? OneLine(error) : "out of memory";
    PQfreemem(error);
    return Status::InvalidArgument("connection text does not parse: " + why);
  }
  return options;
}

const char* Find(const PQconninfoOption* options, const char* keyword) {
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, keyword) == 0) {
      return o->val != nullptr && *o->val != '\0' ? o->val : nullptr;
    }
  }
  return nullptr;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::vector<std::string> Split(const char* list) {
  std::vector<std::string> items;
  if (list == nullptr) return items;
  std::string item;
  for (const char* p = list;; ++p) {
    if (*p == ',' || *p == '\0') {
      items.push_back(item);
      item.clear();
      if (*p == '\0') break;
    } else {
      item += *p;
    }
  }
  return items;
}

Result Refused(const std::string& why) {
  return Result::Fault(FaultKind::kRefused, "statement refused: " + why);
}

Result TimedOut(std::chrono::milliseconds budget) {
  return Result::Fault(FaultKind::kTimedOut,
                       "statement timed out after " + std::to_string(budget.count()) + " ms");
}

// Waits until `fd` can be read (or written) or `deadline` comes; false at
// the deadline.
bool WaitFor(int fd, bool write, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let libpq find the error
    if (n == 0 && Clock::now() >= deadline) return false;
  }
}

// Whether the server sent the error of a session it ends: it is shutting
// down, cannot take the statement now, or a standby gave the statement up
// for its recovery. The statement is then sent once more elsewhere.
bool ServerGoesAway(const char* sqlstate) {
  if (sqlstate == nullptr) return false;
  const std::string s = sqlstate;
  return s == "57P01" || s == "57P02" || s == "57P03" || s == "40001";
}

// What the results of one statement have given so far.
struct Collected {
  explicit Collected(const ReplySize& size) : reply_size(size), bytes(size.Envelope()) {}
  const ReplySize& reply_size;
  const std::vector<std::string>* columns = nullptr;  // SQLite's names
  bool have_columns = false;
  std::vector<Row> rows;
  // Charged as the SQLite hub charges a result (sqlite_store.cpp): each row
  // and value by what its reply will hold and by its memory here.
  std::size_t bytes;
  std::size_t row_memory = 0;
  bool capped = false;
  Result fault;  // the first fault; the remaining results are drained
};

void TakeRow(const PGresult* res, int r, int fields, Collected* got) {
  got->bytes += got->reply_size.Row() + got->row_memory;
  Row row;
  row.reserve(static_cast<std::size_t>(fields));
  for (int i = 0; i < fields; ++i) {
    const std::string& column = (*got->columns)[static_cast<std::size_t>(i)];
    if (PQgetisnull(res, r, i) != 0) {
      got->bytes += got->reply_size.Value(column, nullptr);
      row.emplace_back(std::nullopt);
      continue;
    }
    const auto length = static_cast<std::size_t>(PQgetlength(res, r, i));
    // Both bounds before the value is copied: the SQLite hub's bound on one
    // value, and the reply cap.
    if (length > SqliteStore::kMaxValueBytes) {
      got->fault = Result::Fault(FaultKind::kFailed, "string or blob too big");
      return;
    }
    const std::string_view value(PQgetvalue(res, r, i), length);
    got->bytes += got->reply_size.Value(column, &value);
    if (got->bytes > PgStore::kMaxReplyBytes) break;  // never copied
    if (value.find('\0') != std::string_view::npos) {
      got->fault =
          Result::Fault(FaultKind::kFailed, "value of column " + column +
                                                " holds a NUL byte, which a reply cannot carry");
      return;
    }
    row.emplace_back(std::string(value));
  }
  if (got->bytes <= PgStore::kMaxReplyBytes) got->rows.push_back(std::move(row));
}

// The rows of one result (a single row, or the end of the rows).
void TakeRows(const PGresult* res, Collected* got) {
  const int fields = PQnfields(res);
  if (!got->have_columns) {
    got->have_columns = true;
    if (static_cast<std::size_t>(fields) != got->columns->size()) {
      got->fault =
          Result::Fault(FaultKind::kFailed, "the database answered " + std::to_string(fields) +
                                                " columns for a statement of " +
                                                std::to_string(got->columns->size()));
      return;
    }
    got->row_memory = 3 * sizeof(Row) + static_cast<std::size_t>(fields) * sizeof(Value);
  }
  for (int r = 0; r < PQntuples(res) && got->bytes <= PgStore::kMaxReplyBytes && got->fault.ok();
       ++r) {
    TakeRow(res, r, fields, got);
  }
  if (got->bytes > PgStore::kMaxReplyBytes) {
    got->rows.clear();
    got->capped = true;
  }
}

}  // namespace

// One host of the connection text, and how it fared.
struct PgStore::Host {
  std::string host;
  std::string hostaddr;
  std::string port;
  Clock::time_point bad_until{};
  std::string Label() const {
    std::string label;
    if (!host.empty()) label += "host=" + host;
    if (!hostaddr.empty()) label += std::string(label.empty() ? "" : " ") + "hostaddr=" + hostaddr;
    if (!port.empty()) label += std::string(label.empty() ? "" : " ") + "port=" + port;
    return label.empty() ? "the default host" : label;
  }
};

// One libpq connection, driven without blocking.
class PgStore::Connection {
 public:
  // Starts connecting with the given keywords and values (null-ended).
  static std::unique_ptr<Connection> Start(const std::vector<const char*>& keywords,
                                           const std::vector<const char*>& values) {
    auto c = std::unique_ptr<Connection>(new Connection());
    c->conn_ = PQconnectStartParams(keywords.data(), values.data(), 0);
    return c;
  }
  ~Connection() {
    if (conn_ != nullptr) PQfinish(conn_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  PGconn* get() const { return conn_; }

  enum class Step { kPending, kReady, kFailed };
  // One step of connecting, waiting at most until `deadline` for the
  // socket (now: no wait).
  Step Advance(Clock::time_point deadline) {
    if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD) return Step::kFailed;
    if (ready_) return Step::kReady;
    if (PQsocket(conn_) >= 0 && !WaitFor(PQsocket(conn_), want_write_, deadline)) {
      return Step::kPending;
    }
    switch (PQconnectPoll(conn_)) {
      case PGRES_POLLING_OK:
        ready_ = true;
        // Every later write may not block either (closing included).
        PQsetnonblocking(conn_, 1);
        // Notices are not shown; one only is heard: the error of a server
        // that ends the session while it is idle (libpq tells it as a
        // notice), after which a statement would be lost unsent.
        PQsetNoticeReceiver(conn_, &Connection::HearNotice, this);
        return Step::kReady;
      case PGRES_POLLING_FAILED:
        return Step::kFailed;
      case PGRES_POLLING_WRITING:
        want_write_ = true;
        return Step::kPending;
      default:
        want_write_ = false;
        return Step::kPending;
    }
  }

  // Connects to its end or to `deadline`.
  Status Finish(Clock::time_point deadline) {
    for (;;) {
      const Step step = Advance(deadline);
      if (step == Step::kReady) return Status::Ok();
      if (step == Step::kFailed) return Status::Unavailable(Error());
      if (Clock::now() >= deadline) return Status::Unavailable("no answer in time");
    }
  }

  // Whether the server answered at all, even to refuse (a wrong role or
  // database): its own message is in the error.
  bool ServerAnswered() const {
    const std::string e = Error();
    return e.find("FATAL:") != std::string::npos || e.find("ERROR:") != std::string::npos;
  }

  std::string Error() const {
    if (conn_ == nullptr) return "out of memory";
    std::string e = OneLine(PQerrorMessage(conn_));
    return e.empty() ? "the connection failed" : e;
  }

  // Sends `sql` and waits for its results until `deadline`. Rows are
  // handed to `take`; `sent` is set once the whole statement was written.
  // Answers false when the connection broke or the deadline came (then
  // `late` is set).
  // A statement of the hub (`statement`) travels as one extended-protocol
  // query, which the server never splits into several, its rows one at a
  // time; the store's own SQL as a simple query.
  template <typename Take>
  bool Query(const char* sql, bool statement, Clock::time_point deadline, Take&& take, bool* sent,
             bool* late) {
    *sent = false;
    *late = false;
    const int queued = statement
                           ? PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0)
                           : PQsendQuery(conn_, sql);
    if (queued == 0) return false;
    if (statement) PQsetSingleRowMode(conn_);
    for (;;) {
      const int flushed = PQflush(conn_);
      if (flushed == 0) break;
      if (flushed < 0) return false;
      if (!WaitFor(PQsocket(conn_), true, deadline)) {
        *late = true;
        return false;
      }
      if (PQconsumeInput(conn_) == 0) return false;
    }
    *sent = true;
    for (;;) {
      while (PQisBusy(conn_) != 0) {
        if (!WaitFor(PQsocket(conn_), false, deadline)) {
          *late = true;
          return false;
        }
        if (PQconsumeInput(conn_) == 0) return false;
      }
      PGresult* raw = PQgetResult(conn_);
      if (raw == nullptr) return PQstatus(conn_) == CONNECTION_OK;
      PgResultHandle res(raw);
      take(raw);
    }
  }

  // Commands or a one-value query of the store's own, within `deadline`:
  // the first value, or the server's message (and its SQLSTATE in
  // `sqlstate_out`).
  StatusOr<std::string> Exec(const std::string& sql, Clock::time_point deadline,
                             std::string* sqlstate_out = nullptr) {
    std::string value;
    std::string error;
    std::string sqlstate;
    bool sent = false;
    bool late = false;
    const bool ok = Query(
        sql.c_str(), false, deadline,
        [&](PGresult* res) {
          const ExecStatusType status = PQresultStatus(res);
          if (status == PGRES_TUPLES_OK && PQntuples(res) > 0 && PQnfields(res) > 0) {
            value = PQgetvalue(res, 0, 0);
          } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && error.empty()) {
            error = OneLine(PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY));
            const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
            sqlstate = state != nullptr ? state : "";
            if (error.empty()) error = OneLine(PQresultErrorMessage(res));
          }
        },
        &sent, &late);
    if (late) return Status::Unavailable("no answer in time");
    if (!ok) return Status::Unavailable(Error());
    if (sqlstate_out != nullptr) *sqlstate_out = sqlstate;
    if (!error.empty()) return Status::Failed(error);
    return value;
  }

  // Whether an idle connection is still there: the server may have ended
  // it meanwhile (shutting down, a restart), which shows as something to
  // read.
  bool StillThere() {
    if (told_ending_ || PQstatus(conn_) != CONNECTION_OK) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    if (PQconsumeInput(conn_) == 0) return false;
    return !told_ending_ && PQstatus(conn_) == CONNECTION_OK;
  }

  // Whether the server said, between statements, that it ends the
  // session (shutting down, or a standby's recovery): a statement sent
  // after that never ran.
  bool ToldEnding() const { return told_ending_; }

  // Asks the server to stop the statement that runs, without waiting:
  // libpq's cancel opens a connection of its own and waits for the server,
  // which may not answer at all. One at a time per connection.
  void CancelWithoutWaiting() {
    if (cancel_sent_) return;
    PGcancel* cancel = PQgetCancel(conn_);
    if (cancel == nullptr) return;
    cancel_sent_ = true;
    std::thread([cancel] {
      char ignored[256];
      (void)PQcancel(cancel, ignored, sizeof ignored);
      PQfreeCancel(cancel);
    }).detach();
  }

  // After a cancel: whether the statement's results came to their end
  // within `until`, the connection ready for the next.
  bool Drained(Clock::time_point until) {
    for (;;) {
      while (PQisBusy(conn_) != 0) {
        if (!WaitFor(PQsocket(conn_), false, until)) return false;
        if (PQconsumeInput(conn_) == 0) return false;
      }
      PGresult* raw = PQgetResult(conn_);
      if (raw == nullptr) break;
      PQclear(raw);
    }
    cancel_sent_ = false;
    return PQstatus(conn_) == CONNECTION_OK;
  }

 private:
  Connection() = default;
  PGconn* conn_ = nullptr;
  static void HearNotice(void* self, const PGresult* notice) {
    if (ServerGoesAway(PQresultErrorField(notice, PG_DIAG_SQLSTATE))) {
      static_cast<Connection*>(self)->told_ending_ = true;
    }
  }

  bool ready_ = false;
  bool want_write_ = true;
  bool cancel_sent_ = false;
  bool told_ending_ = false;
};

bool IsPostgresLocation(const std::string& location) {
  if (StartsWith(location, "postgresql://") || StartsWith(location, "postgres://")) return true;
  if (location.find('=') == std::string::npos) return false;
  return Parse(location).ok();
}

std::string PostgresDisplayName(const std::string& location) {
  StatusOr<PgConninfoHandle> options = Parse(location);
  if (!options.ok()) return "PostgreSQL database (connection text does not parse)";
  std::string name;
  for (const char* keyword : {"host", "hostaddr", "port", "dbname", "user"}) {
    const char* value = Find(options->get(), keyword);
    if (value == nullptr) continue;
    if (!name.empty()) name += ' ';
    name += std::string(keyword) + "=" + value;
  }
  return name.empty() ? "PostgreSQL database (libpq defaults)" : name;
}

Status CheckPostgresLocation(const std::string& location) {
  StatusOr<PgConninfoHandle> options = Parse(location);
  if (!options.ok()) return options.status();
  if (Find(options->get(), "password") != nullptr) {
    return Status::InvalidArgument(
        "the connection text holds a password; give it in a password file (PGPASSFILE, "
        "~/.pgpass) or a service file instead");
  }
  return Status::Ok();
}

PgStore::PgStore(Key /*key*/, std::string location, std::string name, const StoreOptions& options)
    : location_(std::move(location)), name_(std::move(name)), options_(options) {
  budget_ = options.budget.count() > 0 ? options.budget : kDefaultStatementTimeout;
}

PgStore::~PgStore() = default;

StatusOr<std::unique_ptr<PgStore>> PgStore::Open(const std::string& location,
                                                 const StoreOptions& options) {
  Status checked = CheckPostgresLocation(location);
  if (!checked.ok()) return checked;
  StatusOr<PgConninfoHandle> parsed = Parse(location);
  if (!parsed.ok()) return parsed.status();
  auto store = std::make_unique<PgStore>(Key(), location, PostgresDisplayName(location), options);
  const std::string what = "PostgreSQL hub " + store->name_;
  StatusOr<std::unique_ptr<SchemaGuard>> guard = SchemaGuard::Make();
  if (!guard.ok()) return Status::Unavailable(what + ": " + guard.status().message());
  store->guard_ = std::move(*guard);

  // The hosts, one by one, as libpq lists them: as many ports as hosts, or
  // one for all.
  const std::vector<std::string> hosts = Split(Find(parsed->get(), "host"));
  const std::vector<std::string> addrs = Split(Find(parsed->get(), "hostaddr"));
  const std::vector<std::string> ports = Split(Find(parsed->get(), "port"));
  const std::size_t count = std::max({hosts.size(), addrs.size(), std::size_t{1}});
  for (std::size_t h = 0; h < count; ++h) {
    Host host;
    if (h < hosts.size()) host.host = hosts[h];
    if (h < addrs.size()) host.hostaddr = addrs[h];
    if (ports.size() == 1) host.port = ports[0];
    if (h < ports.size() && ports.size() > 1) host.port = ports[h];
    store->hosts_.push_back(std::move(host));
  }
  const char* target = Find(parsed->get(), "target_session_attrs");
  store->target_ = target != nullptr ? target : "any";
  for (char& c : store->target_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::set<std::string> kTargets = {"any",        "primary",   "standby",
                                                 "read-write", "read-only", "prefer-standby"};
  if (kTargets.count(store->target_) == 0) {
    return Status::InvalidArgument("target_session_attrs " + store->target_ + " is not known");
  }

  // Where the owner's store before was: a first connection elsewhere is a
  // move.
  for (std::size_t h = 0; h < store->hosts_.size() && !options.last_host.empty(); ++h) {
    if (store->hosts_[h].Label() != options.last_host) continue;
    store->conn_host_ = h;
    store->ever_connected_ = true;
    break;
  }

  const Clock::time_point deadline = Clock::now() + store->budget_;
  bool reached = false;
  Status s = store->Connect(deadline, &reached);
  if (!s.ok()) {
    // No server answers now: the store is made all the same and each
    // statement says why until one does, so that a hub server can come up
    // before its database. A server that answers and refuses (a wrong
    // role or database) is a mistake to report at once.
    if (reached) return Status::Unavailable(what + ": " + s.message());
    store->SetReady(false, what + ": " + s.message());
    return store;
  }
  for (const char* table : {"z3srv.inodests", "qxr.qxrdply"}) {
    if (!options.check_tables) break;
    StatusOr<std::string> probe =
        store->conn_->Exec(std::string("SELECT 1 FROM ") + table + " LIMIT 0", deadline);
    if (!probe.ok()) return Status::Unavailable(what + ": " + probe.status().message());
  }
  return store;
}

StatusOr<std::unique_ptr<PgStore::Connection>> PgStore::StartTo(std::size_t h) {
  StatusOr<PgConninfoHandle> parsed = Parse(location_);
  if (!parsed.ok()) return parsed.status();
  const Host& host = hosts_[h];
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  std::set<std::string> given;
  for (const PQconninfoOption* o = parsed->get(); o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string k = o->keyword;
    // The host is this one alone; the kind of session is ours to judge.
    if (k == "host" || k == "hostaddr" || k == "port" || k == "target_session_attrs" ||
        k == "connect_timeout") {
      continue;
    }
    keywords.push_back(o->keyword);
    values.push_back(o->val);
    given.insert(k);
  }
  if (!host.host.empty()) {
    keywords.push_back("host");
    values.push_back(host.host.c_str());
  }
  if (!host.hostaddr.empty()) {
    keywords.push_back("hostaddr");
    values.push_back(host.hostaddr.c_str());
  }
  if (!host.port.empty()) {
    keywords.push_back("port");
    values.push_back(host.port.c_str());
  }
  // What the text says nothing of: a server gone without a word is found
  // by keepalives and by unanswered writes, also while no statement runs.
  static const std::pair<const char*, const char*> kDefaults[] = {
      {"fallback_application_name", "qxrhub"},
      {"keepalives", "1"},
      {"keepalives_idle", "10"},
      {"keepalives_interval", "5"},
      {"keepalives_count", "3"},
      {"tcp_user_timeout", "10000"}};
  for (const auto& d : kDefaults) {
    if (given.count(d.first) > 0) continue;
    keywords.push_back(d.first);
    values.push_back(d.second);
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  std::unique_ptr<Connection> c = Connection::Start(keywords, values);
  if (c->get() == nullptr) return Status::Unavailable("out of memory");
  return c;
}

StatusOr<std::unique_ptr<PgStore::Connection>> PgStore::ConnectTo(std::size_t h,
                                                                  Clock::time_point deadline) {
  // The text's connect_timeout, when it gives one, bounds each host too.
  StatusOr<PgConninfoHandle> parsed = Parse(location_);
  if (!parsed.ok()) return parsed.status();
  if (const char* timeout = Find(parsed->get(), "connect_timeout")) {
    // Read as libpq reads it, an int; a text it refuses gets the shortest bound.
    const StatusOr<int> given =
        ParseNumber(std::string_view(timeout), std::numeric_limits<int>::min(),
                    std::numeric_limits<int>::max());
    const int seconds = given.ok() ? std::max(1, *given) : 1;
    deadline = std::min(deadline, Clock::now() + std::chrono::seconds(seconds));
  }
  StatusOr<std::unique_ptr<Connection>> started = StartTo(h);
  if (!started.ok()) return started.status();
  std::unique_ptr<Connection> c = std::move(*started);
  Status s = c->Finish(deadline);
  if (!s.ok()) {
    if (c->ServerAnswered()) return Status::Failed(s.message());
    return s;
  }
  return c;
}

PgStore::Fit PgStore::FitOf(Connection& c, Clock::time_point deadline) {
  Fit fit;
  bool standby = false;
  if (const char* hot = PQparameterStatus(c.get(), "in_hot_standby")) {
    standby = std::strcmp(hot, "on") == 0;
  } else {
    StatusOr<std::string> recovery = c.Exec("SELECT pg_catalog.pg_is_in_recovery()", deadline);
    if (!recovery.ok()) return fit;
    standby = *recovery == "t";
  }
  const char* ro = PQparameterStatus(c.get(), "default_transaction_read_only");
  const bool read_only = standby || (ro != nullptr && std::strcmp(ro, "on") == 0);
  if (target_ == "any") {
    fit.acceptable = fit.preferred = true;
  } else if (target_ == "primary") {
    fit.acceptable = fit.preferred = !standby;
  } else if (target_ == "standby") {
    fit.acceptable = fit.preferred = standby;
  } else if (target_ == "read-write") {
    fit.acceptable = fit.preferred = !read_only;
  } else if (target_ == "read-only") {
    fit.acceptable = fit.preferred = read_only;
  } else {  // prefer-standby
    fit.acceptable = true;
    fit.preferred = standby;
  }
  return fit;
}

Status PgStore::SetUpSession(Connection& c, Clock::time_point deadline) {
  const char* encoding = PQparameterStatus(c.get(), "server_encoding");
  if (encoding == nullptr || std::strcmp(encoding, "UTF8") != 0) {
    return Status::Failed(std::string("the database's encoding is ") +
                          (encoding != nullptr ? encoding : "unknown") +
                          "; a hub database is UTF8");
  }
  // search_path '' leaves only pg_catalog, so no name of a statement can
  // find a function or table another role has placed in a schema. The
  // bounds of the session: time, sorting memory, time in a transaction.
  const std::string setup =
      "SET default_transaction_read_only = on; "
      "SET search_path = ''; "
      "SET standard_conforming_strings = on; "
      "SET client_encoding = 'UTF8'; "
      "SET max_parallel_workers_per_gather = 0; "
      "SET synchronize_seqscans = off; "
      "SET work_mem = '" +
      std::string(kPgWorkMem) +
      "'; "
      "SET idle_in_transaction_session_timeout = " +
      std::to_string(kPgIdleInTransactionMs) +
      "; "
      "SET statement_timeout = " +
      std::to_string(budget_.count());
  StatusOr<std::string> set = c.Exec(setup, deadline);
  if (!set.ok()) return set.status();
  // The spill to temporary files, where the role may set it (a grant of
  // its own, or the role's own setting, which then stands).
  std::string sqlstate;
  StatusOr<std::string> temp =
      c.Exec("SET temp_file_limit = '" + std::string(kPgTempFileLimit) + "'", deadline, &sqlstate);
  if (!temp.ok() && sqlstate != "42501") return temp.status();
  // Whether host look-ups may be answered from the host-name index.
  StatusOr<std::string> index =
      c.Exec("SELECT pg_catalog.to_regclass('z3srv.inodests_hostname') IS NOT NULL", deadline);
  if (!index.ok()) return index.status();
  has_host_index_ = *index == "t";
  return Status::Ok();
}

Status PgStore::Connect(Clock::time_point deadline, bool* reached) {
  conn_.reset();
  *reached = false;
  const Clock::time_point now = Clock::now();
  // The hosts in the order of the text, those that failed lately last.
  std::vector<std::size_t> order;
  for (std::size_t h = 0; h < hosts_.size(); ++h) {
    if (hosts_[h].bad_until <= now) order.push_back(h);
  }
  for (std::size_t h = 0; h < hosts_.size(); ++h) {
    if (hosts_[h].bad_until > now) order.push_back(h);
  }
  std::unique_ptr<Connection> fallback;
  std::size_t fallback_host = 0;
  std::string last = "no host answered";
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t h = order[k];
    const Clock::time_point at = Clock::now();
    if (at >= deadline) break;
    const auto share = std::max<Clock::duration>(
        kLeastHostShare, (deadline - at) / static_cast<long>(order.size() - k));
    StatusOr<std::unique_ptr<Connection>> c = ConnectTo(h, std::min(deadline, at + share));
    if (!c.ok()) {
      if (c.status().code() == Status::Code::kFailed) *reached = true;
      hosts_[h].bad_until = Clock::now() + kBadHostPause;
      last = hosts_[h].Label() + ": " + c.status().message();
      continue;
    }
    *reached = true;
    const Fit fit = FitOf(**c, deadline);
    if (!fit.acceptable) {
      last = hosts_[h].Label() + ": the session is not of the kind target_session_attrs asks";
      continue;
    }
    if (!fit.preferred) {
      if (!fallback) {
        fallback = std::move(*c);
        fallback_host = h;
      }
      continue;
    }
    Status s = SetUpSession(**c, deadline);
    if (!s.ok()) {
      last = hosts_[h].Label() + ": " + s.message();
      continue;
    }
    Use(std::move(*c), h, "");
    return Status::Ok();
  }
  if (fallback) {
    Status s = SetUpSession(*fallback, deadline);
    if (s.ok()) {
      Use(std::move(fallback), fallback_host, "");
      return Status::Ok();
    }
    last = hosts_[fallback_host].Label() + ": " + s.message();
  }
  return Status::Unavailable(last);
}

void PgStore::Use(std::unique_ptr<Connection> c, std::size_t host, const std::string& why) {
  const bool moved = conn_host_ != host && hosts_.size() > 1 && ever_connected_;
  if (moved) {
    Log(options_.owner + "'s PostgreSQL hub " + name_ + " moved from " +
        hosts_[conn_host_].Label() + " to " + hosts_[host].Label() +
        (why.empty() ? "" : ": " + why));
  }
  conn_ = std::move(c);
  conn_host_ = host;
  hosts_[host].bad_until = Clock::time_point();
  ever_connected_ = true;
  if (!OnPreferredHost()) {
    probe_due_ = std::min(
        probe_due_ == Clock::time_point() ? Clock::now() + kPreferredHostCheck : probe_due_,
        Clock::now() + kPreferredHostCheck);
  }
  SetReady(true, "");
}

bool PgStore::OnPreferredHost() const {
  if (!conn_) return false;
  if (target_ == "prefer-standby") {
    const char* hot = PQparameterStatus(conn_->get(), "in_hot_standby");
    const bool standby = hot != nullptr && std::strcmp(hot, "on") == 0;
    return standby && conn_host_ == 0;
  }
  return conn_host_ == 0;
}

void PgStore::AdvanceProbe() {
  if (!conn_ || OnPreferredHost() || hosts_.size() < 2) {
    probe_.reset();
    return;
  }
  const Clock::time_point now = Clock::now();
  if (!probe_) {
    if (probe_due_ == Clock::time_point() || now < probe_due_) return;
    probe_due_ = now + kPreferredHostCheck;
    // The next host that may be better than the one in use: an earlier
    // one, or for prefer-standby on a primary any other.
    const bool any_other = target_ == "prefer-standby" && conn_host_ != 0;
    const std::size_t limit = any_other ? hosts_.size() : conn_host_;
    if (limit == 0) return;
    probe_host_ = (probe_host_ + 1) % limit;
    if (probe_host_ == conn_host_) probe_host_ = (probe_host_ + 1) % limit;
    if (probe_host_ == conn_host_) return;
    // Started here, driven a step at a time below and at the next
    // statements, never waited for.
    probe_deadline_ = now + kProbeBudget;
    StatusOr<std::unique_ptr<Connection>> started = StartTo(probe_host_);
    if (!started.ok()) return;
    probe_ = std::move(*started);
  }
  const Connection::Step step = probe_->Advance(now);
  if (step == Connection::Step::kPending) {
    if (now >= probe_deadline_) probe_.reset();
    return;
  }
  if (step == Connection::Step::kFailed) {
    probe_.reset();
    return;
  }
  const Clock::time_point setup_deadline =
      now + std::min<Clock::duration>(budget_, std::chrono::seconds(1));
  const Fit fit = FitOf(*probe_, setup_deadline);
  const bool better =
      target_ == "prefer-standby" ? fit.preferred : fit.acceptable && probe_host_ < conn_host_;
  if (!better || !SetUpSession(*probe_, setup_deadline).ok()) {
    probe_.reset();
    return;
  }
  Use(std::move(probe_), probe_host_, "it is preferred and answers again");
}

void PgStore::Rest() { AdvanceProbe(); }

void PgStore::SetReady(bool ready, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(reason_mu_);
    not_ready_reason_ = ready ? "" : reason;
  }
  ready_.store(ready, std::memory_order_release);
}

Store::Readiness PgStore::CurrentReadiness() const {
  Readiness r;
  r.ready = ready_.load(std::memory_order_acquire);
  if (!r.ready) {
    std::lock_guard<std::mutex> lock(reason_mu_);
    r.reason = not_ready_reason_;
  }
  return r;
}

std::string PgStore::host() const { return conn_ ? hosts_[conn_host_].Label() : std::string(); }

void PgStore::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

void PgStore::SetStatementTimeout(std::chrono::milliseconds budget) {
  budget_ = budget.count() > 0 ? budget : kDefaultStatementTimeout;
  if (!conn_) return;  // the next connection sets it
  StatusOr<std::string> set = conn_->Exec(
      "SET statement_timeout = " + std::to_string(budget_.count()), Clock::now() + budget_);
  if (!set.ok()) conn_.reset();
}

Result PgStore::Select(std::string_view sql) {
  // As the file store answers them, before anything else.
  if (sql.find('\0') != std::string_view::npos) return Refused("it holds a NUL byte");
  if (sql.size() > static_cast<std::size_t>(Guard::kMaxStatementBytes)) {
    return Result::Fault(FaultKind::kFailed, "statement too long");
  }
  std::vector<std::string> columns;
  Result judged = guard_->Check(sql, &columns);
  if (!judged.ok()) return judged;
  StatusOr<std::string> translated = TranslateToPostgres(sql);
  if (!translated.ok()) return Refused(translated.status().message());
  // A host look-up is answered from the host-name index where the
  // database has it (host_index.h).
  const std::optional<HostLookup> lookup =
      ReadHostLookup(ShapeOf(sql), static_cast<std::size_t>(Guard::kMaxLikePatternBytes));

  const Clock::time_point deadline = Clock::now() + budget_ + kDeadlineMargin;
  AdvanceProbe();
  const std::string what = "PostgreSQL hub " + name_;
  for (int attempt = 0;; ++attempt) {
    if (conn_ && !conn_->StillThere()) {
      hosts_[conn_host_].bad_until = Clock::now() + kBadHostPause;
      conn_.reset();
    }
    if (!conn_) {
      bool reached = false;
      Status s = Connect(deadline, &reached);
      if (!s.ok()) {
        if (Clock::now() >= deadline - kDeadlineMargin) {
          SetReady(false, what + ": " + s.message());
          return Result::Fault(FaultKind::kUnavailable, what + ": no host answered within " +
                                                            std::to_string(budget_.count()) +
                                                            " ms: " + s.message());
        }
        SetReady(false, what + ": " + s.message());
        return Result::Fault(FaultKind::kUnavailable, what + ": " + s.message());
      }
    }
    RunEnd end = RunEnd::kAnswered;
    const bool indexed = lookup && has_host_index_;
    Result result = Run(indexed ? PostgresIndexedStatement(*lookup, *translated) : *translated,
                        columns, deadline, &end);
    if (end == RunEnd::kAnswered) {
      if (indexed && result.ok()) ++index_answers_;
      if (result.ok()) result.columns = std::move(columns);
      if (result.fault != FaultKind::kUnavailable) SetReady(true, "");
      return result;
    }
    const std::string host = hosts_[conn_host_].Label();
    if (end == RunEnd::kServerGone) hosts_[conn_host_].bad_until = Clock::now() + kBadHostPause;
    conn_.reset();
    if (end == RunEnd::kLost) {
      SetReady(false, what + ": " + result.reason);
      return Result::Fault(FaultKind::kUnavailable,
                           what + ": the connection to " + host +
                               " was lost while the statement ran: " + result.reason);
    }
    // Not sent, or given up by a server going away: once more, elsewhere.
    if (attempt == 1 || Clock::now() >= deadline) {
      SetReady(false, what + ": " + result.reason);
      return Result::Fault(FaultKind::kUnavailable, what + ": " + result.reason);
    }
  }
}

Result PgStore::Run(const std::string& sql, const std::vector<std::string>& columns,
                    Clock::time_point deadline, RunEnd* end) {
  *end = RunEnd::kAnswered;
  Collected got(options_.reply_size != nullptr ? *options_.reply_size : SoapReplySize());
  got.columns = &columns;
  bool server_gone = false;
  std::string gone_why;
  PGconn* pg = conn_->get();
  bool sent = false;
  bool late = false;
  const bool ok = conn_->Query(
      sql.c_str(), true, deadline,
      [&](PGresult* res) {
        if (!got.fault.ok() || got.capped) return;
        const ExecStatusType status = PQresultStatus(res);
        if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
          TakeRows(res, &got);
          // Stopped on the server: the rest is not read.
          if (got.capped || !got.fault.ok()) conn_->CancelWithoutWaiting();
          return;
        }
        if (status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
          got.fault = Refused("it is not a query");
          return;
        }
        const char* sqlstate = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        const std::string message = OneLine(PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY));
        const std::string state = sqlstate != nullptr ? sqlstate : "";
        if (state == "57014") {
          got.fault = TimedOut(budget_);
        } else if (state == "25006") {
          got.fault = Refused(message);
        } else if (ServerGoesAway(sqlstate)) {
          server_gone = true;
          gone_why = message;
          got.fault = Result::Fault(FaultKind::kUnavailable, message);
        } else {
          got.fault = Result::Fault(FaultKind::kFailed,
                                    message.empty() ? OneLine(PQresultErrorMessage(res)) : message);
        }
      },
      &sent, &late);
  if (late) {
    // Past the deadline: the server is asked to stop, and the connection
    // kept only when the statement comes back at once.
    conn_->CancelWithoutWaiting();
    if (!conn_->Drained(Clock::now() + kCancelGrace)) {
      hosts_[conn_host_].bad_until = Clock::now() + kBadHostPause;
      conn_.reset();
    }
    return TimedOut(budget_);
  }
  if (server_gone) {
    *end = RunEnd::kServerGone;
    return Result::Fault(FaultKind::kUnavailable, gone_why);
  }
  if (!ok || PQstatus(pg) != CONNECTION_OK) {
    // A session the server said it ended never ran the statement: it goes
    // elsewhere, as one the server gave up.
    if (conn_->ToldEnding()) {
      *end = RunEnd::kServerGone;
    } else {
      *end = sent ? RunEnd::kLost : RunEnd::kNotSent;
    }
    return Result::Fault(FaultKind::kUnavailable, OneLine(PQerrorMessage(pg)));
  }
  if (got.capped) {
    return Result::Fault(FaultKind::kFailed,
                         "statement result exceeds " + std::to_string(kMaxReplyBytes) + " bytes");
  }
  if (!got.fault.ok()) return std::move(got.fault);
  return Result::Rows({}, std::move(got.rows));
}

}  // namespace Hub
}  // namespace QXR
