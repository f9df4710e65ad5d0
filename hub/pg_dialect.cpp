// Copyright the qxr authors.
// Translation of the hub's dialect into PostgreSQL in three steps: the lexer
// cuts the text into tokens (and refuses what it cannot cut), the checker
// walks the tokens with an allowlist of keywords, names and shapes, and the
// writer copies the tokens out, rewriting only the LIKE comparisons. The
// checker keeps each LIKE a comparison of its own, so that the two dialects'
// different operator precedences cannot give it a different meaning.
#include "hub/pg_dialect.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace QXR {
namespace Hub {
namespace {

// Each byte of an accepted statement belongs to exactly one token, blanks and comments included,
// so the tokens' texts put together give the statement back. The checker works on a list without
// blanks and comments, while the writer walks the full list to keep the spacing. Text that fits
// none of these kinds never becomes a token: the lexer refuses the statement.
enum class Kind : std::uint8_t { kBlank, kComment, kWord, kQuotedIdent, kString, kNumber, kOp };

// `text` is a view into the statement, so tokens are valid only as long as the caller's characters
// are. `value` is filled for strings and quoted identifiers alone: for 'it''s' the text keeps both
// quotes and the value is it's.
struct Token {
  Kind kind;
  std::string_view text;  // as it stands in the statement
  std::string value;      // a literal's or quoted identifier's content, quotes undone
};

// Plain range tests keep these independent of the locale, and no byte from 0x80 up passes. An
// accented letter therefore ends a word, and the lexer then refuses it as not ASCII.
bool IsWordStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) { return IsWordStart(c) || IsDigit(c); }
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Keywords, columns, functions and aliases are all compared in this form, so the sets below must
// hold upper case only. Bytes outside a to z stay as they are.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    // Only the second byte ever needs narrower bounds than 0x80 to 0xBF. E0 80 would begin an
    // overlong form, ED A0 a surrogate, F0 80 another overlong form, and F4 90 would be U+110000.
    unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // `i + n` is the index of the sequence's last byte, so it must lie inside the text. E2 82 at
    // the very end has i = 0, n = 2 and size 2, and is refused as cut short.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      const unsigned min = k == 1 ? lo : 0x80;
      const unsigned max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return false;
    }
    i += n + 1;
  }
  return true;
}

