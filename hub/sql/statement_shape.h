// Copyright the qxr authors.
// The shape of a statement: its text with every string and blob literal
// taken out as a numbered parameter, so that statements that differ only in
// their values share one prepared statement.
#ifndef QXR_HUB_SQL_STATEMENT_SHAPE_H_
#define QXR_HUB_SQL_STATEMENT_SHAPE_H_

#include <array>
#include <cstddef>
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

// Where a literal stood in a statement: from its first quote (or X) to
// behind its last.
struct LiteralSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool blob = false;
};

// Shapes statement after statement as ShapeInto does, without lexing again
// a statement whose text outside its string literals is that of one shaped
// before: a run sends the same few statements with other values. That text
// lexes the same whatever the literals hold, so the shape is that one's
// with the new values. Kept for the last few such shapes.
class ShapeCache {
 public:
  ShapeCache();
  ~ShapeCache();
  ShapeCache(const ShapeCache&) = delete;
  ShapeCache& operator=(const ShapeCache&) = delete;

  void Shape(std::string_view sql, StatementShape* shape);

 private:
  struct Template {
    std::string text;                 // the shape's text
    std::vector<std::string> pieces;  // the statement's text around its literals
  };
  static constexpr std::size_t kTemplates = 8;
  static bool Match(const Template& t, std::string_view sql, StatementShape* shape);
  void Learn(std::string_view sql, const StatementShape& shape);

  std::array<Template, kTemplates> templates_;
  std::size_t used_ = 0;
  std::size_t next_ = 0;  // the slot the next shape learned takes
  std::vector<LiteralSpan> spans_;
};

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_SQL_STATEMENT_SHAPE_H_
