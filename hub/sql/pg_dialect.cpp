// Copyright the qxr authors.
// Translation of the hub's dialect into PostgreSQL in three steps: the lexer
// cuts the text into tokens (and refuses what it cannot cut), the parser
// reads the tokens as the grammar below, resolving every name against the
// tables and subqueries in scope and giving every expression its type, and
// the writer copies the tokens out with the few rewrites that make
// PostgreSQL answer as SQLite does. The grammar keeps each comparison (LIKE
// included) one of its own, so that the two dialects' different operator
// precedences cannot give it a different meaning.
//
//   statement  := core {(UNION [ALL] | EXCEPT | INTERSECT) core}
//                 [ORDER BY term {, term}] [LIMIT n [OFFSET n]]
//   core       := SELECT [DISTINCT | ALL] item {, item} [FROM from]
//                 [WHERE cond] [GROUP BY value {, value} [HAVING cond]]
//   item       := * | name.* | value [AS name]
//   from       := source {(, | [INNER] JOIN | LEFT [OUTER] JOIN | CROSS JOIN) source
//                 [ON cond]}        (ON for every join but CROSS, and only there)
//   source     := Z3SRV.INODESTS | QXR.QXRDPLY [[AS] name] | (statement) [AS] name
//   term       := value [ASC | DESC] [NULLS FIRST | NULLS LAST] | n
//   cond, value := expression of a truth value, of a value
//   expression := or;  or := and {OR and};  and := not {AND not};  not := NOT not | test
//   test       := EXISTS (statement) | operand [op operand | [NOT] LIKE 'pattern' |
//                 [NOT] IN (statement | value {, value}) | IS [NOT] NULL]
//   operand    := 'text' | n | -n | NULL | column | function (args) | (expression) |
//                 (statement) | CASE [value] WHEN .. THEN value .. [ELSE value] END
//
// Types: every hub column is a text; whole numbers, count() and length()
// are numbers; comparisons are truth values.
#include "hub/sql/pg_dialect.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hub/sql/statement_bounds.h"
#include "support/numbers.h"
#include "support/utf8.h"

namespace QXR {
namespace Hub {
namespace {

enum class Kind : std::uint8_t { kBlank, kComment, kWord, kQuotedIdent, kString, kNumber, kOp };

struct Token {
  Kind kind;
  std::string_view text;  // as it stands in the statement
  std::string value;      // a literal's or quoted identifier's content, quotes undone
};

bool IsWordStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) { return IsWordStart(c) || IsDigit(c); }
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Reads a quoted run that starts at s[i] == quote and doubles the quote for
// one of its own. Answers the index just behind the closing quote, or npos
// when it is not closed.
std::size_t QuotedEnd(std::string_view s, std::size_t i, char quote, std::string* value) {
  for (std::size_t k = i + 1; k < s.size(); ++k) {
    if (s[k] != quote) {
      value->push_back(s[k]);
    } else if (k + 1 < s.size() && s[k + 1] == quote) {
      value->push_back(quote);
      ++k;
    } else {
      return k + 1;
    }
  }
  return std::string_view::npos;
}

StatusOr<std::vector<Token>> Lex(std::string_view s) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  auto push = [&](Kind kind, std::size_t end, std::string value = {}) {
    tokens.push_back({kind, s.substr(i, end - i), std::move(value)});
    i = end;
  };
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (IsBlank(c)) {
      std::size_t k = i;
      while (k < s.size() && IsBlank(s[k])) ++k;
      push(Kind::kBlank, k);
    } else if (c == '-' && next == '-') {
      std::size_t k = i;
      while (k < s.size() && s[k] != '\n') ++k;
      push(Kind::kComment, k);
    } else if (c == '/' && next == '*') {
      // The hub's comments do not nest: the first "*/" ends one.
      const std::size_t close = s.find("*/", i + 2);
      if (close == std::string_view::npos) {
        return Status::InvalidArgument("a comment is not closed");
      }
      push(Kind::kComment, close + 2);
    } else if (c == '\'') {
      std::string value;
      const std::size_t end = QuotedEnd(s, i, '\'', &value);
      if (end == std::string_view::npos) {
        return Status::InvalidArgument("a string literal is not closed");
      }
      push(Kind::kString, end, std::move(value));
    } else if (c == '"') {
      std::string value;
      const std::size_t end = QuotedEnd(s, i, '"', &value);
      if (end == std::string_view::npos) {
        return Status::InvalidArgument("a quoted identifier is not closed");
      }
      push(Kind::kQuotedIdent, end, std::move(value));
    } else if (IsWordStart(c)) {
      std::size_t k = i;
      while (k < s.size() && IsWordChar(s[k])) ++k;
      if (k < s.size() && (s[k] == '\'' || s[k] == '"' || s[k] == '$' || s[k] == '&')) {
        // E'..', X'..', U&'..', B'..' and the like: prefixed literals.
        return Status::InvalidArgument("prefixed literal " + std::string(s.substr(i, k - i + 1)) +
                                       "... is not supported");
      }
      push(Kind::kWord, k);
    } else if (IsDigit(c)) {
      std::size_t k = i;
      while (k < s.size() && IsDigit(s[k])) ++k;
      if (k + 1 < s.size() && s[k] == '.' && IsDigit(s[k + 1])) {
        ++k;
        while (k < s.size() && IsDigit(s[k])) ++k;
      }
      if (k < s.size() && (IsWordChar(s[k]) || s[k] == '.' || s[k] == '$')) {
        return Status::InvalidArgument("number " + std::string(s.substr(i, k - i + 1)) +
                                       "... is not supported");
      }
      push(Kind::kNumber, k);
    } else {
      static constexpr std::string_view kTwo[] = {"<=", ">=", "<>", "!=", "||"};
      static constexpr std::string_view kRefusedTwo[] = {"==", "::", "->", "<<", ">>"};
      const std::string_view two = s.substr(i, 2);
      bool done = false;
      for (std::string_view op : kRefusedTwo) {
        if (two == op)
          return Status::InvalidArgument("operator " + std::string(op) + " is not supported");
      }
      for (std::string_view op : kTwo) {
        if (two == op) {
          push(Kind::kOp, i + 2);
          done = true;
          break;
        }
      }
      if (done) continue;
      if (std::string_view("(),.;*+-/%=<>").find(c) != std::string_view::npos) {
        push(Kind::kOp, i + 1);
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        return Status::InvalidArgument("a character outside a string literal is not ASCII");
      } else {
        return Status::InvalidArgument(std::string("character ") + c + " is not supported");
      }
    }
  }
  return StatusOr<std::vector<Token>>(std::move(tokens));
}

