// Copyright the qxr authors.
// The embedded hub over SQLite. Safety does not rest on reading the statement
// text: the file is attached read-only and must hold nothing but the hub's
// tables and indexes, the connection is query-only and hardened with tight
// bounds (guard.h), an authorizer admits nothing but reading the hub and
// calling allowlisted functions, a statement must prepare as a single
// read-only query with nothing behind it, its time budget covers preparing
// and running, and its result is charged against the reply cap row by row
// and value by value. What both stores refuse of the dialect they share
// (pg_dialect.h) is refused here too, so that both answer it alike.
#include "hub/sqlite/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "hub/sql/host_index.h"
#include "hub/sql/pg_dialect.h"
#include "hub/sql/schema.h"
#include "hub/sql/statement_shape.h"
#include "hub/sqlite/guard.h"
#include "hub/sqlite/like.h"
#include "hub/sqlite/sqlite_handles.h"

namespace QXR {
namespace Hub {
namespace {

// Virtual-machine steps between two looks at the clock.
constexpr int kProgressSteps = 1000;
// Statement shapes kept prepared; a run of a command has a handful.
constexpr std::size_t kCachedStatements = 64;
// The longest sleep between two tries of a locked hub.
constexpr std::chrono::milliseconds kLongestBusySleep{20};

// A "file:" URI for `path` opening it read-only. The path is made absolute
// (so that it cannot read as an authority) and every byte that is not an
// unreserved URI character or '/' is percent-encoded, which keeps '?', '#'
// and '%' in a file name from being read as URI syntax.
std::string ReadOnlyUri(const std::string& path, bool immutable) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    std::vector<char> cwd(PATH_MAX + 1);
    if (getcwd(cwd.data(), cwd.size()) != nullptr) absolute = std::string(cwd.data()) + "/" + path;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char ch : absolute) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0F];
    }
  }
  uri += "?mode=ro";
  // No locks and no log: for a write-ahead-log hub that has no log files,
  // as SQLite reads a hub on media nobody writes.
  if (immutable) uri += "&immutable=1";
  return uri;
}

std::string_view ValueText(sqlite3_value* v) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
  const int bytes = sqlite3_value_bytes(v);  // after the conversion to text
  return text != nullptr ? std::string_view(text, static_cast<std::size_t>(bytes))
                         : std::string_view();
}

Status Attach(sqlite3* db, const std::string& uri, const char* schema) {
  const std::string sql = std::string("ATTACH DATABASE ?1 AS ") + schema;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    return Status::Failed(ErrorText(db));
  }
  StmtHandle stmt(raw);
  sqlite3_bind_text(stmt.get(), 1, uri.c_str(), static_cast<int>(uri.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) return Status::Failed(ErrorText(db));
  return Status::Ok();
}

// Whether `table` exists in the attached schema Z3SRV. Reading the schema is
// also what finds a file that is not a database.
StatusOr<bool> HasTable(sqlite3* db, const char* table) {
  sqlite3_stmt* raw = nullptr;
  const char* sql =
      "SELECT count(*) FROM Z3SRV.sqlite_master WHERE type IN ('table', 'view') "
      "AND name = ?1 COLLATE NOCASE";
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
    return Status::Failed(ErrorText(db));
  StmtHandle stmt(raw);
  sqlite3_bind_text(stmt.get(), 1, table, -1, SQLITE_STATIC);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return Status::Failed(ErrorText(db));
  return sqlite3_column_int(stmt.get(), 0) > 0;
}

// What the hub file's schema table holds, read once.
struct SchemaSeen {
  // Every entry is a statement of the hub schema (or one of the statistics
  // tables SQLite makes), both tables among them.
  bool only_hub_schema = false;
  bool host_index = false;  // an index named kHostIndexName
};

// The statements SQLite makes itself: ANALYZE's statistics, AUTOINCREMENT's
// sequences.
constexpr std::string_view kSqliteStatements[] = {
    "CREATE TABLE sqlite_stat1(tbl,idx,stat)",
    "CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)",
    "CREATE TABLE sqlite_sequence(name,seq)",
};

StatusOr<SchemaSeen> ReadSchema(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name, sql FROM Z3SRV.sqlite_master", -1, &raw, nullptr) !=
      SQLITE_OK) {
    return Status::Failed(ErrorText(db));
  }
  StmtHandle stmt(raw);
  const std::vector<std::string>& hub = HubSchemaStatements();
  SchemaSeen seen;
  bool known = true;
  int tables = 0;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
    if (name != nullptr && sqlite3_stricmp(name, kHostIndexName) == 0) seen.host_index = true;
    if (sql == nullptr) {
      known = false;
      continue;
    }
    const std::string_view text(sql, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 1)));
    const auto of_hub = std::find(hub.begin(), hub.end(), text);
    if (of_hub != hub.end()) {
      if (text.compare(0, 13, "CREATE TABLE ") == 0) ++tables;
      continue;
    }
    known = known && std::find(std::begin(kSqliteStatements), std::end(kSqliteStatements), text) !=
                         std::end(kSqliteStatements);
  }
  if (rc != SQLITE_DONE) return Status::Failed(ErrorText(db));
  seen.only_hub_schema = known && tables == 2;
  return seen;
}

