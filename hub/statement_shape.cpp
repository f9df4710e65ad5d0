// Copyright the qxr authors.
// The statement lexer behind the prepared-statement cache.
#include "hub/statement_shape.h"

#include <cstddef>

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

}  // namespace

StatementShape ShapeOf(std::string_view sql) {
  StatementShape shape;
  ShapeInto(sql, &shape);
  return shape;
}

void ShapeInto(std::string_view sql, StatementShape* into) {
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
  const auto parameter = [&](std::size_t at, ShapeLiteral literal) {
    out.append(sql.substr(kept, at - kept));
    shape.literals.push_back(std::move(literal));
    out += '?';
    out += std::to_string(shape.literals.size());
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
      parameter(i, std::move(literal));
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
      parameter(i, std::move(literal));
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

}  // namespace Hub
}  // namespace QXR