// The words that PostgreSQL reads as keywords of its own where a name
// could stand (all but its unreserved ones): an alias spelt as one would
// be read as that keyword (ILIKE, SIMILAR, NATURAL, CURRENT_USER, ...).
const std::set<std::string>& PostgresKeywords() {
  static const std::set<std::string> k = {
      // reserved
      "ALL", "ANALYSE", "ANALYZE", "AND", "ANY", "ARRAY", "AS", "ASC", "ASYMMETRIC", "BOTH", "CASE",
      "CAST", "CHECK", "COLLATE", "COLUMN", "CONSTRAINT", "CREATE", "CURRENT_CATALOG",
      "CURRENT_DATE", "CURRENT_ROLE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER",
      "DEFAULT", "DEFERRABLE", "DESC", "DISTINCT", "DO", "ELSE", "END", "EXCEPT", "FALSE", "FETCH",
      "FOR", "FOREIGN", "FROM", "GRANT", "GROUP", "HAVING", "IN", "INITIALLY", "INTERSECT", "INTO",
      "LATERAL", "LEADING", "LIMIT", "LOCALTIME", "LOCALTIMESTAMP", "NOT", "NULL", "OFFSET", "ON",
      "ONLY", "OR", "ORDER", "PLACING", "PRIMARY", "REFERENCES", "RETURNING", "SELECT",
      "SESSION_USER", "SOME", "SYMMETRIC", "TABLE", "THEN", "TO", "TRAILING", "TRUE", "UNION",
      "UNIQUE", "USER", "USING", "VARIADIC", "WHEN", "WHERE", "WINDOW", "WITH",
      // names of types and functions, and operators
      "AUTHORIZATION", "BINARY", "COLLATION", "CONCURRENTLY", "CROSS", "CURRENT_SCHEMA", "FREEZE",
      "FULL", "ILIKE", "INNER", "IS", "ISNULL", "JOIN", "LEFT", "LIKE", "NATURAL", "NOTNULL",
      "OUTER", "OVERLAPS", "RIGHT", "SIMILAR", "TABLESAMPLE", "VERBOSE",
      // names of columns' types and of expressions
      "BETWEEN", "BIGINT", "BIT", "BOOLEAN", "CHAR", "CHARACTER", "COALESCE", "DEC", "DECIMAL",
      "EXISTS", "EXTRACT", "FLOAT", "GREATEST", "GROUPING", "INOUT", "INT", "INTEGER", "INTERVAL",
      "LEAST", "NATIONAL", "NCHAR", "NONE", "NORMALIZE", "NULLIF", "NUMERIC", "OUT", "OVERLAY",
      "POSITION", "PRECISION", "REAL", "ROW", "SETOF", "SMALLINT", "SUBSTRING", "TIME", "TIMESTAMP",
      "TREAT", "TRIM", "VALUES", "VARCHAR", "XMLATTRIBUTES", "XMLCONCAT", "XMLELEMENT", "XMLEXISTS",
      "XMLFOREST", "XMLNAMESPACES", "XMLPARSE", "XMLPI", "XMLROOT", "XMLSERIALIZE", "XMLTABLE"};
  return k;
}

// The words of the dialect. Any other word is a name.
const std::set<std::string>& Keywords() {
  static const std::set<std::string> k = {
      "SELECT", "DISTINCT", "ALL",    "FROM",  "WHERE",  "AND",       "OR",     "NOT",
      "LIKE",   "IN",       "IS",     "NULL",  "AS",     "ORDER",     "BY",     "ASC",
      "DESC",   "LIMIT",    "OFFSET", "GROUP", "HAVING", "JOIN",      "INNER",  "LEFT",
      "OUTER",  "CROSS",    "ON",     "UNION", "EXCEPT", "INTERSECT", "EXISTS", "CASE",
      "WHEN",   "THEN",     "ELSE",   "END",   "NULLS",  "ESCAPE"};
  return k;
}

const std::vector<std::string>& TableColumns(const std::string& table) {
  static const std::vector<std::string> inodests = {"NODE",     "THRUNODE", "PRODUCT", "HOSTADDR",
                                                    "Z3ONLINE", "VERSION",  "RESERVED"};
  static const std::vector<std::string> qxrdply = {"TARGETMSN",  "NODEID",  "PRODUCT",
                                                   "COMMAND",    "RETVAL",  "RETMSGID",
                                                   "RETMSGPARM", "CONTEXT", "GTRANSID"};
  return table == "INODESTS" ? inodests : qxrdply;
}

bool IsHubColumn(const std::string& word) {
  for (const char* table : {"INODESTS", "QXRDPLY"}) {
    const std::vector<std::string>& columns = TableColumns(table);
    if (std::find(columns.begin(), columns.end(), word) != columns.end()) return true;
  }
  return false;
}

// Columns that every PostgreSQL table has besides its own; a name of the
// statement may never read as one.
const std::set<std::string>& SystemColumns() {
  static const std::set<std::string> s = {"XMIN", "XMAX",     "CMIN", "CMAX",
                                          "CTID", "TABLEOID", "OID"};
  return s;
}

bool IsTable(const std::string& schema, const std::string& table) {
  return (schema == "Z3SRV" && table == "INODESTS") || (schema == "QXR" && table == "QXRDPLY");
}

enum class Type : std::uint8_t { kText, kNumber, kTruth, kNull };

const char* TypeName(Type t) {
  switch (t) {
    case Type::kText:
      return "a text";
    case Type::kNumber:
      return "a number";
    case Type::kTruth:
      return "a truth value";
    case Type::kNull:
      return "NULL";
  }
  return "a value";
}

