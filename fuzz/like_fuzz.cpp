// Copyright the qxr authors.
// libFuzzer target for the hub's LIKE dialect. The input is a pattern and a
// text (the first byte gives the pattern's length, bit 7 an escape
// character '!'); the matcher's answer, and whether it refuses the pattern,
// must be those of the dialect written down as a table of every pattern
// position against every text position, whatever route (the substring
// search, the walk, its skips) the matcher takes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hub/sqlite/like.h"

namespace {

[[noreturn]] void Finding() { __builtin_trap(); }

// Bytes of the character that starts at `i`, as '_' and the wildcards count
// characters: a lead byte with all its continuation bytes, else one byte.
std::size_t Character(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t want = c >= 0xC2 && c <= 0xDF   ? 2
                           : c >= 0xE0 && c <= 0xEF ? 3
                           : c >= 0xF0 && c <= 0xF4 ? 4
                                                    : 1;
  if (i + want > s.size()) return 1;
  for (std::size_t k = 1; k < want; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return want;
}

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// One element of a pattern: a wildcard, '_', or a byte to compare.
struct Element {
  char kind;  // '*', '_' or 'b'
  char byte;
};

// The pattern's elements; false for a pattern that ends with its escape.
bool Elements(std::string_view pattern, bool escaped, std::vector<Element>* out) {
  for (std::size_t i = 0; i < pattern.size();) {
    if (escaped && pattern[i] == '!') {
      if (i + 1 == pattern.size()) return false;
      const std::size_t n = Character(pattern, i + 1);
      for (std::size_t k = 0; k < n; ++k) out->push_back({'b', pattern[i + 1 + k]});
      i += 1 + n;
      continue;
    }
    const char c = pattern[i++];
    out->push_back(c == '*' || c == '%' ? Element{'*', 0}
                   : c == '_'           ? Element{'_', 0}
                                        : Element{'b', c});
  }
  return true;
}

// can[e][t]: the elements from e on match the text from byte t on.
bool Matches(const std::vector<Element>& elements, std::string_view text) {
  const std::size_t n = text.size();
  std::vector<std::vector<char>> can(elements.size() + 1, std::vector<char>(n + 1, 0));
  can[elements.size()][n] = 1;
  for (std::size_t e = elements.size(); e-- > 0;) {
    for (std::size_t t = n + 1; t-- > 0;) {
      const Element& el = elements[e];
      bool yes = false;
      if (el.kind == '*') {
        yes = can[e + 1][t] != 0 || (t < n && can[e][t + Character(text, t)] != 0);
      } else if (t < n) {
        yes = el.kind == '_' ? can[e + 1][t + Character(text, t)] != 0
                             : Fold(el.byte) == Fold(text[t]) && can[e + 1][t + 1] != 0;
      }
      can[e][t] = yes ? 1 : 0;
    }
  }
  return can[0][0] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool escaped = (data[0] & 0x80) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t pattern_bytes = std::min<std::size_t>(data[0] & 0x3F, rest.size());
  const std::string_view pattern = rest.substr(0, pattern_bytes);
  const std::string_view text = rest.substr(pattern_bytes, 512);

  std::vector<Element> elements;
  const bool valid = Elements(pattern, escaped, &elements);
  const QXR::StatusOr<QXR::Hub::LikePattern> compiled =
      QXR::Hub::LikePattern::Compile(pattern, escaped ? "!" : "");
  if (compiled.ok() != valid) Finding();
  if (!valid) return 0;
  const QXR::StatusOr<bool> got = compiled->Match(text);
  if (!got.ok() || *got != Matches(elements, text)) Finding();
  return 0;
}
