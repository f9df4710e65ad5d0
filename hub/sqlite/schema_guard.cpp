// Copyright the qxr authors.
// SQLite as the judge of statements over the hub schema alone; see
// schema_guard.h. The schema's pages are made once on a connection of their
// own and handed to the guard's connection under both schema names, read
// only.
#include "hub/sqlite/schema_guard.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <set>
#include <utility>

#include "hub/sql/schema.h"
#include "hub/sqlite/guard.h"
#include "hub/sqlite/sqlite_store.h"

namespace QXR {
namespace Hub {
namespace {

// Check gives each kRefused fault through here, so they share one prefix: "it is too long" becomes
// "statement refused: it is too long". Errors SQLite itself finds go out as kFailed instead.
Result Refused(std::string_view why) {
  return Result::Fault(FaultKind::kRefused, "statement refused: " + std::string(why));
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast comes first because toupper is undefined for negative values, which a plain char
  // above 0x7F can be.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The columns of the hub's tables, as "TABLE.COLUMN" in upper case, read
// from the schema the guard holds.
const std::set<std::string>& HubColumns() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. Make calls this before a guard exists, so the authorizer finds the set already filled.
  static const std::set<std::string>* columns = [] {
    auto* set = new std::set<std::string>();
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        Exec(raw, HubSchemaSql()).ok()) {
      for (const char* table : {"INODESTS", "QXRDPLY"}) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(raw, "SELECT name FROM pragma_table_info(?1)", -1, &stmt, nullptr) !=
            SQLITE_OK) {
          continue;
        }
        // The name is bound without a copy, which is fine for a literal that outlives the
        // statement.
        sqlite3_bind_text(stmt, 1, table, -1, SQLITE_STATIC);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
          const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
          if (name != nullptr) set->insert(std::string(table) + "." + Upper(name));
        }
        sqlite3_finalize(stmt);
      }
    }
    sqlite3_close(raw);
    return set;
  }();
  return *columns;
}

// The schema's pages: a database holding nothing but the hub schema.
struct Image {
  // One Image owns the buffer and frees it, so it is handed around by pointer or reference. It may
  // stay null: sqlite3_free ignores that.
  unsigned char* bytes = nullptr;  // sqlite3_malloc'd
  sqlite3_int64 size = 0;
  ~Image() { sqlite3_free(bytes); }
};

Status MakeImage(Image* image) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Takes the handle before rc is looked at, since a failed open can still leave a connection that
  // must be closed.
  DbHandle db(raw);
  if (rc != SQLITE_OK) return Status::Unavailable("cannot make the hub schema: out of memory");
  Status s = Exec(db.get(), HubSchemaSql());
  if (!s.ok()) return Status::Unavailable("cannot make the hub schema: " + s.message());
  // With flags 0 SQLite returns a separate copy of the pages, which outlives this connection; the
  // Image owns it from here.
  image->bytes = sqlite3_serialize(db.get(), "main", &image->size, 0);
  if (image->bytes == nullptr)
    return Status::Unavailable("cannot make the hub schema: out of memory");
  return Status::Ok();
}

// The schema name goes into the SQL unquoted, so it must be a plain identifier.
Status AttachImage(sqlite3* db, const Image& image, const char* schema) {
  Status s = Exec(db, (std::string("ATTACH DATABASE ':memory:' AS ") + schema).c_str());
  if (!s.ok()) return s;
  // Each attached schema needs a buffer of its own: SQLite frees it on close, while the Image
  // frees the original when Make returns.
  auto* copy =
      static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(image.size)));
  if (copy == nullptr) return Status::Failed("out of memory");
  std::memcpy(copy, image.bytes, static_cast<std::size_t>(image.size));
  // SQLite takes the copy over, also when it fails.
  if (sqlite3_deserialize(db, schema, copy, image.size, image.size,
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) !=
      SQLITE_OK) {
    return Status::Failed(ErrorText(db));
  }
  return Status::Ok();
}

}  // namespace

// Members go in reverse order of declaration, so the connection closes before its share of the
// heap bound is given back.
SchemaGuard::~SchemaGuard() = default;