Result Refused(std::string_view why) {
  return Result::Fault(FaultKind::kRefused, "statement refused: " + std::string(why));
}

Result Failed(std::string reason) { return Result::Fault(FaultKind::kFailed, std::move(reason)); }

// Binds the shape's literals to `stmt` without a copy. A value that could
// not be bound would read as NULL and change the answer: that is a failure,
// never a smaller result.
bool BindLiterals(sqlite3_stmt* stmt, const StatementShape& shape) {
  for (std::size_t k = 0; k < shape.literals.size(); ++k) {
    const ShapeLiteral& lit = shape.literals[k];
    const int at = static_cast<int>(k + 1);
    const int n = static_cast<int>(lit.value.size());
    const int rc = lit.blob ? sqlite3_bind_blob(stmt, at, lit.value.data(), n, SQLITE_STATIC)
                            : sqlite3_bind_text(stmt, at, lit.value.data(), n, SQLITE_STATIC);
    if (rc != SQLITE_OK) {
      sqlite3_clear_bindings(stmt);
      return false;
    }
  }
  return true;
}

bool NamedByParameter(sqlite3_stmt* stmt) {
  bool named_by_parameter = false;
  for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    named_by_parameter = named_by_parameter || (name != nullptr && std::strchr(name, '?'));
  }
  return named_by_parameter;
}

// Keeps `stmt` in `cache`, which is emptied when it is full. The caller
// hands the statement over already owned, before its key is copied, so
// that a failed allocation finalizes it instead of leaving it to nobody.
template <typename Cache>
void Keep(Cache& cache, std::string_view key, typename Cache::mapped_type stmt) {
  std::string owned_key(key);
  if (cache.size() >= kCachedStatements) cache.clear();
  cache.emplace(std::move(owned_key), std::move(stmt));
}

// Whether the parameters SQLite found in a shape's text are exactly its
// literals, ?1 to ?N in order: a shape that the lexer made wrong (a
// parameter read together with what follows it) never stands for the
// statement.
bool ParametersAreTheLiterals(sqlite3_stmt* stmt, const StatementShape& shape) {
  const int count = sqlite3_bind_parameter_count(stmt);
  if (count < 0 || static_cast<std::size_t>(count) != shape.literals.size()) return false;
  char name[16];
  for (int k = 1; k <= count; ++k) {
    const char* found = sqlite3_bind_parameter_name(stmt, k);
    std::snprintf(name, sizeof name, "?%d", k);
    if (found == nullptr || std::strcmp(found, name) != 0) return false;
  }
  return true;
}

// Value `i` of the current row, which is not NULL, as a reply carries it.
// An integer is written into `digits` as SQLite would write it, without the
// allocation of its conversion to text. False when SQLite had no memory to
// convert the value, which would then read as empty.
bool ColumnText(sqlite3* db, sqlite3_stmt* stmt, int i, int type, char (&digits)[24],
                std::string_view* value) {
  if (type == SQLITE_INTEGER) {
    const std::to_chars_result end =
        std::to_chars(digits, digits + sizeof digits, sqlite3_column_int64(stmt, i));
    *value = std::string_view(digits, static_cast<std::size_t>(end.ptr - digits));
    return true;
  }
  const void* data = type == SQLITE_BLOB ? sqlite3_column_blob(stmt, i)
                                         : static_cast<const void*>(sqlite3_column_text(stmt, i));
  const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
  if (data == nullptr && (bytes > 0 || sqlite3_errcode(db) == SQLITE_NOMEM)) return false;
  *value = std::string_view(static_cast<const char*>(data), data != nullptr ? bytes : 0);
  return true;
}

// Makes a cached statement ready for its next use on every way out.
struct Rewind {
  sqlite3_stmt* stmt;
  ~Rewind() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// The result's column names, in the storage `columns` holds already.
void ColumnNames(sqlite3_stmt* stmt, std::vector<std::string>* columns) {
  const int count = sqlite3_column_count(stmt);
  columns->resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    (*columns)[static_cast<std::size_t>(i)].assign(name != nullptr ? name : "");
  }
}

}  // namespace

void SqliteStore::DbCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void SqliteStore::StmtFinalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

// The running total of a result against the reply cap.
class SqliteStore::ReplyCharge {
 public:
  ReplyCharge(const ReplySize& size, std::size_t cap) : cap_(cap), bytes_(size.Envelope()) {}
  // False once the total passes the cap.
  [[nodiscard]] bool Add(std::size_t bytes) {
    bytes_ += bytes;
    return bytes_ <= cap_;
  }
  Result Exceeded() const {
    return Failed("statement result exceeds " + std::to_string(cap_) + " bytes");
  }

