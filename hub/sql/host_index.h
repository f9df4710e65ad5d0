// Copyright the qxr authors.
// The host-name index of both stores. The agents on one host are looked up
// by their address, HOSTADDR LIKE '*<NM>name</NM>*', which no ordinary index
// can serve: every row of the product would be matched. The index holds
// instead the name that each address carries, so a store reads the rows of
// that one name and still applies the exact LIKE to them.
//
// The index key of an address is computed from its text with ASCII letters
// folded to lower case (as LIKE compares them), byte by byte:
// - no "<nm>" in it: none (NULL);
// - "<nm>" more than once: the mark "<nm>", which no name can be;
// - "<nm>" once, with no "</nm>" behind it: the empty key in SQLite, none
//   in PostgreSQL (such an address matches no look-up either way);
// - else the bytes between that "<nm>" and the first "</nm>" behind it.
// An address matches '*<NM>name</NM>*' only where "<nm>name</nm>" stands in
// its folded text. With a single "<nm>" that is where it stands, and when
// the name holds no "</nm>" the first "</nm>" behind it is the one that
// closes the name: the key is the name. So every row that matches has the
// name or the mark as its key, and looking up those two keys, then applying
// the LIKE, gives exactly the rows a scan gives. Where a pattern cannot be
// narrowed so (a wildcard or a tag in the name, a byte outside ASCII,
// anything but one wildcard at each end) the statement runs as it stands.
//
// The key is computed by the database's own functions (an expression
// index), so that every writer keeps it right without anything of ours:
// SQLite's lower(), instr() and substr() over the address as a blob,
// PostgreSQL's lower(), strpos() and substr() under the column's "C"
// collation. Names outside ASCII are never looked up, so a writer whose
// lower() folds more than ASCII letters still agrees on every key looked up.
#ifndef QXR_HUB_SQL_HOST_INDEX_H_
#define QXR_HUB_SQL_HOST_INDEX_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "hub/sql/statement_shape.h"

namespace QXR {
namespace Hub {

// The index's name, in the SQLite hub and in PostgreSQL (in lower case).
inline constexpr char kHostIndexName[] = "INODESTS_HOSTNAME";

// The key expression in SQLite's SQL, over the column HOSTADDR: the very
// text of the index in hub/sql/schema.sql, which a statement must repeat for
// SQLite to use the index.
const char* SqliteHostKey();
// The same in PostgreSQL's, over hostaddr, as in the loader's layout.
const char* PostgresHostKey();
// The mark of an address with more than one tag, as the keys hold it.
inline constexpr std::string_view kSeveralTagsKey = "<nm>";

// A statement that the index serves: a host look-up of the command,
//   SELECT <columns> FROM Z3SRV.INODESTS WHERE HOSTADDR LIKE '<pattern>'
//   [AND PRODUCT = '<code>' | AND (PRODUCT = '<code>' OR PRODUCT = ...)]
// exactly as the plug-in writes it (its shape), whose pattern is
// '*<NM>name</NM>*' ('%' for either wildcard, the tags in any case) with a
// name that can be looked up.
struct HostLookup {
  std::string key;      // the name, letters folded: the key looked up
  std::string columns;  // "NODE", "NODE, Z3ONLINE, VERSION", ...
  // What follows the LIKE in the shape (statement_shape.h): "", or
  // " AND PRODUCT = ?2", or " AND (PRODUCT = ?2 OR PRODUCT = ?3 ...)".
  std::string rest;
  std::size_t literals = 0;  // the shape's parameters ?1 ... ?literals
};

// The look-up that `shape` is, or nullopt when it is none or its pattern
// cannot be narrowed (see the top of this file). `max_pattern_bytes`:
// longer patterns are left to the statement as it stands, which refuses
// them.
std::optional<HostLookup> ReadHostLookup(const StatementShape& shape,
                                         std::size_t max_pattern_bytes);

// The key that `pattern` narrows to, or nullopt: the name of
// '*<NM>name</NM>*' folded, when it is ASCII and holds no wildcard and no
// closing tag.
std::optional<std::string> HostKeyOfPattern(std::string_view pattern);

// The SQLite statement that answers `lookup` from the index: the shape's
// own condition, behind the key being the name (parameter ?literals+1, a
// blob) or the mark, read through the index, ordered by `order_by` (the
// order the statement as it stands gives its rows in).
std::string SqliteIndexedStatement(const HostLookup& lookup, std::string_view order_by);

// The PostgreSQL statement that answers `lookup` from the index, made from
// `translated`, the look-up's own translation (pg_dialect.h): the key
// condition added in front of its condition, and the rows ordered by their
// place in the table, which is the order a scan or a bitmap of either index
// reads them in.
std::string PostgresIndexedStatement(const HostLookup& lookup, std::string_view translated);

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_SQL_HOST_INDEX_H_
