// Copyright the qxr authors.
// libFuzzer target for the translation of the hub's dialect into
// PostgreSQL. Whatever the input, the translator answers text or a refusal;
// text it answers is one statement that the server cannot read as more:
// outside its literals and quoted names there is no ';', no '$', no "::" and
// no comment, every ILIKE (in any case) is followed by a literal pattern
// written with COLLATE "C" ESCAPE '', and the same input always gives the
// same text. What both stores refuse, the translator refuses alike.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hub/sql/pg_dialect.h"

namespace {

[[noreturn]] void Finding() { __builtin_trap(); }
void Check(bool ok) {
  if (!ok) Finding();
}

// White space as PostgreSQL reads it between tokens.
bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// ASCII letters compared without regard to case, as PostgreSQL reads
// keywords.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (upper(a[k]) != upper(b[k])) return false;
  }
  return true;
}

// Walks `sql` as PostgreSQL with standard_conforming_strings reads it and
// checks what lies outside '...' and "...".
void CheckOutside(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      std::size_t k = i + 1;
      for (;; ++k) {
        Check(k < sql.size());  // every literal is closed
        if (sql[k] == c) {
          if (k + 1 < sql.size() && sql[k + 1] == c) {
            ++k;
            continue;
          }
          break;
        }
      }
      i = k + 1;
      continue;
    }
    Check(c != ';' && c != '$' && c != '\0' && c != '\\');
    Check(sql.compare(i, 2, "::") != 0 && sql.compare(i, 2, "--") != 0 &&
          sql.compare(i, 2, "/*") != 0);
    const auto word_char = [](char w) {
      return (w >= 'A' && w <= 'Z') || (w >= 'a' && w <= 'z') || (w >= '0' && w <= '9') || w == '_';
    };
    const bool whole =
        (i == 0 || !word_char(sql[i - 1])) && (i + 5 >= sql.size() || !word_char(sql[i + 5]));
    if (whole && SameWord(sql.substr(i, 5), "ILIKE")) {
      // ILIKE 'pattern' COLLATE "C" ESCAPE ''
      std::size_t k = i + 5;
      while (k < sql.size() && Blank(sql[k])) ++k;
      Check(k < sql.size() && sql[k] == '\'');
      ++k;
      while (k < sql.size()) {
        if (sql[k] == '\'' && !(k + 1 < sql.size() && sql[k + 1] == '\'')) break;
        k += sql[k] == '\'' ? 2 : 1;
      }
      Check(sql.compare(k + 1, 22, " COLLATE \"C\" ESCAPE ''") == 0);
    }
    ++i;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  QXR::StatusOr<std::string> out = QXR::Hub::TranslateToPostgres(input);
  QXR::StatusOr<std::string> again = QXR::Hub::TranslateToPostgres(input);
  Check(out.ok() == again.ok());
  // What both stores refuse, the translator refuses in the same words.
  const std::optional<std::string> both = QXR::Hub::RefusalForBothStores(input);
  if (both) Check(!out.ok() && out.status().message() == *both);
  if (!out.ok()) {
    Check(!out.status().message().empty());
    return 0;
  }
  Check(*out == *again);
  Check(!out->empty());
  CheckOutside(*out);
  return 0;
}
