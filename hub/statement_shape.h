// Copyright the qxr authors.
// The shape of a statement: its text with every string and blob literal
// taken out as a numbered parameter, so that statements that differ only in
// their values share one prepared statement.
#ifndef QXR_HUB_STATEMENT_SHAPE_H_
#define QXR_HUB_STATEMENT_SHAPE_H_

#include <string>
#include <string_view>
#include <vector>

namespace QXR {
namespace Hub {

struct ShapeLiteral {
  bool blob = false;  // X'..': the bytes of its hex digits; else the text
  std::string value;
};

struct StatementShape {
  // False when the statement cannot be shaped: it has parameters of its own,
  // or a literal that does not end. It is then prepared as it stands.
  bool shaped = false;
  std::string text;  // literals written as ?1, ?2, ... in order
  std::vector<ShapeLiteral> literals;
};

// Lexes `sql` as SQLite does for the parts that matter here: blanks,
// "--" and "/* */" comments, quoted names ("..", `..`, [..]) and names are
// kept; '..' strings (with '' inside) and X'..' blobs become parameters;
// numbers stay in the text (a number is a column position after ORDER BY
// or GROUP BY, which a parameter would not be). Whether the shape prepares
// to the same statement is the caller's to check: a string in a place
// where SQLite reads a name, or an unnamed result column that holds a
// literal, changes meaning or column name when it is a parameter.
StatementShape ShapeOf(std::string_view sql);
// The same, written into `into`, whose storage is reused: a store that shapes one
// statement after another allocates nothing for most of them.
void ShapeInto(std::string_view sql, StatementShape* into);

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_STATEMENT_SHAPE_H_