// Whether values of `a` and `b` meet alike in both engines: a NULL meets
// anything; a text and a number do not (SQLite converts one of them by its
// own rules, PostgreSQL converts the other or fails).
bool Meet(Type a, Type b) { return a == Type::kNull || b == Type::kNull || a == b; }
Type Common(Type a, Type b) { return a == Type::kNull ? b : a; }

struct Column {
  std::string name;  // upper case; empty for an unnamed result
  Type type;
};

// A table or a subquery of a FROM clause.
struct Source {
  std::string alias;  // upper case; empty for a hub table without one
  std::string table;  // INODESTS or QXRDPLY for a hub table, else empty
  std::vector<Column> columns;
};

struct Scope {
  std::vector<Source> sources;
  const Scope* outer = nullptr;
};

struct Parsed {
  // Text written in front of a token, and behind one.
  std::map<const Token*, std::string> before;
  std::map<const Token*, std::string> after;
  std::set<const Token*> likes;     // LIKE keywords
  std::set<const Token*> patterns;  // their patterns
};

// The parser: walks the significant tokens (no blanks, no comments, no
// trailing ';'). A refusal that holds for both stores (a text met with a
// number, a truth value where a value stands or the other way round) is
// kept and the walk goes on; any other ends it: the statement lies outside
// what PostgreSQL reads as SQLite does. A truth value where a value stands
// is written as the number SQLite makes of it.
class Parser {
 public:
  explicit Parser(const std::vector<const Token*>& t) : t_(t) {}

  // OK when the whole statement is of the dialect; `shared()` then holds
  // the first refusal for both stores, if any.
  Status Run() {
    if (t_.empty()) return Refuse("there is no statement");
    if (!AtKw("SELECT")) return Refuse("it is not a SELECT");
    StatusOr<std::vector<Column>> columns = Statement(nullptr);
    if (!columns.ok()) return columns.status();
    if (i_ < t_.size()) return Unexpected();
    return Status::Ok();
  }
  const std::optional<std::string>& shared() const { return shared_; }
  Parsed& parsed() { return parsed_; }

 private:
  static Status Refuse(std::string why) { return Status::InvalidArgument(std::move(why)); }
  // A rule of both stores (a text met with a number, a value where a truth
  // value stands): noted, and the walk goes on.
  void Both(std::string why) {
    if (!shared_) shared_ = std::move(why);
  }

  bool Is(std::size_t i, Kind kind) const { return i < t_.size() && t_[i]->kind == kind; }
  std::string Word(std::size_t i) const { return Upper(t_[i]->text); }
  bool AtKw(std::string_view kw, std::size_t k = 0) const {
    return Is(i_ + k, Kind::kWord) && Word(i_ + k) == kw;
  }
  bool AtOp(std::string_view op, std::size_t k = 0) const {
    return Is(i_ + k, Kind::kOp) && t_[i_ + k]->text == op;
  }
  bool AtName(std::size_t k = 0) const {
    return Is(i_ + k, Kind::kWord) && Keywords().count(Word(i_ + k)) == 0;
  }
  std::string Here() const {
    return i_ < t_.size() ? std::string(t_[i_]->text) : std::string("the end of the statement");
  }
  Status Unexpected() const {
    if (i_ < t_.size() && t_[i_]->kind == Kind::kOp && t_[i_]->text == ";") {
      return Refuse("more than one statement");
    }
    return Refuse(Here() + " is not understood there");
  }
  Status Expect(std::string_view op) {
    if (!AtOp(op)) return Refuse(std::string(op) + " was expected before " + Here());
    ++i_;
    return Status::Ok();
  }

  // A name the statement gives (an alias): a plain word that PostgreSQL
  // reads as a name too, and never as a column of its own.
  StatusOr<std::string> NewName() {
    if (!AtName()) return Refuse("AS must be followed by a plain name");
    const std::string name = Word(i_);
    if (PostgresKeywords().count(name) > 0) {
      return Refuse("the name " + name + " is a keyword to PostgreSQL");
    }
    if (SystemColumns().count(name) > 0) {
      return Refuse("the name " + name + " is a column of every PostgreSQL table");
    }
    ++i_;
    return name;
  }

  // statement: its result columns.
  StatusOr<std::vector<Column>> Statement(const Scope* outer) {
    const Deeper deeper(&depth_);
    if (deeper.too_deep()) return Refuse("the statement is nested too deep");
    const Scope* scope = nullptr;
    StatusOr<std::vector<Column>> first = Core(outer, &scope);
    if (!first.ok()) return first;
    std::vector<Column> columns = std::move(*first);
    bool compound = false;
    while (AtKw("UNION") || AtKw("EXCEPT") || AtKw("INTERSECT")) {
      compound = true;
      const bool union_all = AtKw("UNION") && AtKw("ALL", 1);
      i_ += union_all ? 2 : 1;
      const Scope* ignored = nullptr;
      StatusOr<std::vector<Column>> more = Core(outer, &ignored);
      if (!more.ok()) return more;
      if (more->size() != columns.size()) {
        return Refuse("the parts of a compound SELECT have different numbers of columns");
      }
      for (std::size_t c = 0; c < columns.size(); ++c) {
        if (!Meet(columns[c].type, (*more)[c].type)) {
          Both("a compound SELECT joins " + std::string(TypeName(columns[c].type)) + " with " +
               TypeName((*more)[c].type) + " in one column");
        }
        columns[c].type = Common(columns[c].type, (*more)[c].type);
      }
    }
    if (AtKw("ORDER")) {
      if (!AtKw("BY", 1)) return Refuse("ORDER must be followed by BY");
      i_ += 2;
      for (;;) {
        Status s = OrderTerm(compound ? nullptr : scope, columns);
        if (!s.ok()) return s;
        if (!AtOp(",")) break;
        ++i_;
      }
    }
    if (AtKw("LIMIT")) {
      ++i_;
      Status s = RowCount("LIMIT");
      if (!s.ok()) return s;
      if (AtOp(",")) return Refuse("LIMIT with a comma is not supported; write LIMIT n OFFSET m");
      if (AtKw("OFFSET")) {
        ++i_;
        s = RowCount("OFFSET");
        if (!s.ok()) return s;
      }
    }
    return columns;
  }