 private:
  std::size_t cap_;
  std::size_t bytes_;
};

SqliteStore::SqliteStore(Key /*key*/, std::string path, const Options& options)
    : path_(std::move(path)),
      options_(options),
      reply_size_(options.reply_size != nullptr ? *options.reply_size : SoapReplySize()) {
  budget_ = options.budget.count() > 0 ? options.budget : kDefaultStatementTimeout;
}

SqliteStore::~SqliteStore() = default;

SqliteStore::FileState SqliteStore::Look(const std::string& path, bool header) {
  FileState state;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return state;
  state.exists = true;
  state.size = static_cast<long long>(st.st_size);
  state.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  state.inode = static_cast<unsigned long long>(st.st_ino);
  struct stat side {};
  state.wal_file = ::stat((path + "-wal").c_str(), &side) == 0;
  if (!header) return state;
  state.shm_file = ::stat((path + "-shm").c_str(), &side) == 0;
  // Bytes 18 and 19 of the header: 2 and 2 for write-ahead logging.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    unsigned char head[20] = {};
    if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
        std::memcmp(head, "SQLite format 3", 16) == 0) {
      state.wal_mode = head[18] == 2 && head[19] == 2;
    }
    ::close(fd);
  }
  return state;
}

StatusOr<std::unique_ptr<SqliteStore>> SqliteStore::Open(const std::string& path) {
  return Open(path, Options());
}

