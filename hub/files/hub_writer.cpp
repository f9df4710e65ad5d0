// Copyright the qxr authors.
// Making hub files. Work happens in a temporary file next to the target (the
// same file system, so rename is atomic); the file is synced before it is
// renamed, and a guard removes it on every path that does not get that far.
#include "hub/files/hub_writer.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "hub/sqlite/guard.h"
#include "hub/sqlite/sqlite_handles.h"

namespace QXR {
namespace Hub {
namespace {

// Makes hub databases in three ways: from SQL texts, from a generated layout, or as a copy of an
// existing hub with the schema's missing indexes added. Each way creates a TempFile, fills it
// through an SQLite connection, closes that connection and only then commits the file under its
// final name. The connection is declared after its TempFile, so on an early return it is closed
// before the file is removed. Errors travel up as Status, those in SQL texts with the name and
// line of the text.
std::string ErrnoText() { return std::strerror(errno); }

// A file that is removed when the guard goes away, unless it was kept.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Two guards holding the same path would let one remove the file that the other still uses.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates a new empty file beside `target`, never taking over one that is
  // there already.
  Status Create(const std::string& target) {
    // A leftover of an earlier process with the same id only costs an attempt: for target hub.db
    // and process 412 the names tried are hub.db.tmp.412.0, then hub.db.tmp.412.1, up to 99.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name =
          target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(attempt);
      // O_EXCL makes the check for an existing file and the creation one step. The umask narrows
      // the mode 0666.
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        // Set only once the file has been created here, so the destructor cannot remove a file
        // that belongs to someone else.
        path_ = std::move(name);
        return Status::Ok();
      }
      // Only a name that is taken is worth another attempt; other errors, such as a missing
      // folder, are reported at once.
      if (errno != EEXIST) return Status::Failed("cannot write " + target + ": " + ErrnoText());
    }
    return Status::Failed("cannot create a temporary file beside " + target);
  }

  // Syncs the file and renames it to `target`; from then on it is kept.
  Status CommitTo(const std::string& target) {
    // fsync flushes the file, not just what went through this descriptor, so a fresh one covers
    // what SQLite wrote.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::Failed("cannot reopen " + path_ + ": " + ErrnoText());
    const bool synced = ::fsync(fd) == 0;
    // The text is taken before close, which may change errno.
    const std::string sync_error = synced ? "" : ErrnoText();
    ::close(fd);
    if (!synced) return Status::Failed("cannot sync " + path_ + ": " + sync_error);
    if (std::rename(path_.c_str(), target.c_str()) != 0) {
      return Status::Failed("cannot rename " + path_ + " to " + target + ": " + ErrnoText());
    }
    // An empty path disarms the destructor. After a failed rename the path stays set and the
    // temporary file is still removed.
    path_.clear();
    return Status::Ok();
  }

  // Empty before Create succeeds and after CommitTo succeeds.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Name and CREATE INDEX text of every index made by a statement (not those
// of constraints), in the order of the schema.
StatusOr<std::vector<std::pair<std::string, std::string>>> Indexes(sqlite3* db) {
  // SQLite stores a null sql for the indexes it makes itself for PRIMARY KEY and UNIQUE. Leaving
  // them out also keeps the second column from being null when it is read below.
  const char* sql =
      "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY rowid";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    return Status::Failed(ErrorText(db));
  }
  StmtHandle stmt(raw);
  std::vector<std::pair<std::string, std::string>> found;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1)));
  }
  // The loop also ends on an error, and then the list is incomplete and must not be returned.
  if (rc != SQLITE_DONE) return Status::Failed(ErrorText(db));
  return StatusOr<std::vector<std::pair<std::string, std::string>>>(std::move(found));
}

int LineAt(const std::string& text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 +
         static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n'));
}