StatusOr<std::unique_ptr<SchemaGuard>> SchemaGuard::Make() {
  const std::string what = "the statement guard";
  // With an empty set OnAuthorize would refuse each named column of the hub's tables, so no guard
  // is made.
  if (HubColumns().empty()) return Status::Unavailable(what + ": cannot read the hub schema");
  Image image;
  Status s = MakeImage(&image);
  if (!s.ok()) return s;
  std::unique_ptr<SchemaGuard> guard(new SchemaGuard());
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  guard->db_.reset(raw);
  if (rc != SQLITE_OK) return Status::Unavailable(what + ": out of memory");
  sqlite3* db = guard->db_.get();
  // Result codes now carry detail in their upper bits, which is why Check masks them with 0xFF.
  sqlite3_extended_result_codes(db, 1);
  // The file store's bounds, before the schema is read.
  s = Guard::Harden(db, SqliteStore::kMaxValueBytes);
  if (!s.ok()) return Status::Unavailable(what + ": " + s.message());
  for (const char* schema : {"Z3SRV", "QXR"}) {
    s = AttachImage(db, image, schema);
    if (!s.ok()) return Status::Unavailable(what + ": " + s.message());
  }
  // Before the authorizer, which refuses every PRAGMA.
  s = Exec(db, "PRAGMA query_only=1");
  if (!s.ok()) return Status::Unavailable(what + ": " + s.message());
  // The authorizer keeps a bare pointer to the guard. It stays good when the unique_ptr is moved,
  // because the object itself does not move.
  sqlite3_set_authorizer(db, &SchemaGuard::OnAuthorize, guard.get());
  return guard;
}

// SQLite calls this while it prepares a statement, once for each access it finds. A denial makes
// the prepare fail, and Check then reads the reason from denial_.
int SchemaGuard::OnAuthorize(void* guard, int action, const char* arg3, const char* arg4,
                             const char* database, const char* /*trigger*/) {
  auto* self = static_cast<SchemaGuard*>(guard);
  std::optional<std::string> refusal = Guard::Refusal(action, arg3, arg4, database);
  // Of the hub's tables only their own columns: a column SQLite keeps
  // besides them (ROWID) is one that another store does not have.
  if (!refusal && action == SQLITE_READ && database != nullptr && arg3 != nullptr &&
      arg4 != nullptr && arg4[0] != '\0') {
    const std::string table = Upper(arg3);
    // SQLite passes an empty column name when a table is used without any column, as in SELECT
    // count(*), so that case never gets here. A read of ROWID looks up "INODESTS.ROWID", finds
    // nothing and is refused.
    if ((table == "INODESTS" || table == "QXRDPLY") &&
        HubColumns().count(table + "." + Upper(arg4)) == 0) {
      refusal = "it reads the column " + std::string(arg4) + " of " + table +
                ", which is none of the hub's columns";
    }
  }
  if (!refusal) return SQLITE_OK;
  // Only the first refusal of a statement is kept as its reason.
  if (!self->denied_) self->denial_ = std::move(*refusal);
  self->denied_ = true;
  return SQLITE_DENY;
}

Result SchemaGuard::Check(std::string_view sql, std::vector<std::string>* columns) {
  columns->clear();
  // The prepare call takes the length as an int, so a longer text would not survive the cast
  // below.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return Refused("it is too long");
  sqlite3* db = db_.get();
  // Clears what an earlier statement left, or its refusal would be reported for this one.
  denied_ = false;
  denial_.clear();
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail);
  StmtHandle stmt(raw);
  if (rc != SQLITE_OK) {
    // Looked at before other errors, so that the guard's own words win over SQLite's general
    // message. The mask reduces an extended code to its primary one: 279 & 0xFF is 23,
    // SQLITE_AUTH.
    if (denied_ || (rc & 0xFF) == SQLITE_AUTH) {
      return Refused(denial_.empty() ? ErrorText(db) : denial_);
    }
    if ((rc & 0xFF) == SQLITE_NOMEM) {
      // The shift turns bytes into MiB: 67108864 >> 20 is 64.
      return Result::Fault(FaultKind::kFailed, "statement needs more memory than the hub allows (" +
                                                   std::to_string(SqliteHeapBound() >> 20) +
                                                   " MiB)");
    }
    return Result::Fault(FaultKind::kFailed, ErrorText(db));
  }
  // Empty text or a lone comment prepares without error but yields no statement.
  if (!stmt) return Refused("no statement");
  // A trailing ";" or comment passes, while "SELECT 1; SELECT 2" is refused.
  if (!NothingBehind(db, tail, sql.data() + sql.size())) return Refused("more than one statement");
  if (sqlite3_stmt_readonly(stmt.get()) == 0) return Refused("it would change the hub");
  // SQLite also counts statements such as BEGIN as read-only; having no result columns tells them
  // from a query.
  const int count = sqlite3_column_count(stmt.get());
  if (count == 0) return Refused("it is not a query");
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt.get(), i);
    // The names are copied because SQLite's strings end with the statement. A null name becomes an
    // empty one, so positions still match the result columns.
    columns->emplace_back(name != nullptr ? name : "");
  }
  return Result();
}

}  // namespace Hub
}  // namespace QXR
