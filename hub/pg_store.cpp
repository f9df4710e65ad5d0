// Copyright the qxr authors.
// The hub on PostgreSQL. Read-only three ways, none of them by reading the
// text alone: the role needs only SELECT on the two tables (README), every
// session runs with default_transaction_read_only, and a statement passes
// only when the translator understood it as one SELECT of the hub's
// dialect; it then travels as a single extended-protocol query, which the
// server itself refuses to split into several.
#include "hub/pg_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "hub/guard.h"
#include "hub/host_index.h"
#include "hub/pg_dialect.h"
#include "hub/soap.h"
#include "hub/statement_shape.h"

namespace QXR {
namespace Hub {
namespace {

// Bounds of the wait for one host to answer when the connection text names
// none: the statement budget, but never below libpq's own least useful
// value nor above what a statement should wait for a host that is gone.
constexpr long kMinConnectSeconds = 2;
constexpr long kMaxConnectSeconds = 10;

struct OptionsFree {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsFree>;

struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultHandle = std::unique_ptr<PGresult, ResultClear>;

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

StatusOr<Options> Parse(const std::string& location) {
  char* error = nullptr;
  Options options(PQconninfoParse(location.c_str(), &error));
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

const std::set<std::string>& HubColumns() {
  static const std::set<std::string> c = {
      "node",   "thrunode", "product", "hostaddr", "z3online",   "version", "reserved", "targetmsn",
      "nodeid", "command",  "retval",  "retmsgid", "retmsgparm", "context", "gtransid"};
  return c;
}

std::string ColumnName(const PGresult* res, int i) {
  std::string name = PQfname(res, i);
  if (PQftable(res, i) != InvalidOid && HubColumns().count(name) > 0) {
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return name;
}

bool IsLostConnection(const char* sqlstate) {
  if (sqlstate == nullptr) return false;
  const std::string s = sqlstate;
  // Connection exceptions, the server shutting down or starting, and a
  // standby cancelling for a recovery conflict: all worth one more try.
  return StartsWith(s, "08") || s == "57P01" || s == "57P02" || s == "57P03" || s == "40001";
}

Result Refused(const std::string& why) {
  return Result::Fault(FaultKind::kRefused, "statement refused: " + why);
}

// The fault of a failed result: the time-out, a refusal of the read-only
// session, or the server's message. `lost` is set when the connection is
// gone (or going), so that the statement may be run once more.
Result ErrorFault(const PGresult* res, PGconn* conn, std::chrono::milliseconds budget, bool* lost) {
  const char* sqlstate = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const std::string message = OneLine(PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY));
  const std::string state = sqlstate != nullptr ? sqlstate : "";
  if (state == "57014") {
    return Result::Fault(FaultKind::kTimedOut,
                         "statement timed out after " + std::to_string(budget.count()) + " ms");
  }
  if (state == "25006") return Refused(message);
  if (IsLostConnection(sqlstate) || PQstatus(conn) != CONNECTION_OK) *lost = true;
  return Result::Fault(FaultKind::kFailed,
                       message.empty() ? OneLine(PQerrorMessage(conn)) : message);
}

// Asks the server to stop the statement that runs on `conn`; its results
// are still read to their end by the caller.
void CancelRunning(PGconn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  char ignored[256];
  (void)PQcancel(cancel, ignored, sizeof ignored);
  PQfreeCancel(cancel);
}

// What the results of one statement have given so far.
struct Collected {
  std::vector<std::string> columns;
  bool have_columns = false;
  std::vector<Row> rows;
  // Charged as the SQLite hub charges a result (store.cpp): each row and
  // value by what its reply envelope will hold and by its memory here.
  std::size_t bytes = EncodedEnvelopeBytes();
  std::size_t row_memory = 0;
  bool capped = false;
  Result fault;  // the first fault; the remaining results are drained
};

void TakeRow(const PGresult* res, int r, int fields, Collected* got) {
  got->bytes += EncodedRowBytes() + got->row_memory;
  Row row;
  row.reserve(static_cast<std::size_t>(fields));
  for (int i = 0; i < fields; ++i) {
    const std::string& column = got->columns[static_cast<std::size_t>(i)];
    if (PQgetisnull(res, r, i) != 0) {
      got->bytes += EncodedValueBytes(column, nullptr);
      row.emplace_back(std::nullopt);
      continue;
    }
    const std::string_view value(PQgetvalue(res, r, i),
                                 static_cast<std::size_t>(PQgetlength(res, r, i)));
    got->bytes += EncodedValueBytes(column, &value);
    if (got->bytes > PgStore::kMaxReplyBytes) break;  // never copied
    row.emplace_back(std::string(value));
  }
  if (got->bytes <= PgStore::kMaxReplyBytes) got->rows.push_back(std::move(row));
}

// The rows of one result (a single row, or the end of the rows); the first
// result names the columns.
void TakeRows(const PGresult* res, Collected* got) {
  const int fields = PQnfields(res);
  if (!got->have_columns) {
    got->have_columns = true;
    for (int i = 0; i < fields; ++i) got->columns.push_back(ColumnName(res, i));
    got->row_memory = 3 * sizeof(Row) + static_cast<std::size_t>(fields) * sizeof(Value);
    if (fields == 0) {
      got->fault = Refused("it is not a query");
      return;
    }
  }
  for (int r = 0; r < PQntuples(res) && got->bytes <= PgStore::kMaxReplyBytes; ++r) {
    TakeRow(res, r, fields, got);
  }
  if (got->bytes > PgStore::kMaxReplyBytes) {
    got->rows.clear();
    got->capped = true;
  }
}

void TakeResult(const PGresult* res, PGconn* conn, std::chrono::milliseconds budget, bool* lost,
                Collected* got) {
  const ExecStatusType status = PQresultStatus(res);
  if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
    TakeRows(res, got);
    if (got->capped) CancelRunning(conn);
  } else if (status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
    got->fault = Refused("it is not a query");
  } else {
    got->fault = ErrorFault(res, conn, budget, lost);
  }
}

}  // namespace

bool IsPostgresLocation(const std::string& location) {
  if (StartsWith(location, "postgresql://") || StartsWith(location, "postgres://")) return true;
  if (location.find('=') == std::string::npos) return false;
  return Parse(location).ok();
}

std::string PostgresDisplayName(const std::string& location) {
  StatusOr<Options> options = Parse(location);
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
  StatusOr<Options> options = Parse(location);
  if (!options.ok()) return options.status();
  if (Find(options->get(), "password") != nullptr) {
    return Status::InvalidArgument(
        "the connection text holds a password; give it in a password file (PGPASSFILE, "
        "~/.pgpass) or a service file instead");
  }
  return Status::Ok();
}

void PgStore::ConnCloser::operator()(pg_conn* conn) const { PQfinish(conn); }

PgStore::PgStore(Key /*key*/, std::string location, std::string name)
    : location_(std::move(location)), name_(std::move(name)) {}

PgStore::~PgStore() = default;

StatusOr<std::unique_ptr<PgStore>> PgStore::Open(const std::string& location) {
  Status checked = CheckPostgresLocation(location);
  if (!checked.ok()) return checked;
  auto store = std::make_unique<PgStore>(Key(), location, PostgresDisplayName(location));
  const std::string what = "PostgreSQL hub " + store->name_;
  Status s = store->Connect();
  if (!s.ok()) {
    // No server answers now: the store is made all the same and each
    // statement says why until one does, so that a hub server can come up
    // before its database. A server that answers and refuses (a wrong
    // role or database) is a mistake to report at once.
    if (store->Reachable()) return Status::Unavailable(what + ": " + s.message());
    return store;
  }
  for (const char* table : {"z3srv.inodests", "qxr.qxrdply"}) {
    const std::string probe = std::string("SELECT 1 FROM ") + table + " LIMIT 0";
    ResultHandle res(PQexec(store->conn_.get(), probe.c_str()));
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
      return Status::Unavailable(what + ": " +
                                 OneLine(PQresultErrorField(res.get(), PG_DIAG_MESSAGE_PRIMARY)));
    }
  }
  return store;
}

PgStore::Params::Params(const std::string& location, const PQconninfoOption* parsed,
                        std::chrono::milliseconds budget) {
  keywords = {"dbname", "fallback_application_name"};
  values = {location.c_str(), "qxrhub"};
  if (Find(parsed, "connect_timeout") == nullptr) {
    const long seconds = static_cast<long>((budget.count() + 999) / 1000);
    connect_timeout =
        std::to_string(std::min(kMaxConnectSeconds, std::max(kMinConnectSeconds, seconds)));
    keywords.push_back("connect_timeout");
    values.push_back(connect_timeout.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
}

bool PgStore::Reachable() const {
  StatusOr<Options> parsed = Parse(location_);
  if (!parsed.ok()) return true;
  const Params params(location_, parsed->get(), budget_);
  const PGPing ping = PQpingParams(params.keywords.data(), params.values.data(), 1);
  return ping != PQPING_NO_RESPONSE && ping != PQPING_REJECT;
}

Status PgStore::Connect() {
  conn_.reset();
  StatusOr<Options> parsed = Parse(location_);
  if (!parsed.ok()) return parsed.status();
  const Params params(location_, parsed->get(), budget_);
  // expand_dbname: the first value is the whole connection text.
  ConnHandle conn(PQconnectdbParams(params.keywords.data(), params.values.data(), 1));
  if (!conn) return Status::Unavailable("out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return Status::Unavailable(OneLine(PQerrorMessage(conn.get())));
  }
  // The server's notices are no business of a hub's output.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  const char* encoding = PQparameterStatus(conn.get(), "server_encoding");
  if (encoding == nullptr || std::strcmp(encoding, "UTF8") != 0) {
    return Status::Unavailable(std::string("the database's encoding is ") +
                               (encoding != nullptr ? encoding : "unknown") +
                               "; a hub database is UTF8");
  }
  // search_path '' leaves only pg_catalog, so no name of a statement can
  // find a function or table another role has placed in a schema.
  const std::string setup =
      "SET default_transaction_read_only = on; "
      "SET search_path = ''; "
      "SET standard_conforming_strings = on; "
      "SET client_encoding = 'UTF8'; "
      "SET max_parallel_workers_per_gather = 0; "
      "SET synchronize_seqscans = off; "
      "SET statement_timeout = " +
      std::to_string(budget_.count()) +
      "; "
      // Last, so that its answer is the one PQexec gives.
      "SELECT pg_catalog.to_regclass('z3srv.inodests_hostname') IS NOT NULL";
  ResultHandle res(PQexec(conn.get(), setup.c_str()));
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK || PQntuples(res.get()) != 1) {
    return Status::Unavailable(OneLine(PQresultErrorMessage(res.get())));
  }
  has_host_index_ = std::strcmp(PQgetvalue(res.get(), 0, 0), "t") == 0;
  conn_ = std::move(conn);
  return Status::Ok();
}

void PgStore::SetStatementTimeout(std::chrono::milliseconds budget) {
  budget_ = budget.count() > 0 ? budget : kDefaultStatementTimeout;
  if (!conn_) return;  // the next connection sets it
  const std::string set = "SET statement_timeout = " + std::to_string(budget_.count());
  ResultHandle res(PQexec(conn_.get(), set.c_str()));
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) conn_.reset();
}

Result PgStore::Select(std::string_view sql) {
  StatusOr<std::string> translated = TranslateToPostgres(sql);
  if (!translated.ok()) return Refused(translated.status().message());
  // A host look-up is answered from the host-name index where the
  // database has it (host_index.h).
  const std::optional<HostLookup> lookup =
      ReadHostLookup(ShapeOf(sql), static_cast<std::size_t>(Guard::kMaxLikePatternBytes));
  std::string lost_why;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
      Status s = Connect();
      if (!s.ok()) {
        return Result::Fault(FaultKind::kUnavailable,
                             "PostgreSQL hub " + name_ + ": " + s.message());
      }
    }
    bool lost = false;
    const bool indexed = lookup && has_host_index_;
    Result result =
        Run(indexed ? PostgresIndexedStatement(*lookup, *translated) : *translated, &lost);
    if (!lost) {
      if (indexed && result.ok()) ++index_answers_;
      return result;
    }
    lost_why = result.reason;
    conn_.reset();
  }
  return Result::Fault(FaultKind::kUnavailable,
                       "PostgreSQL hub " + name_ + ": connection lost twice: " + lost_why);
}

Result PgStore::Run(const std::string& sql, bool* lost) {
  PGconn* conn = conn_.get();
  if (PQsendQueryParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
    *lost = PQstatus(conn) != CONNECTION_OK;
    return Result::Fault(FaultKind::kFailed, OneLine(PQerrorMessage(conn)));
  }
  // One row at a time, so that a result past the cap is stopped on the
  // server instead of growing here.
  PQsetSingleRowMode(conn);
  Collected got;
  while (PGresult* raw = PQgetResult(conn)) {
    ResultHandle res(raw);
    if (!got.fault.ok() || got.capped) continue;
    TakeResult(raw, conn, budget_, lost, &got);
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    *lost = true;
    if (got.fault.ok())
      got.fault = Result::Fault(FaultKind::kFailed, OneLine(PQerrorMessage(conn)));
  }
  if (got.capped) {
    return Result::Fault(FaultKind::kFailed,
                         "statement result exceeds " + std::to_string(kMaxReplyBytes) + " bytes");
  }
  if (!got.fault.ok()) return std::move(got.fault);
  return Result::Rows(std::move(got.columns), std::move(got.rows));
}

}  // namespace Hub
}  // namespace QXR