// The first character of `p` that is neither blank nor inside a comment.
const char* SkipBlanksAndComments(const char* p, const char* end) {
  while (p < end) {
    if (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r' || *p == '\f' || *p == '\v') {
      ++p;
    } else if (end - p >= 2 && p[0] == '-' && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (end - p >= 2 && p[0] == '/' && p[1] == '*') {
      p += 2;
      while (end - p >= 2 && !(p[0] == '*' && p[1] == '/')) ++p;
      // A comment that is never closed runs to the end of the text.
      p = end - p >= 2 ? p + 2 : end;
    } else {
      break;
    }
  }
  return p;
}

// Runs every statement of `sql`, reporting a failure with its line.
Status RunScript(sqlite3* db, const SqlText& sql) {
  const std::string& text = sql.text;
  const std::size_t nul = text.find('\0');
  // SQLite stops reading at a NUL byte, so the statements behind it would be dropped without an
  // error.
  if (nul != std::string::npos) {
    return Status::Failed(sql.name + ":" + std::to_string(LineAt(text, nul)) +
                          ": holds a NUL byte");
  }
  // sqlite3_prepare_v2 takes the length as an int, so a longer text would not survive the cast
  // below.
  if (text.size() > static_cast<std::size_t>(INT_MAX))
    return Status::Failed(sql.name + ": too long");
  const char* begin = text.c_str();
  const char* end = begin + text.size();
  const char* p = begin;
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // Compiles only the first statement at `p` and sets `tail` behind it. Each statement is run
    // before the next is compiled, so a later one can use tables that an earlier one made.
    const int rc = sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &raw, &tail);
    StmtHandle stmt(raw);
    // Where SQLite names no position, the line is the statement's first.
    const auto failure = [&](int at) {
      // SQLite counts its position from `p`, not from the start of the text: a statement at byte
      // 200 with an error at 15 gives offset 215. A negative position means that none is known.
      const std::size_t offset =
          at >= 0 ? static_cast<std::size_t>(p - begin) + static_cast<std::size_t>(at)
                  : static_cast<std::size_t>(SkipBlanksAndComments(p, end) - begin);
      return Status::Failed(sql.name + ":" + std::to_string(LineAt(text, offset)) + ": " +
                            ErrorText(db));
    };
    if (rc != SQLITE_OK) return failure(sqlite3_error_offset(db));
    // Trailing blanks or comments compile to no statement, which is not an error.
    if (stmt) {
      int step = SQLITE_ROW;
      while (step == SQLITE_ROW) step = sqlite3_step(stmt.get());
      if (step != SQLITE_DONE) return failure(-1);
    }
    // Without progress the loop would compile the same place forever.
    if (tail == nullptr || tail <= p) break;
    p = tail;
  }
  return Status::Ok();
}

// `missing` leads the error that names a missing table.
Status CheckTables(sqlite3* db, const std::string& missing) {
  for (const char* table : {"INODESTS", "QXRDPLY"}) {
    sqlite3_stmt* raw = nullptr;
    // SQLite's table names ignore ASCII case, hence NOCASE. A view of the same name does not
    // count.
    const char* sql =
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE";
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
      return Status::Failed(ErrorText(db));
    StmtHandle stmt(raw);
    sqlite3_bind_text(stmt.get(), 1, table, -1, SQLITE_STATIC);
    // count(*) gives one row even for no match, so a missing row means that the query itself
    // failed.
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return Status::Failed(ErrorText(db));
    if (sqlite3_column_int(stmt.get(), 0) == 0) {
      return Status::Failed(missing + table);
    }
  }
  return Status::Ok();
}

// Opens the temporary file as a new database and runs the schema. The
// journal lives in memory: the file is thrown away on failure anyway.
StatusOr<DbHandle> OpenNewHub(const TempFile& file) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE the file must be there already; SQLite takes the empty one that
  // TempFile made as an empty database.
  const int rc = sqlite3_open_v2(file.path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // SQLite usually gives a handle even when opening fails. It is owned before the check, so that
  // it is closed and can supply the error text.
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    return Status::Failed("cannot open " + file.path() + ": " +
                          (db ? ErrorText(db.get()) : "out of memory"));
  }
  // Syncs while filling would only cost time, since CommitTo syncs the finished file once.
  Status s = Exec(db.get(), "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF");
  if (s.ok()) s = RunScript(db.get(), SqlText{"schema.sql", HubSchemaSql()});
  if (!s.ok()) return s;
  return StatusOr<DbHandle>(std::move(db));
}

