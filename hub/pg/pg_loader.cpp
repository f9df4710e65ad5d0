// Copyright the qxr authors.
// The loader. Rows are deleted rather than truncated: TRUNCATE would hold a
// lock that stops every reader until the load commits, while DELETE lets
// the hub servers go on answering from the old rows.
#include "hub/pg/pg_loader.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "hub/files/hub_writer.h"
#include "hub/pg/pg_handles.h"
#include "hub/pg/pg_store.h"
#include "hub/sql/host_index.h"
#include "hub/sqlite/guard.h"
#include "hub/sqlite/sqlite_handles.h"

namespace QXR {
namespace Hub {
namespace {

constexpr char kLayout[] = R"SQL(
CREATE SCHEMA IF NOT EXISTS z3srv;
CREATE SCHEMA IF NOT EXISTS qxr;
CREATE TABLE IF NOT EXISTS z3srv.inodests (
  node      text COLLATE "C",
  thrunode  text COLLATE "C",
  product   text COLLATE "C",
  hostaddr  text COLLATE "C",
  z3online  text COLLATE "C",
  version   text COLLATE "C",
  reserved  text COLLATE "C"
);
CREATE TABLE IF NOT EXISTS qxr.qxrdply (
  targetmsn   text COLLATE "C",
  nodeid      text COLLATE "C",
  product     text COLLATE "C",
  command     text COLLATE "C",
  retval      text COLLATE "C",
  retmsgid    text COLLATE "C",
  retmsgparm  text COLLATE "C",
  context     text COLLATE "C",
  gtransid    text COLLATE "C"
);
CREATE INDEX IF NOT EXISTS inodests_node ON z3srv.inodests (node);
CREATE INDEX IF NOT EXISTS inodests_thrunode ON z3srv.inodests (thrunode);
CREATE INDEX IF NOT EXISTS inodests_product ON z3srv.inodests (product);
CREATE INDEX IF NOT EXISTS inodests_hostaddr_trgm ON z3srv.inodests
  USING gin (hostaddr TRGM.gin_trgm_ops);
CREATE INDEX IF NOT EXISTS qxrdply_target ON qxr.qxrdply (targetmsn, nodeid, product, command);
)SQL";

// The layout with the host-name index (host_index.h) behind it, whose key
// expression is the one the store's statements repeat.
const std::string& Layout() {
  static const std::string layout = std::string(kLayout) +
                                    "CREATE INDEX IF NOT EXISTS inodests_hostname ON "
                                    "z3srv.inodests ((" +
                                    PostgresHostKey() + "), product);\n";
  return layout;
}

struct Table {
  const char* sqlite;    // in the hub file
  const char* postgres;  // in the database
  std::vector<const char*> columns;
  // The order the rows are written in. The server answers from its pages in
  // that order, so a freshly loaded table lists rows as the hub file's
  // indexes do: node-status rows by (HOSTADDR, NODE), which for one product
  // is the order of the file's (PRODUCT, HOSTADDR, NODE) index that answers
  // the agent look-ups, and keeps the rows of one host on the same pages
  // (twice the rate of the product-first order on a million agents);
  // deployment rows as they stand.
  const char* order;
};

const Table kTables[] = {
    {"INODESTS",
     "z3srv.inodests",
     {"NODE", "THRUNODE", "PRODUCT", "HOSTADDR", "Z3ONLINE", "VERSION", "RESERVED"},
     "HOSTADDR, NODE, rowid"},
    {"QXRDPLY",
     "qxr.qxrdply",
     {"TARGETMSN", "NODEID", "PRODUCT", "COMMAND", "RETVAL", "RETMSGID", "RETMSGPARM", "CONTEXT",
      "GTRANSID"},
     "rowid"},
};

std::string Flatten(const char* text) {
  std::string out;
  for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    out += (*p == '\n' || *p == '\t') ? ' ' : *p;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The server's message of a failed result, with its context ("COPY
// inodests, line 12") when it has one.
std::string ResultError(const PGresult* res, PGconn* conn) {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  std::string message = Flatten(primary != nullptr ? primary : PQerrorMessage(conn));
  if (const char* context = PQresultErrorField(res, PG_DIAG_CONTEXT)) {
    message += " (" + Flatten(context) + ")";
  }
  return message;
}

Status Run(PGconn* conn, const std::string& sql) {
  PgResultHandle res(PQexec(conn, sql.c_str()));
  const ExecStatusType st = PQresultStatus(res.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    return Status::Failed(ResultError(res.get(), conn));
  }
  return Status::Ok();
}

StatusOr<std::string> Query1(PGconn* conn, const std::string& sql) {
  PgResultHandle res(PQexec(conn, sql.c_str()));
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
    return Status::Failed(ResultError(res.get(), conn));
  }
  if (PQntuples(res.get()) < 1) return Status::NotFound("no row");
  return std::string(PQgetvalue(res.get(), 0, 0));
}

// COPY's text format: a tab between values, \N for NULL, and backslash,
// tab, line feed and carriage return written as escapes.
void AppendCopyValue(std::string& line, const unsigned char* text, int bytes) {
  if (text == nullptr) {
    line += "\\N";
    return;
  }
  for (int i = 0; i < bytes; ++i) {
    const char c = static_cast<char>(text[i]);
    switch (c) {
      case '\\':
        line += "\\\\";
        break;
      case '\t':
        line += "\\t";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      default:
        line += c;
    }
  }
}

// Streams the rows of one table of the hub file into COPY.
StatusOr<std::int64_t> CopyTable(sqlite3* db, PGconn* conn, const Table& table) {
  std::string select = "SELECT ";
  std::string copy = std::string("COPY ") + table.postgres + " (";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const std::string sep = i == 0 ? "" : ", ";
    select += sep + table.columns[i];
    std::string lower = table.columns[i];
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    copy += sep + lower;
  }
  select += std::string(" FROM ") + table.sqlite + " ORDER BY " + table.order;
  copy += ") FROM STDIN";

  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, select.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    return Status::Failed(std::string("hub file, table ") + table.sqlite + ": " + ErrorText(db));
  }
  StmtHandle stmt(raw);
  {
    PgResultHandle res(PQexec(conn, copy.c_str()));
    if (PQresultStatus(res.get()) != PGRES_COPY_IN) {
      return Status::Failed(ResultError(res.get(), conn));
    }
  }
  std::int64_t rows = 0;
  std::string buffer;
  std::string failure;
  const int columns = static_cast<int>(table.columns.size());
  int step = 0;
  while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    for (int i = 0; i < columns; ++i) {
      if (i > 0) buffer += '\t';
      const bool null = sqlite3_column_type(stmt.get(), i) == SQLITE_NULL;
      const unsigned char* text = null ? nullptr : sqlite3_column_text(stmt.get(), i);
      AppendCopyValue(buffer, text, sqlite3_column_bytes(stmt.get(), i));
    }
    buffer += '\n';
    ++rows;
    if (buffer.size() >= (1u << 20)) {
      if (PQputCopyData(conn, buffer.data(), static_cast<int>(buffer.size())) != 1) break;
      buffer.clear();
    }
  }
  if (step != SQLITE_DONE && step != SQLITE_ROW) {
    failure = std::string("hub file, table ") + table.sqlite + ": " + ErrorText(db);
  }
  if (failure.empty() && !buffer.empty() &&
      PQputCopyData(conn, buffer.data(), static_cast<int>(buffer.size())) != 1) {
    failure = Flatten(PQerrorMessage(conn));
  }
  // Ending with an error message makes the server fail the COPY, and with
  // it the transaction.
  (void)PQputCopyEnd(conn, failure.empty() ? nullptr : failure.c_str());
  PgResultHandle res(PQgetResult(conn));
  std::string server_error;
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) server_error = ResultError(res.get(), conn);
  while (PGresult* more = PQgetResult(conn)) PQclear(more);
  if (!failure.empty()) return Status::Failed(failure);
  if (!server_error.empty()) return Status::Failed(server_error);
  return rows;
}