  Status RowCount(const char* what) {
    if (!Is(i_, Kind::kNumber) || t_[i_]->text.find('.') != std::string_view::npos) {
      return Refuse(std::string(what) + " takes a whole number of rows");
    }
    ++i_;
    return Status::Ok();
  }

  // One ORDER BY term. `scope` is null for a compound SELECT, whose terms
  // are result columns only. SQLite puts NULL first in ascending order,
  // PostgreSQL last: every term says where NULLs go.
  Status OrderTerm(const Scope* scope, const std::vector<Column>& results) {
    Type type = Type::kNull;
    if (Is(i_, Kind::kNumber) && TermEndsAt(i_ + 1)) {
      const std::string_view digits = t_[i_]->text;
      const StatusOr<std::size_t> position = ParseNumber(digits, std::size_t{1}, results.size());
      if (digits.size() > 4 || !position.ok()) {
        return Refuse("ORDER BY " + std::string(digits) + " names no column of the result");
      }
      type = results[*position - 1].type;
      ++i_;
    } else if (AtName() && TermEndsAt(i_ + 1) && ResultNamed(results, Word(i_))) {
      // A result column by its name.
      type = ResultType(results, Word(i_));
      ++i_;
    } else {
      if (scope == nullptr) {
        return Refuse("ORDER BY of a compound SELECT takes its result columns only");
      }
      StatusOr<Type> t = Value(*scope);
      if (!t.ok()) return t.status();
      type = *t;
    }
    (void)type;
    bool descending = false;
    if (AtKw("ASC") || AtKw("DESC")) {
      descending = AtKw("DESC");
      ++i_;
    }
    if (AtKw("NULLS")) {
      if (!AtKw("FIRST", 1) && !AtKw("LAST", 1))
        return Refuse("NULLS must be followed by FIRST or LAST");
      i_ += 2;
      return Status::Ok();
    }
    parsed_.after[t_[i_ - 1]] += descending ? " NULLS LAST" : " NULLS FIRST";
    return Status::Ok();
  }

  // Whether an ORDER BY term may end before token `k`.
  bool TermEndsAt(std::size_t k) const {
    if (k >= t_.size()) return true;
    if (t_[k]->kind == Kind::kOp) return t_[k]->text == "," || t_[k]->text == ")";
    if (t_[k]->kind != Kind::kWord) return false;
    const std::string w = Word(k);
    return w == "ASC" || w == "DESC" || w == "NULLS" || w == "LIMIT" || w == "OFFSET";
  }

  static bool ResultNamed(const std::vector<Column>& results, const std::string& name) {
    return std::any_of(results.begin(), results.end(),
                       [&](const Column& c) { return c.name == name; });
  }
  static Type ResultType(const std::vector<Column>& results, const std::string& name) {
    for (const Column& c : results) {
      if (c.name == name) return c.type;
    }
    return Type::kNull;
  }

  // The end of the select list that starts at `from`: the first clause
  // word or closing parenthesis at its own depth.
  std::size_t SelectListEnd(std::size_t from) const {
    int depth = 0;
    for (std::size_t k = from; k < t_.size(); ++k) {
      if (t_[k]->kind == Kind::kOp && t_[k]->text == "(") ++depth;
      if (t_[k]->kind == Kind::kOp && t_[k]->text == ")" && depth-- == 0) return k;
      if (depth == 0 && t_[k]->kind == Kind::kWord) {
        static const std::set<std::string> kEnds = {"FROM",      "WHERE", "GROUP", "HAVING",
                                                    "ORDER",     "LIMIT", "UNION", "EXCEPT",
                                                    "INTERSECT", "OFFSET"};
        if (kEnds.count(Word(k)) > 0) return k;
      }
    }
    return t_.size();
  }

  StatusOr<std::vector<Column>> Core(const Scope* outer, const Scope** scope_out) {
    if (!AtKw("SELECT")) return Refuse("SELECT was expected before " + Here());
    ++i_;
    if (AtKw("DISTINCT") || AtKw("ALL")) ++i_;
    if (AtKw("FROM") || i_ >= t_.size()) return Refuse("it selects no columns");
    // The select list names what FROM brings: FROM is read first.
    const std::size_t list = i_;
    const std::size_t list_end = SelectListEnd(list);
    scopes_.emplace_back();
    Scope& scope = scopes_.back();
    scope.outer = outer;
    *scope_out = &scope;
    i_ = list_end;
    if (AtKw("FROM")) {
      ++i_;
      Status s = From(&scope);
      if (!s.ok()) return s;
    }
    const std::size_t after_from = i_;
    i_ = list;
    std::vector<Column> columns;
    for (;;) {
      Status s = Item(scope, &columns);
      if (!s.ok()) return s;
      if (!AtOp(",")) break;
      ++i_;
    }
    if (i_ != list_end) return Unexpected();
    i_ = after_from;
    if (AtKw("WHERE")) {
      ++i_;
      Status s = Condition(scope, "WHERE");
      if (!s.ok()) return s;
    }
    if (AtKw("GROUP")) {
      if (!AtKw("BY", 1)) return Refuse("GROUP must be followed by BY");
      i_ += 2;
      for (;;) {
        if (Is(i_, Kind::kNumber)) {
          Status s = OrderPosition(columns.size());
          if (!s.ok()) return s;
        } else {
          StatusOr<Type> t = Value(scope);
          if (!t.ok()) return t.status();
        }
        if (!AtOp(",")) break;
        ++i_;
      }
      if (AtKw("HAVING")) {
        ++i_;
        Status s = Condition(scope, "HAVING");
        if (!s.ok()) return s;
      }
    }
    return columns;
  }

  Status OrderPosition(std::size_t count) {
    const std::string_view digits = t_[i_]->text;
    if (digits.size() > 4 || !ParseNumber(digits, std::size_t{1}, count).ok()) {
      return Refuse("GROUP BY " + std::string(digits) + " names no column of the result");
    }
    ++i_;
    return Status::Ok();
  }