// Takes the connection over and reports a failing close, which a handle's destructor could not do.
// All statements on it must be finalized first, or sqlite3_close refuses.
Status Close(DbHandle db, const std::string& path) {
  if (sqlite3_close(db.get()) != SQLITE_OK) {
    const std::string msg = ErrorText(db.get());
    return Status::Failed("cannot close " + path + ": " + msg);  // the deleter still closes it
  }
  // Lets go of the pointer so that the deleter does not close the connection a second time.
  db.release();  // closed
  return Status::Ok();
}

// splitmix64: small, fast and fully determined by the seed.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; `n` must not be 0.
  unsigned Below(unsigned n) { return static_cast<unsigned>(Next() % n); }

 private:
  std::uint64_t state_;
};

// A prepared INSERT with a few helpers for binding text.
class Insert {
 public:
  // A failed prepare leaves stmt_ null, so callers check ok() before the first Run.
  Insert(sqlite3* db, const char* sql) : db_(db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) == SQLITE_OK) stmt_.reset(raw);
  }
  bool ok() const { return stmt_ != nullptr; }

  // Binds the values in order to ?1, ?2 and so on, and runs the statement once. The list must
  // cover every parameter: a reset keeps old bindings, so a shorter list would reuse values of the
  // row before.
  Status Run(std::initializer_list<std::string> values) {
    int i = 1;
    for (const std::string& v : values) {
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
      sqlite3_bind_text(stmt_.get(), i++, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    const int rc = sqlite3_step(stmt_.get());
    // Resetting on failure too leaves the statement ready for the next row.
    sqlite3_reset(stmt_.get());
    if (rc != SQLITE_DONE) return Status::Failed(ErrorText(db_));
    return Status::Ok();
  }

 private:
  sqlite3* db_;
  StmtHandle stmt_;
};

// Writes one row for the hub, one per host and one per agent, and two deployment rows per agent.
// With 3 hosts of 4 agents that makes 1 + 3 + 12 = 16 rows in INODESTS and 24 in QXRDPLY. Random
// values come from the layout's seed alone, so the same layout gives the same rows.
Status FillGenerated(sqlite3* db, const GeneratedHubLayout& layout) {
  Insert node(
      db,
      "INSERT INTO INODESTS (NODE, THRUNODE, PRODUCT, HOSTADDR, Z3ONLINE, VERSION, RESERVED) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  Insert config(
      db,
      "INSERT INTO QXRDPLY (TARGETMSN, NODEID, PRODUCT, COMMAND, RETVAL, RETMSGID, RETMSGPARM, "
      "CONTEXT, GTRANSID) VALUES (?1, ?2, ?3, 'GETCONFIG', '0', '', '', ?4, ?5)");
  if (!node.ok() || !config.ok()) return Status::Failed(ErrorText(db));

  static constexpr const char* kOsCodes[] = {"UX", "NT", "LZ"};
  static constexpr const char* kHub = "genhub";
  Random random(layout.seed);
  Status s = node.Run({kHub, kHub, "EM", "ip.pipe:#10.255.0.1[1918]<NM>genhub</NM>", "Y",
                       "06.30.02", "04;2024-11-02;x86_64;default;"});
  if (!s.ok()) return s;
  long transaction = 1;
  for (int h = 1; h <= layout.hosts; ++h) {
    const std::string host = GeneratedHostName(h);
    // The low 24 bits of the host number become the last three parts of the address: host 300 gets
    // 10.0.1.44.
    const std::string ip = "10." + std::to_string((h >> 16) & 0xFF) + "." +
                           std::to_string((h >> 8) & 0xFF) + "." + std::to_string(h & 0xFF);
    const auto address = [&](int port) {
      return "ip.pipe:#" + ip + "[" + std::to_string(port) + "]<NM>" + host + "</NM>";
    };
    // About one node in ten is offline.
    const auto online = [&] { return std::string(random.Below(10) == 0 ? "N" : "Y"); };
    const auto version = [&] { return "06.30.0" + std::to_string(random.Below(10)); };
    const auto reserved = [&] {
      return "0" + std::to_string(random.Below(10)) + ";2024-11-02;x86_64;default;";
    };

    // The elements of a braced list are evaluated from left to right, which fixes the order of the
    // random draws. Reordering or adding a draw changes all the generated values after it.
    s = node.Run(
        {host, kHub, kOsCodes[random.Below(3)], address(1918), online(), version(), reserved()});
    if (!s.ok()) return s;
    constexpr int kCodeCount =
        static_cast<int>(sizeof(kGeneratedAgentCodes) / sizeof(kGeneratedAgentCodes[0]));
    // Agents beyond the list of codes go round it again, and from the second round on the name
    // carries the round's number. If there were 5 codes, agent 5 would take the first code again,
    // with 5 / 5 + 1 = 2 behind it.
    for (int a = 0; a < layout.agents; ++a) {
      const std::string code = kGeneratedAgentCodes[a % kCodeCount];
      const std::string agent =
          host + ":" + code + (a >= kCodeCount ? std::to_string(a / kCodeCount + 1) : "");
      s = node.Run({agent, host, code, address(1920 + a), online(), version(), reserved()});
      if (!s.ok()) return s;
      const std::string context =
          "[instance main]\n[basic]\nPORT = " + std::to_string(20000 + random.Below(40000)) +
          "\nHOST = " + host + "\n";
      // Both rows of an agent share the same context; they differ in NODEID and in the transaction
      // number, which rises through the whole hub.
      for (const std::string& node_id : {std::string(), host}) {
        s = config.Run({agent, node_id, code, context, std::to_string(transaction++)});
        if (!s.ok()) return s;
      }
    }
  }
  return Status::Ok();
}

}  // namespace

