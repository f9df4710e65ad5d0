// Copyright the qxr authors.
// The statement lexer behind the prepared-statement cache.
#include "hub/sql/statement_shape.h"

#include <cstddef>
#include <string>
#include <vector>

namespace QXR {
namespace Hub {
namespace {

// What a byte can be to the lexer, one table look-up per byte.
enum : unsigned char {
  kNameStart = 1,  // starts a name
  kNameChar = 2,   // continues a name or a number
  kStartsRun = 4,  // ends a run of blanks, operators and punctuation
};

constexpr unsigned char ClassOf(unsigned c) {
  const bool name_start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
  const bool digit = c >= '0' && c <= '9';
  const bool starts = name_start || digit || c == '-' || c == '/' || c == '\'' || c == '"' ||
                      c == '`' || c == '[' || c == '?' || c == ':' || c == '@' || c == '$' ||
                      c == '#';
  return static_cast<unsigned char>((name_start ? kNameStart : 0) |
                                    (name_start || digit || c == '$' ? kNameChar : 0) |
                                    (starts ? kStartsRun : 0));
}

struct ClassTable {
  unsigned char of[256] = {};
  constexpr ClassTable() {
    for (unsigned c = 0; c < 256; ++c) of[c] = ClassOf(c);
  }
};
constexpr ClassTable kClasses;

bool IsNameStart(unsigned char c) { return (kClasses.of[c] & kNameStart) != 0; }

bool IsNameChar(unsigned char c) { return (kClasses.of[c] & kNameChar) != 0; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The end of the quoted run that starts at `i` with `open`, closed by
// `close` (a doubled `close` inside stays in it when `doubled`); npos when
// it does not end.
std::size_t QuotedEnd(std::string_view s, std::size_t i, char close, bool doubled) {
  for (std::size_t k = i + 1; k < s.size(); ++k) {
    if (s[k] != close) continue;
    if (doubled && k + 1 < s.size() && s[k + 1] == close) {
      ++k;
      continue;
    }
    return k + 1;
  }
  return std::string_view::npos;
}

// ShapeInto, and where each literal stood when `spans` is given.
void Lex(std::string_view sql, StatementShape* into, std::vector<LiteralSpan>* spans) {
  if (spans != nullptr) spans->clear();
  StatementShape& shape = *into;
  shape.shaped = false;
  shape.literals.clear();
  std::string& out = shape.text;
  out.clear();
  out.reserve(sql.size());
  shape.literals.reserve(4);
  // A statement that cannot be shaped leaves the shape empty.
  const auto unshaped = [&shape] {
    shape.text.clear();
    shape.literals.clear();
  };
  // Everything but the literals is kept as it stands: it is copied in runs,
  // from `kept` up to the literal that ends the run.
  std::size_t kept = 0;
  // The literal from `at` to `end` as the next parameter. A digit right
  // behind the literal is a token of its own to SQLite ('x'1 is a syntax
  // error); written against the parameter it would join its number (?11),
  // so a blank keeps the two apart.
  const auto parameter = [&](std::size_t at, std::size_t end, ShapeLiteral literal) {
    out.append(sql.substr(kept, at - kept));
    shape.literals.push_back(std::move(literal));
    out += '?';
    out += std::to_string(shape.literals.size());
    if (end < sql.size() && sql[end] >= '0' && sql[end] <= '9') out += ' ';
  };
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    const auto uc = static_cast<unsigned char>(c);
    if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const std::size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (c == '\'') {
      const std::size_t end = QuotedEnd(sql, i, '\'', true);
      if (end == std::string_view::npos) return unshaped();
      // Between the quotes every quote is doubled: each pair gives one.
      ShapeLiteral literal;
      literal.value.reserve(end - i - 2);
      for (std::size_t k = i + 1; k + 1 < end;) {
        const std::size_t quote = sql.find('\'', k);
        if (quote + 1 >= end) {
          literal.value.append(sql.substr(k, end - 1 - k));
          break;
        }
        literal.value.append(sql.substr(k, quote + 1 - k));
        k = quote + 2;
      }
      parameter(i, end, std::move(literal));
      if (spans != nullptr) spans->push_back({i, end, false});
      i = end;
      kept = end;
    } else if ((c == 'x' || c == 'X') && i + 1 < sql.size() && sql[i + 1] == '\'') {
      const std::size_t end = QuotedEnd(sql, i + 1, '\'', false);
      if (end == std::string_view::npos) return unshaped();
      const std::string_view digits = sql.substr(i + 2, end - i - 3);
      ShapeLiteral literal;
      literal.blob = true;
      bool good = digits.size() % 2 == 0;
      for (std::size_t k = 0; good && k < digits.size(); k += 2) {
        const int hi = HexValue(digits[k]);
        const int lo = HexValue(digits[k + 1]);
        good = hi >= 0 && lo >= 0;
        if (good) literal.value += static_cast<char>(hi * 16 + lo);
      }
      // A malformed blob is SQLite's to refuse, with its own message.
      if (!good) return unshaped();
      parameter(i, end, std::move(literal));
      if (spans != nullptr) spans->push_back({i, end, true});
      i = end;
      kept = end;
    } else if (c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      const std::size_t end = QuotedEnd(sql, i, close, c != '[');
      if (end == std::string_view::npos) return unshaped();
      i = end;
    } else if (IsNameStart(uc)) {
      std::size_t end = i + 1;
      while (end < sql.size() && IsNameChar(static_cast<unsigned char>(sql[end]))) ++end;
      i = end;
    } else if (c >= '0' && c <= '9') {
      // A number with what may follow in it (1e5, 0x1F, 1.5): kept whole,
      // so that no name or string is read out of its middle.
      std::size_t end = i + 1;
      while (end < sql.size() &&
             (IsNameChar(static_cast<unsigned char>(sql[end])) || sql[end] == '.')) {
        ++end;
      }
      i = end;
    } else if (c == '?' || c == ':' || c == '@' || c == '$' || c == '#') {
      // The statement's own parameters: their numbers would collide.
      return unshaped();
    } else {
      // Blanks, operators and punctuation: up to the next character that
      // starts anything above, appended whole.
      std::size_t end = i + 1;
      while (end < sql.size() &&
             (kClasses.of[static_cast<unsigned char>(sql[end])] & kStartsRun) == 0) {
        ++end;
      }
      i = end;
    }
  }
  out.append(sql.substr(kept));
  shape.shaped = true;
}

// The text between the quotes of a string literal, each doubled quote one.
void LiteralValue(std::string_view quoted, std::string* value) {
  const std::string_view inside = quoted.substr(1, quoted.size() - 2);
  value->assign(inside.data(), inside.size());
  if (inside.find('\'') == std::string_view::npos) return;
  value->clear();
  for (std::size_t k = 0; k < inside.size(); ++k) {
    value->push_back(inside[k]);
    if (inside[k] == '\'') ++k;
  }
}

}  // namespace

StatementShape ShapeOf(std::string_view sql) {
  StatementShape shape;
  ShapeInto(sql, &shape);
  return shape;
}

void ShapeInto(std::string_view sql, StatementShape* into) { Lex(sql, into, nullptr); }

void ShapeCache::Shape(std::string_view sql, StatementShape* shape) {
  for (std::size_t k = 0; k < used_; ++k) {
    // The template learned last first.
    Template& t = templates_[(next_ + kTemplates - 1 - k) % kTemplates];
    if (Match(t, sql, shape)) return;
  }
  Lex(sql, shape, &spans_);
  Learn(sql, *shape);
}

bool ShapeCache::Match(const Template& t, std::string_view sql, StatementShape* shape) {
  const std::size_t literals = t.pieces.size() - 1;
  // Most statements of another shape fail here at once: their first
  // literal starts elsewhere.
  const std::size_t first = t.pieces.front().size();
  if (first >= sql.size() || sql[first] != '\'') return false;
  std::size_t at = 0;
  for (std::size_t p = 0;; ++p) {
    const std::string& piece = t.pieces[p];
    if (sql.compare(at, piece.size(), piece) != 0) return false;
    at += piece.size();
    if (p == literals) break;
    if (at >= sql.size() || sql[at] != '\'') return false;
    const std::size_t end = QuotedEnd(sql, at, '\'', true);
    if (end == std::string_view::npos) return false;
    if (shape->literals.size() <= p) shape->literals.resize(p + 1);
    shape->literals[p].blob = false;
    LiteralValue(sql.substr(at, end - at), &shape->literals[p].value);
    at = end;
  }
  if (at != sql.size()) return false;
  shape->literals.resize(literals);
  shape->text.assign(t.text);
  shape->shaped = true;
  return true;
}

void ShapeCache::Learn(std::string_view sql, const StatementShape& shape) {
  // Only statements of string literals: their text between the literals
  // lexes the same whatever the literals hold.
  if (!shape.shaped || spans_.empty()) return;
  for (const LiteralSpan& span : spans_) {
    if (span.blob) return;
  }
  // Made whole before it takes its slot: an allocation that fails on the
  // way leaves the templates as they were, never one that matches
  // statements it does not stand for.
  Template learned;
  learned.text.assign(shape.text);
  learned.pieces.resize(spans_.size() + 1);
  std::size_t at = 0;
  for (std::size_t k = 0; k < spans_.size(); ++k) {
    learned.pieces[k].assign(sql.substr(at, spans_[k].begin - at));
    at = spans_[k].end;
  }
  learned.pieces.back().assign(sql.substr(at));
  templates_[next_] = std::move(learned);
  next_ = (next_ + 1) % kTemplates;
  if (used_ < kTemplates) ++used_;
}

ShapeCache::ShapeCache() = default;
ShapeCache::~ShapeCache() = default;

}  // namespace Hub
}  // namespace QXR