// Reads a quoted run that starts at s[i] == quote and doubles the quote for
// one of its own. Answers the index just behind the closing quote, or npos
// when it is not closed.
std::size_t QuotedEnd(std::string_view s, std::size_t i, char quote, std::string* value) {
  for (std::size_t k = i + 1; k < s.size(); ++k) {
    if (s[k] != quote) {
      value->push_back(s[k]);
    } else if (k + 1 < s.size() && s[k + 1] == quote) {
      // A doubled quote adds one quote to the value, and the extra step keeps its second half from
      // being taken for the closing one. For 'a''b' the value is a'b, and the answer is the index
      // behind the last quote.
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
  // The token runs from the current `i` up to `end`, and `i` moves only after the view is taken. A
  // branch therefore works on its own index and leaves `i` alone until it calls this.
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
      // The newline stays outside the comment and becomes a blank token of its own, so the line
      // break survives in the output even though the comment is replaced.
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
      // The character must touch the word: E'a' is refused here, while E 'a' becomes two tokens
      // and is refused by the checker. Keywords are no exception, so LIKE'a' needs a blank before
      // its pattern.
      if (k < s.size() && (s[k] == '\'' || s[k] == '"' || s[k] == '$' || s[k] == '&')) {
        // E'..', X'..', U&'..', B'..' and the like: prefixed literals.
        return Status::InvalidArgument("prefixed literal " + std::string(s.substr(i, k - i + 1)) +
                                       "... is not supported");
      }
      push(Kind::kWord, k);
    } else if (IsDigit(c)) {
      std::size_t k = i;
      while (k < s.size() && IsDigit(s[k])) ++k;
      // The point belongs to the number only with a digit behind it. 12.5 is one token, while for
      // 12. the index stops at the point and the next test refuses it, as it does 1e5, 0x1F and
      // 1.2.3.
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
      // Tested before the single characters, because "==", "->", "<<" and ">>" would otherwise
      // pass as two allowed one-character operators, which PostgreSQL would read together as an
      // operator of its own.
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

// A word missing here is treated as a name, not refused at once. BETWEEN, for example, ends as an
// unknown name, or as a forbidden alias if the statement declares it. Adding a word lets it
// through wherever CheckKeyword has no rule for it, so its meaning must agree in both databases.
const std::set<std::string>& Keywords() {
  static const std::set<std::string> k = {
      "SELECT", "DISTINCT", "ALL",       "FROM",   "WHERE", "AND",  "OR",    "NOT",   "LIKE",
      "IN",     "IS",       "NULL",      "AS",     "ORDER", "BY",   "ASC",   "DESC",  "LIMIT",
      "OFFSET", "GROUP",    "HAVING",    "JOIN",   "INNER", "LEFT", "OUTER", "CROSS", "ON",
      "UNION",  "EXCEPT",   "INTERSECT", "EXISTS", "CASE",  "WHEN", "THEN",  "ELSE",  "END"};
  return k;
}

const std::set<std::string>& Columns() {
  static const std::set<std::string> c = {
      "NODE",   "THRUNODE", "PRODUCT", "HOSTADDR", "Z3ONLINE",   "VERSION", "RESERVED", "TARGETMSN",
      "NODEID", "COMMAND",  "RETVAL",  "RETMSGID", "RETMSGPARM", "CONTEXT", "GTRANSID"};
  return c;
}

// Consulted only for a word with "(" behind it. Without one, COUNT is treated like any other name
// and must be declared as an alias.
const std::set<std::string>& Functions() {
  static const std::set<std::string> f = {"COUNT", "MIN",    "MAX",     "LOWER",
                                          "UPPER", "LENGTH", "COALESCE"};
  return f;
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

// Schema and table are tested as a pair, so Z3SRV.QXRDPLY is no table even though both words are
// known.
bool IsTable(const std::string& schema, const std::string& table) {
  return (schema == "Z3SRV" && table == "INODESTS") || (schema == "QXR" && table == "QXRDPLY");
}

// Looser than IsTable: it only tells whether a word may stand in front of a dot, as both leading
// words of Z3SRV.INODESTS.NODE do.
bool IsQualifier(const std::string& word) {
  return word == "Z3SRV" || word == "QXR" || word == "INODESTS" || word == "QXRDPLY";
}

// Checks the significant tokens (no blanks, no comments, no trailing ';').
class Checker {
 public:
  explicit Checker(const std::vector<const Token*>& t) : t_(t) {}

  // The first failure ends the run and its message is the answer. Parentheses come before the
  // token walk because CheckLike searches backwards for an opening one and relies on finding it.
  Status Run() {
    if (t_.empty()) return Refuse("there is no statement");
    if (!IsKeyword(0, "SELECT")) return Refuse("it is not a SELECT");
    Status s = CheckParentheses();
    if (!s.ok()) return s;
    for (std::size_t i = 0; i < t_.size(); ++i) {
      // The index goes in by pointer because a check may consume the tokens behind its own. It
      // leaves `i` on the last one consumed, and the loop's increment moves past it.
      s = CheckToken(&i);
      if (!s.ok()) return s;
    }
    // Names can be resolved only now, since the select list uses aliases before FROM declares
    // them: in SELECT t.NODE FROM Z3SRV.INODESTS t the first t comes long before its declaration.
    for (const std::string& name : used_aliases_) {
      if (aliases_.count(name) == 0) return Refuse("unknown name " + name);
    }
    // This also catches syntax that was taken for an alias. In Z3SRV.INODESTS RIGHT JOIN the word
    // RIGHT is no hub keyword, so it is recorded as the table's alias and refused here.
    for (const std::string& name : aliases_) {
      if (PostgresKeywords().count(name) > 0) {
        return Refuse("the name " + name + " is a keyword to PostgreSQL");
      }
    }
    return Status::Ok();
  }

 private:
  static Status Refuse(std::string why) { return Status::InvalidArgument(std::move(why)); }

  bool Is(std::size_t i, Kind kind) const { return i < t_.size() && t_[i]->kind == kind; }
  bool IsOp(std::size_t i, std::string_view op) const {
    return Is(i, Kind::kOp) && t_[i]->text == op;
  }
  std::string Word(std::size_t i) const { return Upper(t_[i]->text); }
  bool IsKeyword(std::size_t i, std::string_view kw) const {
    return Is(i, Kind::kWord) && Word(i) == kw;
  }
  bool IsAnyKeyword(std::size_t i) const {
    return Is(i, Kind::kWord) && Keywords().count(Word(i)) > 0;
  }
  // Anything but a hub keyword counts, so columns, functions and words that only PostgreSQL
  // reserves are names too.
  bool IsName(std::size_t i) const { return Is(i, Kind::kWord) && !IsAnyKeyword(i); }

  Status CheckParentheses() {
    int depth = 0;
    for (std::size_t i = 0; i < t_.size(); ++i) {
      if (IsOp(i, "(")) ++depth;
      // The running depth may not drop below zero, which refuses ")(" although its counts are
      // equal.
      if (IsOp(i, ")") && --depth < 0) return Refuse("parentheses do not match");
    }
    return depth == 0 ? Status::Ok() : Refuse("parentheses do not match");
  }

  Status CheckToken(std::size_t* index) {
    const std::size_t i = *index;
    const Token& tok = *t_[i];
    if (tok.kind == Kind::kOp && tok.text == ";") return Refuse("more than one statement");
    if (tok.kind == Kind::kQuotedIdent) {
      // Only a hub column in lower case reads the same in both dialects.
      bool lower_column = Columns().count(Upper(tok.value)) > 0;
      for (char c : tok.value) {
        if (c >= 'A' && c <= 'Z') lower_column = false;
      }
      // PostgreSQL folds an unquoted NODE to node but keeps quoted text as written. So "node" is
      // the same column in both, while "NODE" would name another one there.
      if (!lower_column) {
        return Refuse("quoted identifier " + std::string(tok.text) + " is not supported");
      }
      return Status::Ok();
    }
    if (tok.kind != Kind::kWord) return Status::Ok();
    const std::string word = Word(i);
    if (Keywords().count(word) > 0) return CheckKeyword(index, word);
    // `name 'text'` is a typed literal (a cast) to PostgreSQL.
    if (Is(i + 1, Kind::kString)) {
      return Refuse(std::string(tok.text) + " followed by a literal is not supported");
    }
    // Blanks are already gone, so COUNT (*) is seen as a call just like COUNT(*). The test comes
    // before the column test, so a column name used as a function is refused.
    if (IsOp(i + 1, "(")) {
      if (Functions().count(word) == 0)
        return Refuse("function " + std::string(tok.text) + " is not allowed");
      return Status::Ok();
    }
    if (word == "ESCAPE") return Refuse("LIKE ... ESCAPE is not supported");
    if (Columns().count(word) > 0) return Status::Ok();
    if (IsOp(i + 1, ".") && IsQualifier(word)) return Status::Ok();
    // Reading `i - 2` is within bounds: Run has made sure that the first token is SELECT, so a dot
    // stands at index 1 at the earliest and `i` is at least 2.
    if (i > 0 && IsOp(i - 1, ".") && IsQualifier(Upper(t_[i - 2]->text)) &&
        (word == "INODESTS" || word == "QXRDPLY")) {
      return Status::Ok();
    }
    // Not refused yet, because the declaration may still follow; Run compares the two sets once
    // the walk is over.
    used_aliases_.insert(word);
    return Status::Ok();
  }

  Status CheckKeyword(std::size_t* index, const std::string& word) {
    const std::size_t i = *index;
    if (word == "SELECT") {
      // ALL counts only behind UNION, so EXCEPT ALL SELECT and INTERSECT ALL SELECT are refused.
      const bool placed = i == 0 || IsOp(i - 1, "(") || IsKeyword(i - 1, "UNION") ||
                          IsKeyword(i - 1, "EXCEPT") || IsKeyword(i - 1, "INTERSECT") ||
                          (IsKeyword(i - 1, "ALL") && i >= 2 && IsKeyword(i - 2, "UNION"));
      if (!placed) return Refuse("SELECT in an unexpected place");
      // PostgreSQL accepts an empty select list, so without this test SELECT FROM would get
      // through.
      if (i + 1 >= t_.size() || IsKeyword(i + 1, "FROM")) return Refuse("it selects no columns");
      return Status::Ok();
    }
    if (word == "FROM" || word == "JOIN") return CheckTableList(index, word == "FROM");
    if (word == "AS") {
      if (!IsName(i + 1)) return Refuse("AS must be followed by a plain name");
      aliases_.insert(Word(i + 1));
      // Steps over the new name, which would otherwise be checked as a use or, when followed by
      // "(", as a function call.
      ++*index;
      return Status::Ok();
    }
    if (word == "LIKE") return CheckLike(i);
    return Status::Ok();
  }

  // FROM or JOIN: table references (a hub table, optionally with an alias,
  // or a parenthesised subquery), separated by commas after FROM.
  Status CheckTableList(std::size_t* index, bool list) {
    std::size_t i = *index + 1;
    for (;;) {
      if (IsOp(i, "(")) {
        if (!IsKeyword(i + 1, "SELECT")) return Refuse("FROM ( must open a subquery");
        *index = i - 1;  // the subquery is checked token by token
        return Status::Ok();
      }
      // All three tokens must be there, so a table without its schema is refused. IsName answers
      // false past the end, which makes a FROM at the end of the statement fail here as well.
      if (!(IsName(i) && IsOp(i + 1, ".") && IsName(i + 2) && IsTable(Word(i), Word(i + 2)))) {
        return Refuse("tables are Z3SRV.INODESTS and QXR.QXRDPLY only");
      }
      i += 3;
      if (IsName(i)) {
        aliases_.insert(Word(i));
        ++i;
      } else if (IsKeyword(i, "AS")) {
        if (!IsName(i + 1)) return Refuse("AS must be followed by a plain name");
        aliases_.insert(Word(i + 1));
        i += 2;
      }
      if (Is(i, Kind::kString)) {
        return Refuse(std::string(t_[i - 1]->text) + " followed by a literal is not supported");
      }
      // Only FROM goes on after a comma. Behind JOIN the list ends with one table, and a comma is
      // left to the token walk.
      if (!(list && IsOp(i, ","))) break;
      ++i;
    }
    *index = i - 1;
    return Status::Ok();
  }

  // `k` is the index of LIKE. The pattern and what follows are checked first, then the left
  // operand is found by walking backwards, and last the token before it. SQLite gives LIKE the
  // rank of "=" while PostgreSQL binds it tighter: a = b LIKE 'x' is (a = b) LIKE 'x' to the one
  // and a = (b LIKE 'x') to the other, so such mixtures are refused.
  Status CheckLike(std::size_t k) {
    if (!Is(k + 1, Kind::kString)) return Refuse("the pattern of LIKE must be a string literal");
    // What may follow the pattern without binding tighter than LIKE does.
    static const std::set<std::string> kAfter = {
        "AND",    "OR",    "THEN",   "ELSE", "END",       "WHEN", "ORDER", "GROUP", "LIMIT",
        "HAVING", "UNION", "EXCEPT", "FROM", "INTERSECT", "AS",   "ASC",   "DESC",  "OFFSET"};
    const std::size_t after = k + 2;
    // The end of the statement is fine too. In NODE LIKE 'a' || 'b' the "||" would bind to the
    // pattern first, and the writer puts its own clauses directly behind the literal, so an
    // operator there is refused.
    if (after < t_.size() && !IsOp(after, ")") && !IsOp(after, ",") &&
        !(Is(after, Kind::kWord) && kAfter.count(Word(after)) > 0)) {
      if (Is(after, Kind::kWord) && Word(after) == "ESCAPE") {
        return Refuse("LIKE ... ESCAPE is not supported");
      }
      return Refuse("LIKE 'pattern' followed by " + std::string(t_[after]->text) +
                    " is not supported");
    }
    // The left operand, and what stands before it.
    if (k == 0) return Refuse("LIKE without a left operand");
    std::size_t j = k - 1;
    if (IsKeyword(j, "NOT")) {
      if (j == 0) return Refuse("LIKE without a left operand");
      --j;
    }
    // `start` moves back to the operand's first token. For WHERE t.NODE LIKE 'x' it goes from NODE
    // over the dot to t, and the token to judge is then WHERE.
    std::size_t start = j;
    if (IsName(j) || Is(j, Kind::kQuotedIdent)) {
      while (start >= 2 && IsOp(start - 1, ".") && IsName(start - 2)) start -= 2;
    } else if (Is(j, Kind::kString) || Is(j, Kind::kNumber) || IsKeyword(j, "NULL")) {
      // a literal
    } else if (IsOp(j, ")")) {
      int depth = 0;
      // `m` starts at `j`, the closing parenthesis, because the condition lowers it before the
      // body runs. Nested pairs raise the depth, so for LOWER(MAX(NODE)) the search ends at the
      // outer "(" and the function name is added next.
      for (std::size_t m = j + 1; m-- > 0;) {
        if (IsOp(m, ")")) ++depth;
        if (IsOp(m, "(") && --depth == 0) {
          start = m;
          break;
        }
      }
      if (start > 0 && IsName(start - 1)) --start;  // a function call
    } else {
      return Refuse(
          "the left operand of LIKE must be a column, a literal, a function call or "
          "a parenthesised expression");
    }
    static const std::set<std::string> kBefore = {"WHERE",    "AND",    "OR", "NOT",  "SELECT",
                                                  "DISTINCT", "ALL",    "ON", "WHEN", "THEN",
                                                  "ELSE",     "HAVING", "BY"};
    // An operator before the operand fails here, and so does IN: in NODE IN ('a') LIKE 'x' the
    // operand found is the list in parentheses, with IN before it. NOT may stand there because it
    // binds looser than LIKE in both databases.
    const bool fits =
        start > 0 && (IsOp(start - 1, "(") || IsOp(start - 1, ",") ||
                      (Is(start - 1, Kind::kWord) && kBefore.count(Word(start - 1)) > 0));
    if (!fits) return Refuse("LIKE must stand as a comparison of its own");
    return Status::Ok();
  }

  // Held by reference, so the list must outlive the checker.
  const std::vector<const Token*>& t_;
  // Names declared by AS or behind a table, in upper case. There is one set for the whole
  // statement, subqueries included.
  std::set<std::string> aliases_;
  // Words that were neither column, function nor qualifier when met. Each must turn up in
  // `aliases_` by the end.
  std::set<std::string> used_aliases_;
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

}  // namespace

// The steps depend on each other: the lexer expects text without NUL bytes, the checker a list cut
// at the first ';', and the writer a statement the checker has accepted, since it validates
// nothing itself.
StatusOr<std::string> TranslateToPostgres(std::string_view statement) {
  if (statement.find('\0') != std::string_view::npos) {
    return Status::InvalidArgument("it holds a NUL byte");
  }
  // Needed because the lexer looks for bytes outside ASCII only between literals; what stands
  // inside quotes or comments passes it unexamined.
  if (!IsValidUtf8(statement)) return Status::InvalidArgument("it is not valid UTF-8");
  StatusOr<std::vector<Token>> lexed = Lex(statement);
  if (!lexed.ok()) return lexed.status();
  const std::vector<Token>& tokens = *lexed;

  // Everything from the first ';' on must be separators and comments.
  std::size_t end = tokens.size();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind == Kind::kOp && tokens[i].text == ";") {
      end = i;
      break;
    }
  }
  // SELECT NODE FROM Z3SRV.INODESTS;; -- done passes, while a word or literal behind the ';' is
  // refused. Nothing from `end` on reaches the checker or the output.
  for (std::size_t i = end; i < tokens.size(); ++i) {
    const Kind kind = tokens[i].kind;
    const bool separator = kind == Kind::kOp && tokens[i].text == ";";
    if (!separator && kind != Kind::kBlank && kind != Kind::kComment) {
      return Status::InvalidArgument("more than one statement");
    }
  }

  // Pointers into `tokens`, which must not change while the checker uses them.
  std::vector<const Token*> significant;
  for (std::size_t i = 0; i < end; ++i) {
    if (tokens[i].kind != Kind::kBlank && tokens[i].kind != Kind::kComment) {
      significant.push_back(&tokens[i]);
    }
  }
  Status checked = Checker(significant).Run();
  if (!checked.ok()) return checked;

  std::string out;
  // Room for one rewritten LIKE, which adds 23 characters plus one for each quote in the pattern;
  // with more of them the string grows by itself.
  out.reserve(statement.size() + 32);
  // Set by LIKE and cleared by its pattern, so that other literals are copied unchanged: in NODE =
  // 'a*' the star stays a star. Blanks and comments in between leave it set, and the checker has
  // made sure that a string comes next.
  bool pattern_next = false;
  for (std::size_t i = 0; i < end; ++i) {
    const Token& tok = tokens[i];
    if (tok.kind == Kind::kComment) {
      out += ' ';
    } else if (tok.kind == Kind::kWord && Upper(tok.text) == "LIKE") {
      out += "ILIKE";
      pattern_next = true;
    } else if (tok.kind == Kind::kString && pattern_next) {
      out += PostgresPattern(tok.value);
      pattern_next = false;
    } else {
      out.append(tok.text);
    }
  }
  while (!out.empty() && IsBlank(out.back())) out.pop_back();
  return out;
}

}  // namespace Hub
}  // namespace QXR
