// Copyright the qxr authors.
// libFuzzer target for the host-name index: a hub with the index and the
// same hub without it must answer every host look-up alike, the same rows
// in the same order (or the same fault), whatever the addresses and the
// name looked up.
//
// Input: lines. The first is the name looked up; its first byte picks how
// the pattern writes the tags and wildcards. Each further line is one
// address (at most 32), its first byte the row's product and whether the
// address is NULL.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub/sql/schema.h"
#include "hub/sqlite/sqlite_store.h"

namespace {

[[noreturn]] void Finding() { __builtin_trap(); }
void Check(bool ok) {
  if (!ok) Finding();
}

// The folder of the two hub files, made once and removed at exit.
class Folder {
 public:
  static const std::string& Path() {
    static const Folder folder;
    return folder.path_;
  }
  ~Folder() { ::rmdir(path_.c_str()); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

 private:
  Folder() {
    const char* base = std::getenv("TMPDIR");
    path_ =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qxr-index-fuzz.XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) Finding();
  }
  std::string path_;
};

struct Row {
  std::string product;
  bool null = false;
  std::string address;
};

constexpr const char* kProducts[] = {"UX", "NT", "LZ", "DB", "ux", "MQ", "", "DB"};

// Writes a hub of `rows` at `path`, with the host-name index or without.
void WriteHub(const std::string& path, const std::vector<Row>& rows, bool with_index) {
  ::unlink(path.c_str());
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db) == SQLITE_OK);
  Check(sqlite3_exec(db, "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; BEGIN", nullptr,
                     nullptr, nullptr) == SQLITE_OK);
  Check(sqlite3_exec(db, QXR::Hub::HubSchemaSql(), nullptr, nullptr, nullptr) == SQLITE_OK);
  if (!with_index) {
    Check(sqlite3_exec(db, "DROP INDEX INODESTS_HOSTNAME", nullptr, nullptr, nullptr) == SQLITE_OK);
  }
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db,
                           "INSERT INTO INODESTS (NODE, PRODUCT, HOSTADDR, Z3ONLINE, VERSION) "
                           "VALUES (?1, ?2, ?3, 'Y', '06')",
                           -1, &insert, nullptr) == SQLITE_OK);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string node = "n" + std::to_string(i % 5);
    sqlite3_bind_text(insert, 1, node.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, rows[i].product.c_str(), -1, SQLITE_STATIC);
    if (rows[i].null) {
      sqlite3_bind_null(insert, 3);
    } else {
      sqlite3_bind_text(insert, 3, rows[i].address.data(), static_cast<int>(rows[i].address.size()),
                        SQLITE_STATIC);
    }
    Check(sqlite3_step(insert) == SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK);
  Check(sqlite3_close(db) == SQLITE_OK);
}

std::string Quoted(std::string_view text) {
  std::string q = "'";
  for (char c : text) {
    q += c;
    if (c == '\'') q += '\'';
  }
  return q + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty() || input.find('\0') != std::string_view::npos) return 0;
  std::vector<std::string_view> lines;
  while (!input.empty() && lines.size() < 33) {
    const std::size_t end = input.find('\n');
    lines.push_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  if (lines[0].empty()) return 0;
  const unsigned char how = static_cast<unsigned char>(lines[0][0]);
  const std::string_view name = lines[0].substr(1);
  std::vector<Row> rows;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const auto pick = static_cast<unsigned char>(lines[i][0]);
    rows.push_back({kProducts[pick & 7], (pick & 0x38) == 0x38, std::string(lines[i].substr(1))});
  }

  const std::string with = Folder::Path() + "/with.hub";
  const std::string without = Folder::Path() + "/without.hub";
  WriteHub(with, rows, true);
  WriteHub(without, rows, false);
  {
    QXR::StatusOr<std::unique_ptr<QXR::Hub::SqliteStore>> indexed =
        QXR::Hub::SqliteStore::Open(with);
    QXR::StatusOr<std::unique_ptr<QXR::Hub::SqliteStore>> scanned =
        QXR::Hub::SqliteStore::Open(without);
    Check(indexed.ok() && scanned.ok());

    const char* const opens[] = {"<NM>", "<nm>", "<Nm>", "<nM>"};
    const char* const closes[] = {"</NM>", "</nm>", "</Nm>", "</nM>"};
    const char* const wildcards[] = {"*", "%"};
    const std::string pattern = std::string(wildcards[how & 1]) + opens[(how >> 1) & 3] +
                                std::string(name) + closes[(how >> 3) & 3] +
                                wildcards[(how >> 5) & 1];
    const std::string like = "HOSTADDR LIKE " + Quoted(pattern);
    const std::string statements[] = {
        "SELECT NODE FROM Z3SRV.INODESTS WHERE " + like + " AND PRODUCT = 'DB'",
        "SELECT NODE FROM Z3SRV.INODESTS WHERE " + like,
        "SELECT NODE FROM Z3SRV.INODESTS WHERE " + like +
            " AND (PRODUCT = 'NT' OR PRODUCT = 'UX' OR PRODUCT = 'LZ')",
        "SELECT NODE, Z3ONLINE, VERSION FROM Z3SRV.INODESTS WHERE " + like + " AND PRODUCT = 'UX'",
    };
    for (const std::string& sql : statements) {
      const QXR::Hub::Result a = (*indexed)->Select(sql);
      const QXR::Hub::Result b = (*scanned)->Select(sql);
      Check(a.fault == b.fault && a.reason == b.reason && a.columns == b.columns &&
            a.rows == b.rows);
    }
    Check((*scanned)->index_answers() == 0);
  }
  ::unlink(with.c_str());
  ::unlink(without.c_str());
  return 0;
}