StatusOr<std::unique_ptr<SqliteStore>> SqliteStore::Open(const std::string& path,
                                                         const Options& options) {
  const std::string what = "hub file " + path;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return Status::Unavailable(what + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return Status::Unavailable(what + ": not a regular file");
  auto store = std::make_unique<SqliteStore>(Key(), path, options);
  Status s = store->Connect();
  if (!s.ok()) return s;
  return store;
}

Status SqliteStore::Connect() {
  shaped_.clear();
  verbatim_.clear();
  indexed_.clear();
  has_host_index_ = false;
  db_.reset();
  // A write-ahead-log hub without its log is opened by nobody (a writer
  // keeps the log while it has the hub open), and every change that was
  // committed is in the file itself; a "-shm" without it is what a stopped
  // writer left. Opening it through the log would make the log files (and
  // leave them, or fail where the folder may not be written); immutable,
  // SQLite reads the file alone.
  const FileState state = Look(path_, true);
  immutable_ = state.wal_mode && !state.wal_file;
  opened_as_ = state;

  sharing_ = false;  // ended with the old connection
  DbHandle db;
  Status s = OpenHardened(&db);
  if (!s.ok()) return s;
  // Opening reads the schema, which waits for a writer's lock like any
  // statement.
  deadline_ = std::chrono::steady_clock::now() + budget_;
  gave_up_waiting_ = false;
  sqlite3_busy_handler(db.get(), &SqliteStore::OnBusy, this);
  s = AttachHub(db.get());
  if (!s.ok()) return s;
  s = InstallGuard(db.get());
  if (!s.ok()) return s;
  db_ = std::move(db);
  // The snapshot begins with the first statement that reads.
  if (options_.one_snapshot) {
    s = RunOwn("BEGIN");
    if (!s.ok()) return Status::Unavailable("hub file " + path_ + ": " + s.message());
  }
  return Status::Ok();
}

Status SqliteStore::OpenHardened(DbHandle* out) const {
  const std::string what = "hub file " + path_;
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
  DbHandle db(raw);  // closes also when the open failed
  if (rc != SQLITE_OK) {
    return Status::Unavailable(what + ": " + (db ? ErrorText(db.get()) : "out of memory"));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // Before the hub file is read: its schema is parsed under the bounds too.
  Status hardened = Guard::Harden(db.get(), kMaxValueBytes);
  if (!hardened.ok()) return Status::Unavailable(what + ": " + hardened.message());
  *out = std::move(db);
  return Status::Ok();
}

Status SqliteStore::AttachHub(sqlite3* db) {
  const std::string uri = ReadOnlyUri(path_, immutable_);
  for (const char* schema : {"Z3SRV", "QXR"}) {
    Status s = Attach(db, uri, schema);
    if (!s.ok()) return AttachFailed(db, s);
  }
  // A schema of the hub schema's own statements, word for word, holds the
  // two tables, their indexes and nothing else: the checks below would
  // find nothing, and are spared.
  StatusOr<SchemaSeen> seen = ReadSchema(db);
  if (!seen.ok()) return AttachFailed(db, seen.status());
  has_host_index_ = seen->host_index;
  plain_rowid_table_ = seen->only_hub_schema;
  if (seen->only_hub_schema) return Status::Ok();
  for (const char* table : {"INODESTS", "QXRDPLY"}) {
    StatusOr<bool> has = HasTable(db, table);
    if (!has.ok()) return AttachFailed(db, has.status());
    if (!*has) {
      return Status::Unavailable("hub file " + path_ + " is not a hub: it has no table " + table);
    }
  }
  // A hub file is outside input: a view, trigger or virtual table in it
  // would run its own code inside a plain SELECT.
  Status schema = Guard::CheckHubSchema(db, "Z3SRV");
  if (!schema.ok()) return AttachFailed(db, schema);
  return Status::Ok();
}

Status SqliteStore::AttachFailed(sqlite3* db, const Status& s) const {
  const std::string what = "hub file " + path_;
  if (sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK) {
    return Status::Unavailable(what +
                               " holds a write that a stopped writer left unfinished (its "
                               "journal " +
                               path_ +
                               "-journal); a program that may write the hub must roll "
                               "it back first");
  }
  if (gave_up_waiting_) {
    return Status::Unavailable(what +
                               " is busy: another process is writing it, and it stayed "
                               "locked for " +
                               std::to_string(budget_.count()) + " ms");
  }
  return Status::Unavailable(what + ": " + s.message());
}

Status SqliteStore::InstallGuard(sqlite3* db) {
  const std::string what = "hub file " + path_;
  // Before the authorizer, which refuses every PRAGMA. The page caches are
  // bounded so that the store stays within its share of SQLite's heap.
  const std::string cache = std::to_string(-Guard::kStorePageCacheKiB);
  Status s = Exec(db, ("PRAGMA Z3SRV.cache_size=" + cache + "; PRAGMA QXR.cache_size=" + cache +
                       "; PRAGMA query_only=1")
                          .c_str());
  if (!s.ok()) return Status::Unavailable(what + ": " + s.message());
  // The function needs the store for its deadline; registering is no
  // statement, so the authorizer does not come into it.
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  for (int args : {2, 3}) {
    if (sqlite3_create_function(db, "like", args, flags, this, &SqliteStore::OnLike, nullptr,
                                nullptr) != SQLITE_OK) {
      return Status::Unavailable(what + ": " + ErrorText(db));
    }
  }
  sqlite3_progress_handler(db, kProgressSteps, &SqliteStore::OnProgress, this);
  // query_only is set already: this refuses every PRAGMA.
  sqlite3_set_authorizer(db, &SqliteStore::OnAuthorize, this);
  return Status::Ok();
}

Status SqliteStore::RunOwn(const char* sql) {
  // Past the authorizer by a flag that it reads, not by taking it away:
  // setting an authorizer again expires every prepared statement, which
  // would then be prepared anew at its next run. The flag goes down however
  // Exec ends (its error text allocates, and may throw).
  struct Own {
    bool& running;
    ~Own() { running = false; }
  } own{running_own_};
  running_own_ = true;
  return Exec(db_.get(), sql);
}

// Waits for a writer's lock in growing steps, up to the deadline.
int SqliteStore::OnBusy(void* store, int count) {
  auto* self = static_cast<SqliteStore*>(store);
  const auto now = std::chrono::steady_clock::now();
  if (now >= self->deadline_) {
    self->gave_up_waiting_ = true;
    return 0;
  }
  const auto step = std::chrono::milliseconds(1) * (1 << std::min(count, 5));
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(self->deadline_ - now);
  std::this_thread::sleep_for(std::min<std::chrono::microseconds>(
      {left, std::chrono::microseconds(std::min(step, kLongestBusySleep))}));
  return 1;
}

int SqliteStore::OnAuthorize(void* store, int action, const char* arg3, const char* arg4,
                             const char* database, const char* /*trigger*/) {
  auto* self = static_cast<SqliteStore*>(store);
  if (self->running_own_) return SQLITE_OK;  // the store's own BEGIN or COMMIT
  std::optional<std::string> refusal = Guard::Refusal(action, arg3, arg4, database);
  if (!refusal) return SQLITE_OK;
  // The first refusal names the reason; SQLite's own text says only "not
  // authorized".
  if (!self->denied_) self->denial_ = std::move(*refusal);
  self->denied_ = true;
  return SQLITE_DENY;
}

bool SqliteStore::PastDeadline(void* store) {
  auto* self = static_cast<SqliteStore*>(store);
  if (std::chrono::steady_clock::now() < self->deadline_) return false;
  self->timed_out_ = true;
  return true;
}

// like(pattern, text) and like(pattern, text, escape): the hub's dialect.
// The pattern is compiled once per statement: SQLite keeps it as the
// auxiliary data of the pattern argument for as long as that argument stays
// the same (a literal, a bound parameter).
void SqliteStore::OnLike(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) {
      sqlite3_result_null(ctx);
      return;
    }
  }
  const std::string_view escape = argc == 3 ? ValueText(argv[2]) : std::string_view();
  const auto* kept = static_cast<const LikePattern*>(sqlite3_get_auxdata(ctx, 0));
  std::unique_ptr<LikePattern> compiled;
  // The escape is an argument of its own and may change from row to row.
  if (kept == nullptr || kept->escape() != escape) {
    const std::string_view pattern = ValueText(argv[0]);
    const int limit =
        sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    if (pattern.size() > static_cast<std::size_t>(limit)) {
      sqlite3_result_error(ctx, "LIKE pattern too long", -1);
      return;
    }
    StatusOr<LikePattern> made = LikePattern::Compile(pattern, escape);
    if (!made.ok()) {
      sqlite3_result_error(ctx, made.status().message().c_str(), -1);
      return;
    }
    compiled = std::make_unique<LikePattern>(std::move(*made));
    kept = compiled.get();
  }
  const StatusOr<bool> match =
      kept->Match(ValueText(argv[1]), LikeStop{&SqliteStore::PastDeadline, sqlite3_user_data(ctx)});
  if (!match.ok()) {
    sqlite3_result_error(ctx, match.status().message().c_str(), -1);
    return;
  }
  sqlite3_result_int(ctx, *match ? 1 : 0);
  // Handed over after the match: SQLite may free it at once.
  if (compiled) {
    sqlite3_set_auxdata(ctx, 0, compiled.release(), [](void* p) {
      std::default_delete<LikePattern>()(static_cast<LikePattern*>(p));
    });
  }
}

