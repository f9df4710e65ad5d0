// Copyright the qxr authors.
// The hub's SQL dialect as PostgreSQL reads it. A statement is lexed (string
// literals, quoted identifiers, comments, keywords, operators) and checked
// against what the hub's dialect allows; only then is it written out again,
// with every LIKE made ASCII case-insensitive and free of escape characters
// and '*' in its pattern made PostgreSQL's '%'. Nothing is found by
// searching the text, and whatever the translator does not understand is
// refused rather than passed on.
#ifndef QXR_HUB_SQL_PG_DIALECT_H_
#define QXR_HUB_SQL_PG_DIALECT_H_

#include <optional>
#include <string>
#include <string_view>

#include "support/status.h"

namespace QXR {
namespace Hub {

// What the translator accepts (the grammar is at the top of
// pg_dialect.cpp):
// - one SELECT (subqueries in FROM, IN, EXISTS and as values; UNION /
//   EXCEPT / INTERSECT; inner, left and cross joins; GROUP BY, HAVING,
//   ORDER BY, LIMIT and OFFSET), optionally followed by ';' and comments;
//   nothing else behind it;
// - tables only as Z3SRV.INODESTS and QXR.QXRDPLY, with or without an
//   alias, a subquery in FROM with one; every name a column of a table or
//   subquery in scope (a result column by its name only as an ORDER BY
//   term), never a name PostgreSQL reads as something of its own (a
//   keyword, a column every table has, a function taking the row);
//   aliases with AS; the functions count, min, max (one value), lower,
//   upper, length and coalesce;
// - '...' string literals of valid UTF-8 ('' for a quote; a backslash is an
//   ordinary character), whole numbers up to 2^63 - 1, the comparisons
//   = <> != < <= > >=, "..." identifiers only when they spell a hub column
//   in lower case;
// - `x [NOT] LIKE 'pattern'` with a literal pattern of at most
//   Guard::kMaxLikePatternBytes: '*' and '%' match any run, '_' one
//   character, ASCII letters without regard to case, no escape character;
//   a comparison of its own, as every comparison is (`a = b = c` and
//   `a = b LIKE c` are refused).
// Anything else (ESCAPE, GLOB, parameters, casts, other functions, E'' or
// dollar quoting, arithmetic, ||, numbers with a fraction, writes, several
// statements) is InvalidArgument with the reason, worded to follow
// "statement refused: ", and so is whatever RefusalForBothStores refuses.
//
// The text written is PostgreSQL for a session with
// standard_conforming_strings on, answering as SQLite answers: every LIKE
// becomes `ILIKE 'pattern' COLLATE "C" ESCAPE ''`, every other text literal
// is followed by COLLATE "C" (compared, ordered and upper- or lower-cased
// byte for byte, whatever the database's collation), every ORDER BY term
// says NULLS FIRST when ascending and NULLS LAST when descending (where
// SQLite puts NULLs), a truth value where a value stands is written
// `CAST((...) AS integer)` (SQLite's 1 and 0), comments become one blank,
// a trailing ';' goes, and everything else is copied as it stands.
StatusOr<std::string> TranslateToPostgres(std::string_view statement);

// What both stores refuse of a statement that lies within the dialect: a
// text met with a number (in a comparison, LIKE, IN, CASE, coalesce, a
// compound SELECT, a text function), a truth value compared, or a value
// where a truth value stands (WHERE, HAVING, ON, AND, OR, NOT): the engines
// read these differently, so neither answers them. nullopt for any other
// statement, also one outside the dialect (which only the PostgreSQL store
// refuses). Worded to follow "statement refused: ".
std::optional<std::string> RefusalForBothStores(std::string_view statement);

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_SQL_PG_DIALECT_H_