  Status Item(const Scope& scope, std::vector<Column>* columns) {
    if (AtOp("*")) {
      ++i_;
      for (const Source& s : scope.sources) {
        columns->insert(columns->end(), s.columns.begin(), s.columns.end());
      }
      return Status::Ok();
    }
    if (AtName() && AtOp(".", 1) && AtOp("*", 2)) {
      const Source* source = SourceNamed(scope, Word(i_));
      if (source == nullptr) return Refuse("unknown name " + Word(i_));
      i_ += 3;
      columns->insert(columns->end(), source->columns.begin(), source->columns.end());
      return Status::Ok();
    }
    const std::size_t start = i_;
    StatusOr<Type> t = Value(scope);
    if (!t.ok()) return t.status();
    Column column{"", *t};
    // A bare column keeps its name, as SQLite names it.
    if (i_ == start + 1 && t_[start]->kind == Kind::kWord) column.name = Word(start);
    if (i_ == start + 3 && t_[start]->kind == Kind::kWord && t_[start + 2]->kind == Kind::kWord) {
      column.name = Word(start + 2);
    }
    if (AtKw("AS")) {
      ++i_;
      StatusOr<std::string> name = NewName();
      if (!name.ok()) return name.status();
      column.name = *name;
    } else if (AtName()) {
      return Refuse("a result column is named with AS only (" + Here() + ")");
    }
    columns->push_back(std::move(column));
    return Status::Ok();
  }

  // Sources by the name a statement reads them by.
  static const Source* SourceNamed(const Scope& scope, const std::string& name) {
    for (const Scope* s = &scope; s != nullptr; s = s->outer) {
      for (const Source& source : s->sources) {
        if (source.alias.empty() ? source.table == name : source.alias == name) return &source;
      }
    }
    return nullptr;
  }

  Status From(Scope* scope) {
    Status s = FromSource(scope);
    if (!s.ok()) return s;
    for (;;) {
      if (AtOp(",")) {
        ++i_;
        s = FromSource(scope);
        if (!s.ok()) return s;
        continue;
      }
      bool cross = false;
      if (AtKw("JOIN")) {
        ++i_;
      } else if (AtKw("INNER") && AtKw("JOIN", 1)) {
        i_ += 2;
      } else if (AtKw("LEFT") && AtKw("JOIN", 1)) {
        i_ += 2;
      } else if (AtKw("LEFT") && AtKw("OUTER", 1) && AtKw("JOIN", 2)) {
        i_ += 3;
      } else if (AtKw("CROSS") && AtKw("JOIN", 1)) {
        i_ += 2;
        cross = true;
      } else {
        return Status::Ok();
      }
      s = FromSource(scope);
      if (!s.ok()) return s;
      if (cross) {
        if (AtKw("ON")) return Refuse("CROSS JOIN takes no ON");
        continue;
      }
      if (!AtKw("ON")) return Refuse("a JOIN needs ON");
      ++i_;
      s = Condition(*scope, "ON");
      if (!s.ok()) return s;
    }
  }

  Status FromSource(Scope* scope) {
    Source source;
    if (AtOp("(")) {
      ++i_;
      if (!AtKw("SELECT")) return Refuse("FROM ( must open a subquery");
      // Not lateral: the subquery sees the statements around, not its
      // neighbours.
      StatusOr<std::vector<Column>> columns = Statement(scope->outer);
      if (!columns.ok()) return columns.status();
      Status s = Expect(")");
      if (!s.ok()) return s;
      if (AtKw("AS")) ++i_;
      if (!AtName()) return Refuse("a subquery in FROM needs a name");
      StatusOr<std::string> name = NewName();
      if (!name.ok()) return name.status();
      source.alias = *name;
      source.columns = std::move(*columns);
    } else {
      if (!(AtName() && AtOp(".", 1) && Is(i_ + 2, Kind::kWord) &&
            IsTable(Word(i_), Word(i_ + 2)))) {
        return Refuse("tables are Z3SRV.INODESTS and QXR.QXRDPLY only");
      }
      source.table = Word(i_ + 2);
      i_ += 3;
      if (Is(i_, Kind::kString)) {
        return Refuse(std::string(t_[i_ - 1]->text) + " followed by a literal is not supported");
      }
      if (AtKw("AS")) {
        ++i_;
        StatusOr<std::string> name = NewName();
        if (!name.ok()) return name.status();
        source.alias = *name;
      } else if (AtName()) {
        StatusOr<std::string> name = NewName();
        if (!name.ok()) return name.status();
        source.alias = *name;
      }
      for (const std::string& c : TableColumns(source.table)) {
        source.columns.push_back({c, Type::kText});
      }
    }
    if (Is(i_, Kind::kString)) {
      return Refuse(std::string(t_[i_ - 1]->text) + " followed by a literal is not supported");
    }
    scope->sources.push_back(std::move(source));
    return Status::Ok();
  }

  // A truth value where a truth value stands.
  Status Condition(const Scope& scope, const char* where) {
    StatusOr<Type> t = Expression(scope);
    if (!t.ok()) return t.status();
    if (*t != Type::kTruth && *t != Type::kNull) {
      Both(std::string(where) + " takes a truth value, not " + TypeName(*t));
    }
    return Status::Ok();
  }

  // A value where a value stands. A truth value there is a number to
  // SQLite (1 or 0) and a truth value to PostgreSQL (t or f): it is written
  // as the number.
  StatusOr<Type> Value(const Scope& scope) {
    const std::size_t start = i_;
    StatusOr<Type> t = Expression(scope);
    if (!t.ok()) return t;
    if (*t != Type::kTruth) return t;
    parsed_.before[t_[start]] += "CAST((";
    parsed_.after[t_[i_ - 1]] += ") AS integer)";
    return Type::kNumber;
  }

  // Nesting, bounded so that no statement can exhaust the stack (SQLite's
  // own bound on a statement's depth is lower).
  class Deeper {
   public:
    explicit Deeper(int* depth) : depth_(depth) { ++*depth_; }
    ~Deeper() { --*depth_; }
    Deeper(const Deeper&) = delete;
    Deeper& operator=(const Deeper&) = delete;
    bool too_deep() const { return *depth_ > kMaxDepth; }

   private:
    int* depth_;
  };
  static constexpr int kMaxDepth = 2 * Guard::kMaxExpressionDepth;