// The fault of a prepare or step that failed with `rc`: the time-out, a
// writer's lock held past the budget, the memory bound, or SQLite's own
// reason.
Result SqliteStore::StepFailed(int rc) const {
  if ((rc & 0xFF) == SQLITE_INTERRUPT || timed_out_) {
    return Result::Fault(FaultKind::kTimedOut,
                         "statement timed out after " + std::to_string(budget_.count()) + " ms");
  }
  if ((rc & 0xFF) == SQLITE_BUSY || gave_up_waiting_) return Busy();
  if ((rc & 0xFF) == SQLITE_NOMEM) {
    return Failed("statement needs more memory than the hub allows (" +
                  std::to_string(SqliteHeapBound() >> 20) + " MiB)");
  }
  return Failed(ErrorText(db_.get()));
}

int SqliteStore::OnProgress(void* store) {
  return std::chrono::steady_clock::now() >= static_cast<SqliteStore*>(store)->deadline_ ? 1 : 0;
}

void SqliteStore::SetStatementTimeout(std::chrono::milliseconds budget) {
  budget_ = budget.count() > 0 ? budget : kDefaultStatementTimeout;
}

void SqliteStore::SetSnapshotWindow(std::chrono::milliseconds window) {
  window_ = window.count() > 0 ? window : std::chrono::milliseconds(0);
  if (window_.count() == 0) Rest();
}

void SqliteStore::Rest() {
  if (!sharing_) return;
  // A failed statement may have ended the transaction already. Ending one
  // that only read gives up its lock and nothing else; should it fail all
  // the same, rolling back does as well. The read counts as shared until
  // it has ended, so that a Rest cut short by an exception is made again.
  if (db_ && sqlite3_get_autocommit(db_.get()) == 0 && !RunOwn("COMMIT").ok()) {
    (void)RunOwn("ROLLBACK");
  }
  sharing_ = false;
}

Result SqliteStore::Busy() const {
  return Failed("the hub is busy: another process is writing it, and it stayed locked for " +
                std::to_string(budget_.count()) + " ms");
}

Result SqliteStore::Select(std::string_view sql) {
  Result result;
  SelectInto(sql, &result);
  return result;
}

void SqliteStore::SelectInto(std::string_view sql, Result* result) {
  if (sql.find('\0') != std::string_view::npos) {
    *result = Refused("it holds a NUL byte");
    return;
  }
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    *result = Refused("it is too long");
    return;
  }
  // SQLite bounds the text it prepares, but a statement prepared by its
  // shape (literals as parameters) is shorter than the text that came: the
  // bound is kept here on the text as it came, in SQLite's words.
  if (sql.size() > static_cast<std::size_t>(Guard::kMaxStatementBytes)) {
    *result = Failed("statement too long");
    return;
  }
  if (!db_) {
    *result = Failed("hub file " + path_ + " could not be opened again");
    return;
  }
  Run(sql, result);
  if (immutable_) {
    // The file changed under the statement (a writer's log was copied into
    // it): what it read may be a mix, so it runs again through the log. A
    // writer at work without that is seen at once by a store of no
    // snapshot.
    const FileState now = Look(path_, false);
    if (!now.SameFile(opened_as_) || (!options_.one_snapshot && now.wal_file)) {
      Status s = Connect();
      if (!s.ok()) {
        *result = Failed(s.message());
        return;
      }
      Run(sql, result);
    }
  }
}

Result SqliteStore::Prepare(std::string_view sql, const StatementShape& shape, sqlite3_stmt** out) {
  if (shape.shaped) {
    std::optional<Result> by_shape = PrepareShaped(sql, shape, out);
    if (by_shape) return std::move(*by_shape);
    // A shape that does not prepare (a string where SQLite reads a name)
    // or is refused: the statement as it stands decides, with its own
    // message.
  }
  return PrepareVerbatim(sql, out);
}