constexpr int kLoadFailure = 1;
constexpr int kLoadUsage = 64;

// The words of 'qxrhub load', read.
struct LoadWords {
  std::string store;
  std::string from;
  std::vector<std::string> sql_files;
};

// Reads the words into `cmd`; the usage sentence when they do not do.
std::optional<std::string> ReadLoadWords(const std::vector<std::string>& words, LoadWords* cmd) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const bool has_value = i + 1 < words.size() && words[i + 1].compare(0, 2, "--") != 0;
    if (word == "--store" || word == "--from") {
      std::string& slot = word == "--store" ? cmd->store : cmd->from;
      if (!has_value) return word + " needs a value";
      if (!slot.empty()) return word + " given twice";
      slot = words[++i];
    } else if (word == "--sql") {
      if (!has_value) return std::string("--sql needs at least one file");
      while (i + 1 < words.size() && words[i + 1].compare(0, 2, "--") != 0) {
        cmd->sql_files.push_back(words[++i]);
      }
    } else {
      return "unknown argument \"" + word + "\"";
    }
  }
  if (cmd->store.empty()) return std::string("--store is missing");
  if (!IsPostgresLocation(cmd->store)) {
    return std::string(
        "--store must name a PostgreSQL database (postgresql://... or \"host=... dbname=...\")");
  }
  if (cmd->from.empty() == cmd->sql_files.empty())
    return std::string("give either --from or --sql");
  return std::nullopt;
}