  StatusOr<Type> Expression(const Scope& scope) {
    const Deeper deeper(&depth_);
    if (deeper.too_deep()) return Refuse("the statement is nested too deep");
    StatusOr<Type> left = And(scope);
    if (!left.ok()) return left;
    while (AtKw("OR")) {
      ++i_;
      StatusOr<Type> right = And(scope);
      if (!right.ok()) return right;
      TruthOperands("OR", *left, *right);
      left = Type::kTruth;
    }
    return left;
  }

  StatusOr<Type> And(const Scope& scope) {
    StatusOr<Type> left = Not(scope);
    if (!left.ok()) return left;
    while (AtKw("AND")) {
      ++i_;
      StatusOr<Type> right = Not(scope);
      if (!right.ok()) return right;
      TruthOperands("AND", *left, *right);
      left = Type::kTruth;
    }
    return left;
  }

  void TruthOperands(const char* op, Type a, Type b) {
    for (Type t : {a, b}) {
      if (t != Type::kTruth && t != Type::kNull) {
        Both(std::string(op) + " takes truth values, not " + TypeName(t));
      }
    }
  }

  StatusOr<Type> Not(const Scope& scope) {
    const Deeper deeper(&depth_);
    if (deeper.too_deep()) return Refuse("the statement is nested too deep");
    if (AtKw("NOT") && !AtKw("EXISTS", 1)) {
      ++i_;
      StatusOr<Type> t = Not(scope);
      if (!t.ok()) return t;
      TruthOperands("NOT", *t, Type::kTruth);
      return Type::kTruth;
    }
    return Test(scope);
  }

  StatusOr<Type> Test(const Scope& scope) {
    if (AtKw("EXISTS") || (AtKw("NOT") && AtKw("EXISTS", 1))) {
      i_ += AtKw("NOT") ? 2 : 1;
      Status s = Expect("(");
      if (!s.ok()) return s;
      if (!AtKw("SELECT")) return Refuse("EXISTS must be followed by a subquery");
      StatusOr<std::vector<Column>> columns = Statement(&scope);
      if (!columns.ok()) return columns.status();
      s = Expect(")");
      if (!s.ok()) return s;
      return Type::kTruth;
    }
    StatusOr<Type> left = Operand(scope);
    if (!left.ok()) return left;
    const bool negated = AtKw("NOT") && (AtKw("LIKE", 1) || AtKw("IN", 1));
    if (negated) ++i_;
    if (AtKw("LIKE")) return Like(*left);
    if (AtKw("IN")) return In(scope, *left);
    if (negated) return Unexpected();
    if (AtKw("IS")) {
      ++i_;
      if (AtKw("NOT")) ++i_;
      if (!AtKw("NULL")) return Refuse("IS must be followed by NULL or NOT NULL");
      ++i_;
      return Type::kTruth;
    }
    static constexpr std::string_view kComparisons[] = {"=", "<>", "!=", "<", "<=", ">", ">="};
    for (std::string_view op : kComparisons) {
      if (!AtOp(op)) continue;
      ++i_;
      StatusOr<Type> right = Operand(scope);
      if (!right.ok()) return right;
      Compared(std::string(op), *left, *right);
      return Type::kTruth;
    }
    return left;
  }

  void Compared(const std::string& op, Type left, Type right) {
    if (left == Type::kTruth || right == Type::kTruth) {
      Both("a truth value cannot be compared with " + op);
    } else if (!Meet(left, right)) {
      Both(op + " compares " + TypeName(left) + " with " + TypeName(right) +
           ", which SQLite and PostgreSQL do differently");
    }
  }

  StatusOr<Type> Like(Type left) {
    parsed_.likes.insert(t_[i_]);
    ++i_;
    if (!Is(i_, Kind::kString)) return Refuse("the pattern of LIKE must be a string literal");
    if (t_[i_]->value.size() > static_cast<std::size_t>(Guard::kMaxLikePatternBytes)) {
      return Refuse("LIKE pattern too long");
    }
    parsed_.patterns.insert(t_[i_]);
    ++i_;
    if (AtKw("ESCAPE")) return Refuse("LIKE ... ESCAPE is not supported");
    if (left == Type::kTruth) {
      Both("LIKE cannot match a truth value");
    } else if (left == Type::kNumber) {
      Both("LIKE matches a number with a text, which SQLite and PostgreSQL do differently");
    }
    // Nothing that binds tighter than LIKE in one dialect may follow it.
    if (i_ < t_.size() && t_[i_]->kind == Kind::kOp && t_[i_]->text != ")" && t_[i_]->text != ",") {
      return Refuse("LIKE 'pattern' followed by " + Here() + " is not supported");
    }
    return Type::kTruth;
  }

  StatusOr<Type> In(const Scope& scope, Type left) {
    ++i_;
    Status s = Expect("(");
    if (!s.ok()) return s;
    if (left == Type::kTruth) Both("IN cannot look for a truth value");
    if (AtKw("SELECT")) {
      StatusOr<std::vector<Column>> columns = Statement(&scope);
      if (!columns.ok()) return columns.status();
      if (columns->size() != 1) return Refuse("the subquery of IN must have one column");
      if (!Meet(left, (*columns)[0].type)) {
        Both("IN looks for " + std::string(TypeName(left)) + " among " +
             TypeName((*columns)[0].type) + "s, which SQLite and PostgreSQL do differently");
      }
    } else {
      for (;;) {
        StatusOr<Type> item = Value(scope);
        if (!item.ok()) return item;
        if (!Meet(left, *item)) {
          Both("IN looks for " + std::string(TypeName(left)) + " among " + TypeName(*item) +
               "s, which SQLite and PostgreSQL do differently");
        }
        if (!AtOp(",")) break;
        ++i_;
      }
    }
    s = Expect(")");
    if (!s.ok()) return s;
    return Type::kTruth;
  }

  StatusOr<Type> Operand(const Scope& scope) {
    StatusOr<Type> t = Primary(scope);
    if (!t.ok()) return t;
    static constexpr std::string_view kOperators[] = {"||", "+", "-", "*", "/", "%"};
    for (std::string_view op : kOperators) {
      if (!AtOp(op)) continue;
      if (op == "||") {
        return Refuse(
            "the operator || is not supported on a PostgreSQL hub, where it could build a value "
            "without bound");
      }
      return Refuse("arithmetic (" + std::string(op) +
                    ") is not supported on a PostgreSQL hub, whose numbers are not SQLite's");
    }
    return t;
  }