std::optional<Result> SqliteStore::PrepareShaped(std::string_view sql, const StatementShape& shape,
                                                 sqlite3_stmt** out) {
  auto it = shaped_.find(shape.text);
  if (it != shaped_.end()) {
    if (!BindLiterals(it->second.get(), shape)) return StepFailed(sqlite3_errcode(db_.get()));
    *out = it->second.get();
    return Result();
  }
  sqlite3_stmt* made = nullptr;
  Result r = PrepareQuery(shape.text, &made);
  // Out of time or memory, or locked out: so would the statement be.
  if (r.fault == FaultKind::kTimedOut || gave_up_waiting_) return r;
  if (!r.ok()) return std::nullopt;
  // A result column named after its own text would be named after the
  // parameter; such a statement is prepared as it stands, and so is one
  // whose parameters are not the shape's literals.
  if (NamedByParameter(made) || !ParametersAreTheLiterals(made, shape)) {
    sqlite3_finalize(made);
    return std::nullopt;
  }
  CachedStmt owned(made);
  // Checked once per shape: its literals' values do not change it.
  if (std::optional<std::string> refusal = RefusalForBothStores(sql)) return Refused(*refusal);
  if (!BindLiterals(made, shape)) return StepFailed(sqlite3_errcode(db_.get()));
  Keep(shaped_, shape.text, std::move(owned));
  *out = made;
  return Result();
}

Result SqliteStore::PrepareVerbatim(std::string_view sql, sqlite3_stmt** out) {
  auto it = verbatim_.find(std::string(sql));
  if (it != verbatim_.end()) {
    *out = it->second.get();
    return Result();
  }
  sqlite3_stmt* made = nullptr;
  Result r = PrepareQuery(sql, &made);
  if (!r.ok()) return r;
  CachedStmt owned(made);
  if (std::optional<std::string> refusal = RefusalForBothStores(sql)) return Refused(*refusal);
  Keep(verbatim_, sql, std::move(owned));
  *out = made;
  return Result();
}

Result SqliteStore::PrepareQuery(std::string_view text, sqlite3_stmt** made) {
  sqlite3* db = db_.get();
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  denied_ = false;
  denial_.clear();
  const int rc = sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  StmtHandle stmt(raw);
  if (rc != SQLITE_OK) {
    if (denied_ || (rc & 0xFF) == SQLITE_AUTH) {
      return Refused(denial_.empty() ? ErrorText(db) : denial_);
    }
    return StepFailed(rc);
  }
  if (!stmt) return Refused("no statement");
  if (!NothingBehind(db, tail, text.data() + text.size())) {
    return Refused("more than one statement");
  }
  if (sqlite3_stmt_readonly(stmt.get()) == 0) return Refused("it would change the hub");
  if (sqlite3_column_count(stmt.get()) == 0) return Refused("it is not a query");
  *made = stmt.release();
  return Result();
}

void SqliteStore::Run(std::string_view sql, Result* result) {
  Result started = StartStatement();
  if (!started.ok()) {
    *result = std::move(started);
    return;
  }
  // The store's own, so that its storage serves one statement after
  // another; it outlives the bindings, which the rewind below clears. A
  // statement of a shape seen lately is not lexed again.
  shapes_.Shape(sql, &shape_);
  sqlite3_stmt* stmt = nullptr;
  Result prepared = Prepare(sql, shape_, &stmt);
  if (!prepared.ok()) {
    *result = std::move(prepared);
    return;
  }
  // The statement stays in the cache.
  const Rewind rewind{stmt};
  // A host look-up that prepared and passed the guard as its shape may be
  // answered from the host-name index instead.
  if (has_host_index_ && shape_.shaped) {
    auto it = shaped_.find(shape_.text);
    if (it != shaped_.end() && it->second.get() == stmt && RunIndexed(result)) return;
  }
  Result read = ReadRows(stmt, result);
  if (!read.ok()) *result = std::move(read);
}

bool SqliteStore::RunIndexed(Result* result) {
  std::optional<HostLookup> lookup =
      ReadHostLookup(shape_, static_cast<std::size_t>(Guard::kMaxLikePatternBytes));
  if (!lookup) return false;
  sqlite3_stmt* stmt = IndexedStatement(*lookup);
  if (stmt == nullptr) return false;
  host_key_ = std::move(lookup->key);
  Result read;
  bool schema_changed = false;
  {
    const Rewind rewind{stmt};
    // A value that cannot be bound is the statement's own failure, which
    // it reports as it stands.
    if (!BindLiterals(stmt, shape_)) return false;
    // A blob, as the index holds its keys; the empty name too, never NULL.
    if (sqlite3_bind_blob(stmt, static_cast<int>(shape_.literals.size() + 1), host_key_.data(),
                          static_cast<int>(host_key_.size()), SQLITE_STATIC) != SQLITE_OK) {
      return false;
    }
    const int prepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    read = ReadRows(stmt, result);
    // Prepared again: the hub's schema changed, and with it maybe the
    // order of the statement as it stands.
    schema_changed = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0) != prepared;
  }
  if (read.ok() && !schema_changed) {
    ++index_answers_;
    return true;
  }
  if (read.fault == FaultKind::kTimedOut) {
    *result = std::move(read);
    return true;
  }
  // The index went, or the schema changed: the statement as it stands
  // answers, and the shape is looked at anew the next time.
  indexed_.erase(shape_.text);
  return false;
}