std::string GeneratedHostName(int index) { return "host" + std::to_string(index); }

Status WriteHubFromSql(const std::string& path, const std::vector<SqlText>& texts) {
  TempFile file;
  Status s = file.Create(path);
  if (!s.ok()) return s;
  StatusOr<DbHandle> db = OpenNewHub(file);
  if (!db.ok()) return db.status();
  // The texts run in the order given, over a database that already holds the schema, so they may
  // fill its tables without creating them.
  for (const SqlText& text : texts) {
    s = RunScript(db->get(), text);
    if (!s.ok()) return s;
  }
  // A text may have switched to write-ahead logging; a hub is opened
  // read-only and must not need the log's side files.
  s = Exec(db->get(), "PRAGMA journal_mode=MEMORY");
  // The schema made these tables, but a text may have dropped or renamed them since.
  if (s.ok()) s = CheckTables(db->get(), "the SQL texts leave no table ");
  if (!s.ok()) return s;
  s = Close(std::move(*db), file.path());
  if (!s.ok()) return s;
  return file.CommitTo(path);
}

// Compares the hub's indexes with the schema's and rebuilds the file only if some are missing.
// `added` is emptied first and filled only after the rename, so names in it mean that the hub was
// replaced.
Status UpgradeHub(const std::string& path, std::vector<std::string>* added) {
  added->clear();
  const std::string what = "hub file " + path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Status::Failed(what + ": " + ErrnoText());
  if (!S_ISREG(st.st_mode)) return Status::Failed(what + ": not a regular file");

  // The schema's indexes, from the schema run over an empty database.
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  DbHandle schema(raw);
  if (opened != SQLITE_OK) return Status::Failed("out of memory");
  Status s = RunScript(schema.get(), SqlText{"schema.sql", HubSchemaSql()});
  if (!s.ok()) return s;
  StatusOr<std::vector<std::pair<std::string, std::string>>> wanted = Indexes(schema.get());
  if (!wanted.ok()) return wanted.status();

  raw = nullptr;
  const int hub_opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  DbHandle hub(raw);
  if (hub_opened != SQLITE_OK) {
    return Status::Failed(what + ": " + (hub ? ErrorText(hub.get()) : "out of memory"));
  }
  s = CheckTables(hub.get(), what + " is not a hub: it has no table ");
  // A missing table is reported with `what` already in front; an error from SQLite lacks it and
  // gets it here.
  if (!s.ok())
    return s.message().rfind(what, 0) == 0 ? s : Status::Failed(what + ": " + s.message());
  // A hub file is outside input: nothing in it may run code of its own
  // while it is read and copied.
  s = Guard::AdmitHubFile(hub.get(), "main");
  if (!s.ok()) return Status::Failed(what + ": " + s.message());
  StatusOr<std::vector<std::pair<std::string, std::string>>> present = Indexes(hub.get());
  if (!present.ok()) return Status::Failed(what + ": " + present.status().message());
  std::vector<std::string> names;
  std::vector<std::string> statements;
  for (const auto& index : *wanted) {
    const bool there = std::any_of(present->begin(), present->end(), [&](const auto& have) {
      // Only the names are compared, without regard to ASCII case: an index of the same name
      // counts as present whatever its definition.
      return sqlite3_stricmp(have.first.c_str(), index.first.c_str()) == 0;
    });
    if (!there) {
      names.push_back(index.first);
      statements.push_back(index.second);
    }
  }
  // With nothing to add, the hub file stays untouched.
  if (names.empty()) return Status::Ok();

  // A fresh copy beside the hub with the indexes added is renamed over it:
  // a reader sees the old file or the new one, never a half.
  TempFile file;
  s = file.Create(path);
  if (!s.ok()) return s;
  // The rename puts the copy in the hub's place, so it takes over the hub's permission bits; the
  // mask drops the file type from st_mode.
  if (::chmod(file.path().c_str(), st.st_mode & 07777) != 0) {
    return Status::Failed("cannot set the mode of " + file.path() + ": " + ErrnoText());
  }
  sqlite3_stmt* copy_raw = nullptr;
  // VACUUM INTO accepts an existing file only if it is empty, as Create leaves it.
  int rc = sqlite3_prepare_v2(hub.get(), "VACUUM INTO ?1", -1, &copy_raw, nullptr);
  StmtHandle copy(copy_raw);
  if (rc == SQLITE_OK) {
    // SQLITE_STATIC needs the path to stay unchanged while the statement uses it; `file` outlives
    // the copying.
    sqlite3_bind_text(copy.get(), 1, file.path().c_str(), -1, SQLITE_STATIC);
    rc = sqlite3_step(copy.get());
  }
  if (rc != SQLITE_DONE) {
    return Status::Failed(what + ": cannot copy it: " + ErrorText(hub.get()));
  }
  // The statement goes before its connection, which sqlite3_close would otherwise refuse to close.
  copy.reset();
  hub.reset();

  raw = nullptr;
  const int copy_opened =
      sqlite3_open_v2(file.path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  DbHandle target(raw);
  if (copy_opened != SQLITE_OK) {
    return Status::Failed("cannot open " + file.path() + ": " +
                          (target ? ErrorText(target.get()) : "out of memory"));
  }
  for (const std::string& sql : statements) {
    s = Exec(target.get(), sql.c_str());
    if (!s.ok()) return Status::Failed(what + ": cannot add an index: " + s.message());
  }
  s = Close(std::move(target), file.path());
  if (s.ok()) s = file.CommitTo(path);
  if (s.ok()) *added = std::move(names);
  return s;
}

Status WriteGeneratedHub(const std::string& path, const GeneratedHubLayout& layout) {
  // Both limits are checked before a file is created. Zero is allowed: no hosts leaves just the
  // hub's own row.
  if (layout.hosts < 0 || layout.hosts > kMaxGeneratedHosts) {
    return Status::InvalidArgument("host count must lie between 0 and " +
                                   std::to_string(kMaxGeneratedHosts));
  }
  if (layout.agents < 0 || layout.agents > kMaxGeneratedAgents) {
    return Status::InvalidArgument("agent count must lie between 0 and " +
                                   std::to_string(kMaxGeneratedAgents));
  }
  TempFile file;
  Status s = file.Create(path);
  if (!s.ok()) return s;
  StatusOr<DbHandle> db = OpenNewHub(file);
  if (!db.ok()) return db.status();
  // One transaction around all rows spares SQLite a commit for each INSERT. A failure needs no
  // rollback, since the file is removed with everything in it.
  s = Exec(db->get(), "BEGIN");
  if (s.ok()) s = FillGenerated(db->get(), layout);
  if (s.ok()) s = Exec(db->get(), "COMMIT");
  if (!s.ok()) return s;
  s = Close(std::move(*db), file.path());
  if (!s.ok()) return s;
  return file.CommitTo(path);
}

}  // namespace Hub
}  // namespace QXR