  StatusOr<Type> Primary(const Scope& scope) {
    if (i_ >= t_.size()) return Refuse("a value was expected at the end of the statement");
    const Token& tok = *t_[i_];
    switch (tok.kind) {
      case Kind::kString:
        ++i_;
        return Type::kText;
      case Kind::kNumber:
        return Number(false);
      case Kind::kQuotedIdent: {
        // Only a hub column in lower case reads the same in both dialects.
        bool lower_column = IsHubColumn(Upper(tok.value));
        for (char c : tok.value) {
          if (c >= 'A' && c <= 'Z') lower_column = false;
        }
        if (!lower_column) {
          return Refuse("quoted identifier " + std::string(tok.text) + " is not supported");
        }
        ++i_;
        return ColumnType(scope, "", Upper(tok.value));
      }
      case Kind::kOp:
        if (tok.text == "-") {
          if (!Is(i_ + 1, Kind::kNumber)) {
            return Refuse(
                "arithmetic (-) is not supported on a PostgreSQL hub, whose numbers are "
                "not SQLite's");
          }
          ++i_;
          return Number(true);
        }
        if (tok.text == "(") return Parenthesised(scope);
        return Unexpected();
      case Kind::kWord:
        break;
      default:
        return Unexpected();
    }
    const std::string word = Word(i_);
    if (word == "NULL") {
      ++i_;
      return Type::kNull;
    }
    if (word == "CASE") return Case(scope);
    if (Keywords().count(word) > 0) return Unexpected();
    // `name 'text'` is a typed literal (a cast) to PostgreSQL.
    if (Is(i_ + 1, Kind::kString)) {
      return Refuse(std::string(tok.text) + " followed by a literal is not supported");
    }
    if (AtOp("(", 1)) return Function(scope);
    return ColumnReference(scope);
  }

  StatusOr<Type> Number(bool negative) {
    const std::string_view digits = t_[i_]->text;
    if (digits.find('.') != std::string_view::npos) {
      return Refuse("the number " + std::string(digits) +
                    " has a fraction, which PostgreSQL reads as another type than SQLite");
    }
    // Up to 2^63 - 1: both read it as a whole number of 64 bits.
    const std::string_view kLargest = "9223372036854775807";
    std::string_view d = digits;
    while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
    if (d.size() > kLargest.size() || (d.size() == kLargest.size() && d > kLargest)) {
      return Refuse("the number " + std::string(digits) + " is too large");
    }
    (void)negative;
    ++i_;
    return Type::kNumber;
  }

  StatusOr<Type> Parenthesised(const Scope& scope) {
    ++i_;
    if (AtKw("SELECT")) {
      StatusOr<std::vector<Column>> columns = Statement(&scope);
      if (!columns.ok()) return columns.status();
      if (columns->size() != 1) return Refuse("a subquery that gives a value must have one column");
      Status s = Expect(")");
      if (!s.ok()) return s;
      return (*columns)[0].type;
    }
    StatusOr<Type> t = Expression(scope);
    if (!t.ok()) return t;
    Status s = Expect(")");
    if (!s.ok()) return s;
    return t;
  }

  StatusOr<Type> Case(const Scope& scope) {
    ++i_;
    std::optional<Type> base;
    if (!AtKw("WHEN")) {
      StatusOr<Type> b = Value(scope);
      if (!b.ok()) return b;
      base = *b;
    }
    if (!AtKw("WHEN")) return Refuse("CASE needs WHEN");
    Type result = Type::kNull;
    while (AtKw("WHEN")) {
      ++i_;
      if (base) {
        StatusOr<Type> w = Value(scope);
        if (!w.ok()) return w;
        if (!Meet(*base, *w)) {
          Both("CASE compares " + std::string(TypeName(*base)) + " with " + TypeName(*w) +
               ", which SQLite and PostgreSQL do differently");
        }
      } else {
        Status s = Condition(scope, "WHEN");
        if (!s.ok()) return s;
      }
      if (!AtKw("THEN")) return Refuse("WHEN needs THEN");
      ++i_;
      StatusOr<Type> r = Value(scope);
      if (!r.ok()) return r;
      if (!Meet(result, *r)) Both("CASE gives both a text and a number");
      result = Common(result, *r);
    }
    if (AtKw("ELSE")) {
      ++i_;
      StatusOr<Type> r = Value(scope);
      if (!r.ok()) return r;
      if (!Meet(result, *r)) Both("CASE gives both a text and a number");
      result = Common(result, *r);
    }
    if (!AtKw("END")) return Refuse("CASE needs END");
    ++i_;
    return result;
  }

  StatusOr<Type> Function(const Scope& scope) {
    const std::string name = Word(i_);
    static const std::set<std::string> kFunctions = {"COUNT", "MIN",    "MAX",     "LOWER",
                                                     "UPPER", "LENGTH", "COALESCE"};
    if (kFunctions.count(name) == 0) {
      return Refuse("function " + std::string(t_[i_]->text) + " is not allowed");
    }
    i_ += 2;  // the name and '('
    const bool aggregate = name == "COUNT" || name == "MIN" || name == "MAX";
    if (aggregate && AtKw("DISTINCT")) ++i_;
    if (name == "COUNT" && AtOp("*")) {
      ++i_;
      Status s = Expect(")");
      if (!s.ok()) return s;
      return Type::kNumber;
    }
    std::vector<Type> args;
    for (;;) {
      StatusOr<Type> a = Value(scope);
      if (!a.ok()) return a;
      args.push_back(*a);
      if (!AtOp(",")) break;
      ++i_;
    }
    Status s = Expect(")");
    if (!s.ok()) return s;
    if (name == "COALESCE") {
      if (args.size() < 2) return Refuse("coalesce takes two values or more");
      Type t = Type::kNull;
      for (Type a : args) {
        if (!Meet(t, a)) Both("coalesce of both a text and a number");
        t = Common(t, a);
      }
      return t;
    }
    if (args.size() != 1) {
      return Refuse("function " + Upper(name) + " takes one value on a PostgreSQL hub");
    }
    if (name == "COUNT") return Type::kNumber;
    if (name == "MIN" || name == "MAX") return args[0];
    if (args[0] == Type::kNumber) {
      Both("function " + name + " takes a text, not a number");
    }
    return name == "LENGTH" ? Type::kNumber : Type::kText;
  }