// The texts of the files, in their order; nothing when one cannot be read,
// which is then told on `err`.
std::optional<std::vector<SqlText>> ReadSqlFiles(const std::vector<std::string>& paths,
                                                 std::ostream& err) {
  std::vector<SqlText> texts;
  for (const std::string& path : paths) {
    SqlText text{path, ""};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
      err << "qxrhub load: cannot read " << path << ": " << std::strerror(errno) << "\n";
      return std::nullopt;
    }
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.text.append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
      err << "qxrhub load: cannot read " << path << "\n";
      return std::nullopt;
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace

const char* PgLayoutSql() { return Layout().c_str(); }

StatusOr<LoadCounts> LoadPostgresFromHubFile(const std::string& location,
                                             const std::string& hub_file) {
  Status checked = CheckPostgresLocation(location);
  if (!checked.ok()) return checked;
  const std::string where = "PostgreSQL hub " + PostgresDisplayName(location);

  sqlite3* raw_db = nullptr;
  const int rc = sqlite3_open_v2(hub_file.c_str(), &raw_db, SQLITE_OPEN_READONLY, nullptr);
  DbHandle db(raw_db);
  if (rc != SQLITE_OK) {
    return Status::Failed("hub file " + hub_file + ": " +
                          (db ? ErrorText(db.get()) : std::string("out of memory")));
  }
  // A hub file is outside input: nothing in it may run code of its own
  // while it is read.
  Status admitted = Guard::AdmitHubFile(db.get(), "main");
  if (!admitted.ok()) return Status::Failed("hub file " + hub_file + ": " + admitted.message());

  PgConnHandle conn(PQconnectdb(location.c_str()));
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    return Status::Unavailable(where + ": " +
                               Flatten(conn ? PQerrorMessage(conn.get()) : "out of memory"));
  }
  // "schema already exists, skipping" and the like: expected, not news.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  const char* encoding = PQparameterStatus(conn.get(), "server_encoding");
  if (encoding == nullptr || std::strcmp(encoding, "UTF8") != 0) {
    return Status::Failed(where + ": the database's encoding is " +
                          (encoding != nullptr ? encoding : "unknown") +
                          "; a hub database is UTF8");
  }
  auto fail = [&](const std::string& why) {
    (void)Run(conn.get(), "ROLLBACK");
    return Status::Failed(where + ": " + why + "; nothing was changed");
  };
  Status s = Run(conn.get(), "SET client_encoding = 'UTF8'; BEGIN READ WRITE");
  if (!s.ok()) return Status::Failed(where + ": " + s.message());
  s = Run(conn.get(),
          "CREATE SCHEMA IF NOT EXISTS z3srv; CREATE SCHEMA IF NOT EXISTS qxr; "
          "CREATE EXTENSION IF NOT EXISTS pg_trgm SCHEMA z3srv");
  if (!s.ok()) return fail(s.message());
  StatusOr<std::string> trgm = Query1(
      conn.get(),
      "SELECT quote_ident(n.nspname) FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n "
      "ON n.oid = e.extnamespace WHERE e.extname = 'pg_trgm'");
  if (!trgm.ok()) return fail("pg_trgm: " + trgm.status().message());
  std::string layout = Layout();
  const std::string::size_type at = layout.find("TRGM.");
  layout.replace(at, 4, *trgm);
  s = Run(conn.get(), layout);
  if (!s.ok()) return fail(s.message());

  LoadCounts counts;
  std::int64_t* count[] = {&counts.inodests, &counts.qxrdply};
  for (std::size_t t = 0; t < 2; ++t) {
    s = Run(conn.get(), std::string("DELETE FROM ") + kTables[t].postgres);
    if (!s.ok()) return fail(s.message());
    StatusOr<std::int64_t> rows = CopyTable(db.get(), conn.get(), kTables[t]);
    if (!rows.ok()) return fail(rows.status().message());
    *count[t] = *rows;
  }
  s = Run(conn.get(), "ANALYZE z3srv.inodests; ANALYZE qxr.qxrdply");
  if (!s.ok()) return fail(s.message());
  s = Run(conn.get(), "COMMIT");
  if (!s.ok()) return Status::Failed(where + ": commit: " + s.message());
  return counts;
}

