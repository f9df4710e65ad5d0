// Copyright the qxr authors.
// The hub's SQL dialect as PostgreSQL reads it. A statement is lexed (string
// literals, quoted identifiers, comments, keywords, operators) and checked
// against what the hub's dialect allows; only then is it written out again,
// with every LIKE made ASCII case-insensitive and free of escape characters
// and '*' in its pattern made PostgreSQL's '%'. Nothing is found by
// searching the text, and whatever the translator does not understand is
// refused rather than passed on.
#ifndef QXR_HUB_PG_DIALECT_H_
#define QXR_HUB_PG_DIALECT_H_

#include <string>
#include <string_view>

#include "support/status.h"

namespace QXR {
namespace Hub {

// What the translator accepts:
// - one SELECT (subqueries, UNION / EXCEPT / INTERSECT allowed), optionally
//   followed by ';' and comments; nothing else behind it;
// - tables only as Z3SRV.INODESTS and QXR.QXRDPLY, optionally with an
//   alias; columns of those tables, aliases the statement declares, and the
//   functions count, min, max, lower, upper, length and coalesce;
// - '...' string literals of valid UTF-8 ('' for a quote; a backslash is an
//   ordinary character), whole numbers and decimals, the operators
//   ( ) , . ; * + - / % = < > <= >= <> != ||, "..." identifiers only when
//   they spell a hub column in lower case;
// - `x [NOT] LIKE 'pattern'` where x is a column, a literal, a function call
//   or a parenthesised expression standing alone as a comparison, and the
//   pattern is a literal: '*' and '%' match any run, '_' one character,
//   ASCII letters without regard to case, no escape character.
// Anything else (ESCAPE, GLOB, parameters, casts, other functions, E'' or
// dollar quoting, writes, several statements) is InvalidArgument with the
// reason, worded to follow "statement refused: ".
//
// The text written is PostgreSQL for a session with
// standard_conforming_strings on: every LIKE becomes
// `ILIKE 'pattern' COLLATE "C" ESCAPE ''`, comments become one blank, a
// trailing ';' goes, and everything else is copied as it stands.
StatusOr<std::string> TranslateToPostgres(std::string_view statement);

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_PG_DIALECT_H_