  // name, q.name or SCHEMA.TABLE.name.
  StatusOr<Type> ColumnReference(const Scope& scope) {
    std::vector<std::string> parts = {Word(i_)};
    ++i_;
    while (AtOp(".") && Is(i_ + 1, Kind::kWord) && parts.size() < 3) {
      parts.push_back(Word(i_ + 1));
      i_ += 2;
    }
    if (AtOp(".")) return Unexpected();
    if (parts.size() == 3) {
      if (!IsTable(parts[0], parts[1])) return Refuse("unknown name " + parts[0] + "." + parts[1]);
      return ColumnType(scope, parts[1], parts[2]);
    }
    if (parts.size() == 2) return ColumnType(scope, parts[0], parts[1]);
    return ColumnType(scope, "", parts[0]);
  }

  // The type of column `name` of the source `qualifier` (or of any source
  // in scope); a refusal when none has it: a name PostgreSQL might read as
  // something else (a function taking the row, a column of its own, a
  // result name in WHERE) never passes.
  StatusOr<Type> ColumnType(const Scope& scope, const std::string& qualifier,
                            const std::string& name) {
    if (!qualifier.empty()) {
      const Source* source = SourceNamed(scope, qualifier);
      if (source == nullptr) return Refuse("unknown name " + qualifier);
      for (const Column& c : source->columns) {
        if (c.name == name) return c.type;
      }
      return Refuse("unknown name " + qualifier + "." + name);
    }
    for (const Scope* s = &scope; s != nullptr; s = s->outer) {
      for (const Source& source : s->sources) {
        for (const Column& c : source.columns) {
          if (c.name == name) return c.type;
        }
      }
    }
    return Refuse("unknown name " + name);
  }

  const std::vector<const Token*>& t_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::deque<Scope> scopes_;  // stable addresses, for the scopes' outer links
  std::optional<std::string> shared_;
  Parsed parsed_;
};

// The PostgreSQL pattern of a hub pattern: '*' is '%'; '%' and '_' keep
// their meaning, and every other character is literal because the
// comparison is written with ESCAPE ''.
std::string PostgresPattern(const std::string& pattern) {
  std::string out = "'";
  for (char c : pattern) {
    if (c == '*') {
      out += '%';
    } else if (c == '\'') {
      out += "''";
    } else {
      out += c;
    }
  }
  out += "' COLLATE \"C\" ESCAPE ''";
  return out;
}

// The statement lexed and parsed: its tokens, where the significant ones
// end (the first ';'), and the parser's findings.
struct Reading {
  std::vector<Token> tokens;
  std::size_t end = 0;
  Status status;  // OK when the statement is of the dialect
  std::optional<std::string> shared;
  Parsed parsed;
};

Reading Read(std::string_view statement) {
  Reading r;
  if (statement.find('\0') != std::string_view::npos) {
    r.status = Status::InvalidArgument("it holds a NUL byte");
    return r;
  }
  if (!IsUtf8(statement)) {
    r.status = Status::InvalidArgument("it is not valid UTF-8");
    return r;
  }
  StatusOr<std::vector<Token>> lexed = Lex(statement);
  if (!lexed.ok()) {
    r.status = lexed.status();
    return r;
  }
  r.tokens = std::move(*lexed);
  const std::vector<Token>& tokens = r.tokens;
  // Everything from the first ';' on must be separators and comments.
  r.end = tokens.size();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind == Kind::kOp && tokens[i].text == ";") {
      r.end = i;
      break;
    }
  }
  for (std::size_t i = r.end; i < tokens.size(); ++i) {
    const Kind kind = tokens[i].kind;
    const bool separator = kind == Kind::kOp && tokens[i].text == ";";
    if (!separator && kind != Kind::kBlank && kind != Kind::kComment) {
      r.status = Status::InvalidArgument("more than one statement");
      return r;
    }
  }
  std::vector<const Token*> significant;
  for (std::size_t i = 0; i < r.end; ++i) {
    if (tokens[i].kind != Kind::kBlank && tokens[i].kind != Kind::kComment) {
      significant.push_back(&tokens[i]);
    }
  }
  Parser parser(significant);
  r.status = parser.Run();
  r.shared = parser.shared();
  r.parsed = std::move(parser.parsed());
  return r;
}

}  // namespace

std::optional<std::string> RefusalForBothStores(std::string_view statement) {
  Reading r = Read(statement);
  if (!r.status.ok()) return std::nullopt;
  return r.shared;
}

StatusOr<std::string> TranslateToPostgres(std::string_view statement) {
  Reading r = Read(statement);
  if (!r.status.ok()) return r.status;
  if (r.shared) return Status::InvalidArgument(*r.shared);
  std::string out;
  out.reserve(statement.size() + 64);
  for (std::size_t i = 0; i < r.end; ++i) {
    const Token& tok = r.tokens[i];
    if (tok.kind == Kind::kComment) {
      out += ' ';
      continue;
    }
    const auto before = r.parsed.before.find(&tok);
    if (before != r.parsed.before.end()) out += before->second;
    if (r.parsed.likes.count(&tok) > 0) {
      out += "ILIKE";
    } else if (r.parsed.patterns.count(&tok) > 0) {
      out += PostgresPattern(tok.value);
    } else if (tok.kind == Kind::kString) {
      // Compared, ordered, upper- or lower-cased byte for byte, as SQLite
      // does, whatever the database's own collation.
      out.append(tok.text);
      out += " COLLATE \"C\"";
    } else {
      out.append(tok.text);
    }
    const auto after = r.parsed.after.find(&tok);
    if (after != r.parsed.after.end()) out += after->second;
  }
  while (!out.empty() && IsBlank(out.back())) out.pop_back();
  return out;
}

}  // namespace Hub
}  // namespace QXR