StatusOr<LoadCounts> LoadPostgresFromWriter(const std::string& location,
                                            const std::function<Status(const std::string&)>& make) {
  Status checked = CheckPostgresLocation(location);
  if (!checked.ok()) return checked;
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qxrhub-load.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    return Status::Failed(std::string("temporary folder: ") + std::strerror(errno));
  }
  const std::string dir = buf.data();
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove{dir};
  const std::string file = dir + "/hub";
  Status made = make(file);
  if (!made.ok()) return made;
  return LoadPostgresFromHubFile(location, file);
}

int RunLoadCommand(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  LoadWords cmd;
  if (std::optional<std::string> wrong = ReadLoadWords(words, &cmd)) {
    err << "qxrhub load: " << *wrong << "\nqxrhub: run 'qxrhub --help' for the usage.\n";
    return kLoadUsage;
  }
  StatusOr<LoadCounts> loaded = Status::Failed("not loaded");
  if (!cmd.from.empty()) {
    loaded = LoadPostgresFromHubFile(cmd.store, cmd.from);
  } else {
    std::optional<std::vector<SqlText>> texts = ReadSqlFiles(cmd.sql_files, err);
    if (!texts) return kLoadFailure;
    loaded = LoadPostgresFromWriter(
        cmd.store, [&](const std::string& path) { return WriteHubFromSql(path, *texts); });
  }
  if (!loaded.ok()) {
    err << "qxrhub load: " << loaded.status().message() << "\n";
    return kLoadFailure;
  }
  out << "qxrhub load: " << loaded->inodests << " node-status rows and " << loaded->qxrdply
      << " deployment rows into " << PostgresDisplayName(cmd.store) << "\n";
  return 0;
}

}  // namespace Hub
}  // namespace QXR