sqlite3_stmt* SqliteStore::IndexedStatement(const HostLookup& lookup) {
  auto it = indexed_.find(shape_.text);
  if (it != indexed_.end()) return it->second.get();
  sqlite3_stmt* made = nullptr;
  own_failed_transiently_ = false;
  const std::string order = ScanOrder(shape_.text);
  if (!order.empty()) {
    const std::string text = SqliteIndexedStatement(lookup, order);
    // The store's own statement: it calls instr(), which the authorizer
    // keeps from the statements that come.
    running_own_ = true;
    const int rc = sqlite3_prepare_v3(db_.get(), text.c_str(), static_cast<int>(text.size()),
                                      SQLITE_PREPARE_PERSISTENT, &made, nullptr);
    running_own_ = false;
    if (rc != SQLITE_OK) {
      sqlite3_finalize(made);
      made = nullptr;
    }
    // Only a search of the index by its key is what was meant.
    std::vector<std::vector<std::string>> plan;
    const std::string search =
        std::string("SEARCH Z3SRV.INODESTS USING INDEX ") + kHostIndexName + " (";
    if (made != nullptr &&
        !(QueryOwn("EXPLAIN QUERY PLAN " + text, &plan) && !plan.empty() && plan[0].size() == 4 &&
          plan[0][3].compare(0, search.size(), search) == 0)) {
      sqlite3_finalize(made);
      made = nullptr;
    }
  }
  // Out of time, locked out by a writer or short of memory, the store
  // learned nothing about the shape: it is looked at again the next time.
  if (made == nullptr && (timed_out_ || gave_up_waiting_ || own_failed_transiently_)) {
    return nullptr;
  }
  Keep(indexed_, shape_.text, CachedStmt(made));
  return made;
}

std::string SqliteStore::ScanOrder(const std::string& text) {
  // A name from the hub file, quoted as a name or as a string.
  const auto quoted = [](std::string_view name, char quote) {
    std::string q(1, quote);
    for (char c : name) {
      q += c;
      if (c == quote) q += quote;
    }
    return q + quote;
  };
  // "rowid" must name the row's own number: a table with a column of that
  // name, or without row numbers, gives no order to repeat. (The hub
  // schema's own table is neither.)
  std::vector<std::vector<std::string>> rows;
  const bool numbered =
      plain_rowid_table_ ||
      (QueryOwn("SELECT count(*) FROM pragma_table_list('INODESTS') WHERE schema = 'Z3SRV' "
                "AND wr = 0 AND NOT EXISTS (SELECT 1 FROM pragma_table_info('INODESTS', "
                "'Z3SRV') WHERE name IN ('rowid', 'oid', '_rowid_') COLLATE NOCASE)",
                &rows) &&
       rows.size() == 1 && rows[0][0] == "1");
  if (!numbered) return "";
  // One loop over the table, and nothing else: a scan of the table gives
  // its rows by their number, a scan or search of an index by that index's
  // columns, then the row's number.
  if (!QueryOwn("EXPLAIN QUERY PLAN " + text, &rows) || rows.size() != 1 || rows[0].size() != 4) {
    return "";
  }
  std::string_view plan = rows[0][3];
  for (std::string_view word : {std::string_view("SCAN "), std::string_view("SEARCH ")}) {
    if (plan.substr(0, word.size()) == word) plan.remove_prefix(word.size());
  }
  if (plan.substr(0, 6) == "TABLE ") plan.remove_prefix(6);
  if (plan.substr(0, 6) == "Z3SRV.") plan.remove_prefix(6);
  if (plan.substr(0, 8) != "INODESTS") return "";
  plan.remove_prefix(8);
  if (plan.empty() || plan.substr(0, 26) == " USING INTEGER PRIMARY KEY") return "rowid";
  std::string_view index;
  for (std::string_view using_index :
       {std::string_view(" USING INDEX "), std::string_view(" USING COVERING INDEX ")}) {
    if (plan.substr(0, using_index.size()) == using_index) {
      index = plan.substr(using_index.size());
    }
  }
  index = index.substr(0, index.find(' '));
  if (index.empty()) return "";
  // The index's columns: a column of its own (not an expression), in
  // ascending order, under the collation the index keeps it in.
  if (!QueryOwn("SELECT cid, name, desc, coll FROM pragma_index_xinfo(" + quoted(index, '\'') +
                    ", 'Z3SRV') WHERE key ORDER BY seqno",
                &rows) ||
      rows.empty()) {
    return "";
  }
  std::string order;
  for (const std::vector<std::string>& column : rows) {
    if (column.size() != 4 || column[0].empty() || column[0][0] == '-' || column[2] != "0") {
      return "";
    }
    order += "INODESTS." + quoted(column[1], '"') + " COLLATE " + quoted(column[3], '"') + ", ";
  }
  return order + "rowid";
}

