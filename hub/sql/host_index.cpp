// Copyright the qxr authors.
// The host-name index: its key expressions, the look-ups it serves and the
// statements that read it.
#include "hub/sql/host_index.h"

#include <array>

namespace QXR {
namespace Hub {
namespace {

// In SQLite the address is read as a blob, so that instr() and substr()
// count bytes: on text they count characters, and not alike for bytes that
// are not UTF-8. X'3C6E6D3E' is "<nm>", X'3C2F6E6D3E' "</nm>". The text
// behind the only "<nm>" is cut before its first "</nm>"; where there is
// none, substr() with the length -1 gives the empty key. The same text
// stands in hub/sql/schema.sql.
constexpr char kSqliteHostKey[] =
    "CASE"
    " WHEN instr(CAST(lower(HOSTADDR) AS BLOB), X'3C6E6D3E') = 0 THEN NULL"
    " WHEN instr(substr(CAST(lower(HOSTADDR) AS BLOB),"
    " instr(CAST(lower(HOSTADDR) AS BLOB), X'3C6E6D3E') + 4), X'3C6E6D3E') > 0"
    " THEN X'3C6E6D3E'"
    " ELSE substr(substr(CAST(lower(HOSTADDR) AS BLOB),"
    " instr(CAST(lower(HOSTADDR) AS BLOB), X'3C6E6D3E') + 4), 1,"
    " instr(substr(CAST(lower(HOSTADDR) AS BLOB),"
    " instr(CAST(lower(HOSTADDR) AS BLOB), X'3C6E6D3E') + 4), X'3C2F6E6D3E') - 1)"
    " END";

// PostgreSQL refuses a negative length in substr(), so an address whose
// only tag is never closed has no key here. Its text is always valid
// UTF-8, so its functions may count characters. The same text stands in
// the loader's layout.
constexpr char kPostgresHostKey[] =
    "CASE"
    " WHEN strpos(lower(hostaddr), '<nm>') = 0 THEN NULL"
    " WHEN strpos(substr(lower(hostaddr), strpos(lower(hostaddr), '<nm>') + 4), '<nm>') > 0"
    " THEN '<nm>'"
    " WHEN strpos(substr(lower(hostaddr), strpos(lower(hostaddr), '<nm>') + 4), '</nm>') = 0"
    " THEN NULL"
    " ELSE substr(lower(hostaddr), strpos(lower(hostaddr), '<nm>') + 4,"
    " strpos(substr(lower(hostaddr), strpos(lower(hostaddr), '<nm>') + 4), '</nm>') - 1)"
    " END";

// The columns of the node-status table, as the plug-in names them.
constexpr std::array<std::string_view, 7> kColumns = {"NODE",     "THRUNODE", "PRODUCT", "HOSTADDR",
                                                      "Z3ONLINE", "VERSION",  "RESERVED"};

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool Wildcard(char c) { return c == '*' || c == '%'; }

// "<columns>" of the shape: plain column names joined by ", ".
bool PlainColumns(std::string_view columns) {
  while (true) {
    const std::size_t comma = columns.find(", ");
    const std::string_view name = columns.substr(0, comma);
    bool known = false;
    for (std::string_view c : kColumns) known = known || c == name;
    if (!known) return false;
    if (comma == std::string_view::npos) return true;
    columns.remove_prefix(comma + 2);
  }
}

// The number of parameters of `rest` (what follows the LIKE): 1 for "",
// 2 for " AND PRODUCT = ?2", n for " AND (PRODUCT = ?2 OR ... OR PRODUCT =
// ?n)"; 0 when it is none of these.
std::size_t ParametersOfRest(std::string_view rest) {
  if (rest.empty()) return 1;
  if (rest == " AND PRODUCT = ?2") return 2;
  constexpr std::string_view kOpen = " AND (";
  if (rest.substr(0, kOpen.size()) != kOpen || rest.back() != ')') return 0;
  rest = rest.substr(kOpen.size(), rest.size() - kOpen.size() - 1);
  std::size_t n = 1;
  while (true) {
    const std::string term = "PRODUCT = ?" + std::to_string(++n);
    if (rest.substr(0, term.size()) != term) return 0;
    rest.remove_prefix(term.size());
    if (rest.empty()) return n;
    if (rest.substr(0, 4) != " OR ") return 0;
    rest.remove_prefix(4);
  }
}

}  // namespace

const char* SqliteHostKey() { return kSqliteHostKey; }
const char* PostgresHostKey() { return kPostgresHostKey; }

std::optional<std::string> HostKeyOfPattern(std::string_view pattern) {
  constexpr std::string_view kOpen = "<nm>";
  constexpr std::string_view kClose = "</nm>";
  if (pattern.size() < 2 + kOpen.size() + kClose.size()) return std::nullopt;
  if (!Wildcard(pattern.front()) || !Wildcard(pattern.back())) return std::nullopt;
  std::string folded;
  folded.reserve(pattern.size() - 2);
  for (char c : pattern.substr(1, pattern.size() - 2)) folded += Fold(c);
  if (folded.compare(0, kOpen.size(), kOpen) != 0 ||
      folded.compare(folded.size() - kClose.size(), kClose.size(), kClose) != 0) {
    return std::nullopt;
  }
  std::string name = folded.substr(kOpen.size(), folded.size() - kOpen.size() - kClose.size());
  for (char c : name) {
    // A wildcard or '_' matches more than itself; a byte outside ASCII is
    // left to the scan (see the top of host_index.h).
    if (Wildcard(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  if (name.find(kClose) != std::string::npos) return std::nullopt;
  return name;
}

std::optional<HostLookup> ReadHostLookup(const StatementShape& shape,
                                         std::size_t max_pattern_bytes) {
  if (!shape.shaped || shape.literals.empty()) return std::nullopt;
  constexpr std::string_view kSelect = "SELECT ";
  constexpr std::string_view kWhere = " FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE ?1";
  const std::string_view text = shape.text;
  if (text.substr(0, kSelect.size()) != kSelect) return std::nullopt;
  const std::size_t where = text.find(kWhere);
  if (where == std::string_view::npos) return std::nullopt;
  const std::string_view columns = text.substr(kSelect.size(), where - kSelect.size());
  const std::string_view rest = text.substr(where + kWhere.size());
  if (!PlainColumns(columns) || ParametersOfRest(rest) != shape.literals.size()) {
    return std::nullopt;
  }
  for (const ShapeLiteral& literal : shape.literals) {
    if (literal.blob) return std::nullopt;
  }
  const std::string& pattern = shape.literals[0].value;
  if (pattern.size() > max_pattern_bytes) return std::nullopt;
  std::optional<std::string> key = HostKeyOfPattern(pattern);
  if (!key) return std::nullopt;
  HostLookup lookup;
  lookup.key = std::move(*key);
  lookup.columns.assign(columns);
  lookup.rest.assign(rest);
  lookup.literals = shape.literals.size();
  return lookup;
}

std::string SqliteIndexedStatement(const HostLookup& lookup, std::string_view order_by) {
  std::string sql = "SELECT " + lookup.columns + " FROM Z3SRV.INODESTS INDEXED BY " +
                    kHostIndexName + " WHERE (" + kSqliteHostKey + ") IN (?" +
                    std::to_string(lookup.literals + 1) + ", X'3C6E6D3E') AND HOSTADDR LIKE ?1" +
                    lookup.rest + " ORDER BY ";
  sql.append(order_by);
  return sql;
}

std::string PostgresIndexedStatement(const HostLookup& lookup, std::string_view translated) {
  constexpr std::string_view kWhere = " WHERE ";
  const std::size_t where = translated.find(kWhere);
  if (where == std::string_view::npos) return std::string(translated);
  std::string key = "'";
  for (char c : lookup.key) {
    key += c;
    if (c == '\'') key += '\'';
  }
  key += '\'';
  std::string sql(translated.substr(0, where + kWhere.size()));
  sql += "(";
  sql += kPostgresHostKey;
  sql += ") IN (" + key + ", '<nm>') AND ";
  sql.append(translated.substr(where + kWhere.size()));
  sql += " ORDER BY ctid";
  return sql;
}

}  // namespace Hub
}  // namespace QXR