bool SqliteStore::QueryOwn(const std::string& sql, std::vector<std::vector<std::string>>* rows) {
  rows->clear();
  // The pragma tables run a PRAGMA of their own as they are read, so the
  // authorizer admits the whole run, not only the prepare.
  running_own_ = true;
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
  StmtHandle stmt(raw);
  int step = rc == SQLITE_OK && stmt ? SQLITE_ROW : SQLITE_ERROR;
  const int columns = stmt ? sqlite3_column_count(stmt.get()) : 0;
  while (step == SQLITE_ROW && (step = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    std::vector<std::string>& row = rows->emplace_back();
    for (int i = 0; i < columns; ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i));
      row.emplace_back(text != nullptr ? text : "");
    }
  }
  stmt.reset();
  running_own_ = false;
  const int code = (rc != SQLITE_OK ? rc : step) & 0xFF;
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_INTERRUPT ||
      code == SQLITE_NOMEM) {
    own_failed_transiently_ = true;
  }
  return step == SQLITE_DONE;
}

Result SqliteStore::StartStatement() {
  // The budget covers preparing too, which for some statements is most of
  // the work.
  const auto now = std::chrono::steady_clock::now();
  deadline_ = now + budget_;
  timed_out_ = false;
  gave_up_waiting_ = false;
  // A failed statement may have ended the run's transaction.
  if (options_.one_snapshot && sqlite3_get_autocommit(db_.get()) != 0) {
    Status s = RunOwn("BEGIN");
    if (!s.ok()) return Failed(s.message());
    return Result();
  }
  if (options_.one_snapshot || window_.count() == 0) return Result();
  // A shared transaction that a failed statement ended, or that has had its
  // window, gives way to a new one.
  if (sharing_ && (now - shared_since_ >= window_ || sqlite3_get_autocommit(db_.get()) != 0)) {
    Rest();
  }
  if (!sharing_) {
    Status s = RunOwn("BEGIN");
    if (!s.ok()) return Failed(s.message());
    sharing_ = true;
    shared_since_ = now;
  }
  return Result();
}

Result SqliteStore::ReadRows(sqlite3_stmt* stmt, Result* out) const {
  out->fault = FaultKind::kNone;
  out->reason.clear();
  ColumnNames(stmt, &out->columns);
  const std::vector<std::string>& columns = out->columns;
  // Every row and every value is charged as it comes, NULLs and empty texts
  // included, by what its reply envelope will hold (escapes counted) and by
  // what it holds in memory here; the statement is stopped as soon as the
  // sum passes the cap, so neither the rows nor the envelope can grow
  // beyond it.
  ReplyCharge charge(reply_size_, kMaxReplyBytes);
  // A row's own memory: its values' slots, and three slots of the rows'
  // vector, which holds up to twice its size and both buffers while it grows.
  const std::size_t row_memory = 3 * sizeof(Row) + columns.size() * sizeof(Value);
  // Rows and values that `out` holds from a former result are written over,
  // so that their storage serves again.
  std::vector<Row>& rows = out->rows;
  std::size_t count = 0;
  for (;;) {
    const int step = sqlite3_step(stmt);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) return StepFailed(step);
    if (!charge.Add(reply_size_.Row() + row_memory)) return charge.Exceeded();
    if (count == rows.size()) rows.emplace_back();
    Result read = ReadRow(stmt, columns, &charge, &rows[count]);
    if (!read.ok()) return read;
    ++count;
  }
  rows.resize(count);
  return Result();
}

Result SqliteStore::ReadRow(sqlite3_stmt* stmt, const std::vector<std::string>& columns,
                            ReplyCharge* charge, Row* row) const {
  row->resize(columns.size());
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    const std::string& column = columns[static_cast<std::size_t>(i)];
    Value& slot = (*row)[static_cast<std::size_t>(i)];
    const int type = sqlite3_column_type(stmt, i);
    if (type == SQLITE_NULL) {
      if (!charge->Add(reply_size_.Value(column, nullptr))) return charge->Exceeded();
      slot.reset();
      continue;
    }
    char digits[24];
    std::string_view value;
    if (!ColumnText(db_.get(), stmt, i, type, digits, &value)) {
      return StepFailed(sqlite3_errcode(db_.get()));
    }
    // Charged before it is copied: a value over the cap is never copied.
    if (!charge->Add(reply_size_.Value(column, &value))) return charge->Exceeded();
    if (value.find('\0') != std::string_view::npos) {
      return Failed("value of column " + column + " holds a NUL byte, which a reply cannot carry");
    }
    if (slot.has_value()) {
      slot->assign(value);
    } else {
      slot.emplace(value);
    }
  }
  return Result();
}

}  // namespace Hub
}  // namespace QXR
