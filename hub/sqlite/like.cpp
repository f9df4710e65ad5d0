// Copyright the qxr authors.
// The hub's LIKE dialect. The pattern is first turned into tokens so that the
// escape character is dealt with once; matching then uses the greedy
// two-pointer walk that returns only to the last wildcard, which bounds the
// work by pattern length times text length. Where the walk would step over
// the text a byte at a time looking for a literal, it searches for it
// instead: with memchr, or for a letter in both cases sixteen bytes at a
// step.
#include "hub/sqlite/like.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace QXR {
namespace Hub {
namespace {

using TokenKind = LikePattern::TokenKind;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the UTF-8 sequence that starts at `i`: 2 to 4 for a well-formed
// lead byte followed by its continuation bytes, otherwise 1.
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t want = 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    want = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    want = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    want = 4;
  }
  if (want == 1 || i + want > s.size()) return 1;
  for (std::size_t k = 1; k < want; ++k) {
    if (!IsContinuation(static_cast<unsigned char>(s[i + k]))) return 1;
  }
  return want;
}

unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool IsAsciiLetter(unsigned char c) {
  const auto lower = static_cast<unsigned char>(c | 0x20);
  return lower >= 'a' && lower <= 'z';
}

// How common a byte is in what a hub holds (addresses, names, versions,
// configuration text), roughly: 1 rarest, 9 most common. A letter counts in
// both its cases.
int Commonness(unsigned char c) {
  // From the rarest letter to the most common, in English text.
  static constexpr char kLetters[] = "zqxjkvbpygfwmuclhdrsnioate";
  const auto lower = static_cast<unsigned char>(c | 0x20);
  if (lower >= 'a' && lower <= 'z') {
    const int rank = static_cast<int>(std::strchr(kLetters, lower) - kLetters);
    return 3 + rank * 5 / 26;  // 3 to 7
  }
  if (c == ' ') return 9;
  if (c >= '0' && c <= '9') return 6;
  switch (c) {
    case '.':
    case ',':
    case ':':
    case ';':
    case '-':
    case '_':
    case '=':
    case '/':
      return 6;
    default:
      break;
  }
  return 2;  // other punctuation, control bytes, UTF-8
}

// The first of the `n` bytes at `p` that is the letter `lower` in either
// case; `n` when none is.
std::size_t FindLetter(const unsigned char* p, std::size_t n, unsigned char lower) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // (byte | 0x20) == lower holds for the letter's two cases and no other
  // byte.
  const __m128i want = _mm_set1_epi8(static_cast<char>(lower));
  const __m128i fold = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(chunk, fold), want));
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  for (; i < n; ++i) {
    if ((p[i] | 0x20) == lower) return i;
  }
  return n;
}

// The first of the `n` bytes at `p` that equals `byte`, an ASCII letter in
// either case; `n` when none does.
std::size_t FindFolded(const unsigned char* p, std::size_t n, unsigned char byte) {
  if (IsAsciiLetter(byte)) return FindLetter(p, n, static_cast<unsigned char>(byte | 0x20));
  const void* hit = std::memchr(p, byte, n);
  return hit != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p) : n;
}

// Counts steps and asks `stop` each time kLikeStepsBetweenChecks of them
// have added up.
class StepCounter {
 public:
  explicit StepCounter(const LikeStop& stop) : stop_(stop) {}
  // Steps until the next ask.
  std::size_t Left() const { return kLikeStepsBetweenChecks - count_; }
  // False when the match must end.
  bool Step(std::size_t steps = 1) {
    if (steps < Left()) {
      count_ += static_cast<unsigned>(steps);
      return true;
    }
    count_ = 0;
    return stop_.requested == nullptr || !stop_.requested(stop_.context);
  }

 private:
  const LikeStop& stop_;
  unsigned count_ = 0;
};

Status Stopped() { return Status::Unavailable("LIKE matching was stopped"); }

}  // namespace

StatusOr<LikePattern> LikePattern::Compile(std::string_view pattern, std::string_view escape) {
  if (!escape.empty() && SequenceLength(escape, 0) != escape.size()) {
    return Status::InvalidArgument("ESCAPE expression must be a single character");
  }
  LikePattern compiled;
  compiled.escape_.assign(escape.data(), escape.size());
  std::vector<Token>& tokens = compiled.tokens_;
  tokens.reserve(pattern.size());
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (!escape.empty() && pattern.compare(i, escape.size(), escape) == 0) {
      i += escape.size();
      if (i >= pattern.size()) {
        return Status::InvalidArgument("LIKE pattern ends with its escape character");
      }
      const std::size_t n = SequenceLength(pattern, i);
      for (std::size_t k = 0; k < n; ++k) {
        tokens.push_back({TokenKind::kByte, static_cast<unsigned char>(pattern[i + k])});
      }
      i += n;
      continue;
    }
    const char c = pattern[i];
    if (c == '*' || c == '%') {
      // A run of wildcards means the same as one, and keeping one keeps the
      // backtracking to a single resume point.
      if (tokens.empty() || tokens.back().kind != TokenKind::kAnyRun) {
        tokens.push_back({TokenKind::kAnyRun, 0});
      }
    } else if (c == '_') {
      tokens.push_back({TokenKind::kOneChar, 0});
    } else {
      tokens.push_back({TokenKind::kByte, static_cast<unsigned char>(c)});
    }
    ++i;
  }

  // "*text*" with plain bytes between the wildcards. The walk lets a
  // wildcard stop only where a character starts; a text that begins with an
  // ASCII byte can only be found where one does (no UTF-8 sequence holds an
  // ASCII byte behind its lead), so a substring search finds exactly what
  // the walk finds.
  if (tokens.size() >= 3 && tokens.front().kind == TokenKind::kAnyRun &&
      tokens.back().kind == TokenKind::kAnyRun && tokens[1].byte < 0x80) {
    bool plain = true;
    for (std::size_t k = 1; k + 1 < tokens.size() && plain; ++k) {
      plain = tokens[k].kind == TokenKind::kByte;
    }
    if (plain) {
      compiled.contains_ = true;
      compiled.PrepareSearch();
    }
  }
  return StatusOr<LikePattern>(std::move(compiled));
}

void LikePattern::PrepareSearch() {
  needle_.clear();
  fold_mask_.clear();
  for (std::size_t k = 1; k + 1 < tokens_.size(); ++k) {
    const unsigned char byte = tokens_[k].byte;
    needle_ += static_cast<char>(FoldAscii(byte));
    fold_mask_ += static_cast<char>(IsAsciiLetter(byte) ? 0x20 : 0);
  }
  // The rarer the byte looked for, the fewer places are compared in full;
  // the first of the rarest.
  anchor_ = 0;
  for (std::size_t k = 1; k < needle_.size(); ++k) {
    if (Commonness(static_cast<unsigned char>(needle_[k])) <
        Commonness(static_cast<unsigned char>(needle_[anchor_]))) {
      anchor_ = k;
    }
  }
  anchor_is_letter_ = IsAsciiLetter(static_cast<unsigned char>(needle_[anchor_]));
}

StatusOr<bool> LikePattern::Match(std::string_view text, const LikeStop& stop) const {
  return contains_ ? MatchContains(text, stop) : MatchTokens(text, stop);
}

StatusOr<bool> LikePattern::MatchContains(std::string_view text, const LikeStop& stop) const {
  const std::size_t m = needle_.size();
  const std::size_t n = text.size();
  if (m > n) return false;
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const auto* needle = reinterpret_cast<const unsigned char*>(needle_.data());
  const auto* mask = reinterpret_cast<const unsigned char*>(fold_mask_.data());
  const unsigned char anchor = needle[anchor_];
  StepCounter steps(stop);
  // The anchor's byte stands somewhere in [anchor_, end) in a text that
  // holds the needle; each search looks no further than the steps left
  // before the next ask.
  const std::size_t end = anchor_ + (n - m) + 1;
  std::size_t at = anchor_;
  while (at < end) {
    const std::size_t span = std::min(end - at, steps.Left());
    const std::size_t found =
        anchor_is_letter_ ? FindLetter(t + at, span, anchor) : FindFolded(t + at, span, anchor);
    if (found == span) {
      if (!steps.Step(span)) return Stopped();
      at += span;
      continue;
    }
    const std::size_t start = at + found - anchor_;
    std::size_t k = 0;
    while (k < m && (t[start + k] | mask[k]) == needle[k]) ++k;
    if (k == m) return true;
    if (!steps.Step(found + 1 + k)) return Stopped();
    at += found + 1;
  }
  return false;
}

StatusOr<bool> LikePattern::MatchTokens(std::string_view text, const LikeStop& stop) const {
  const std::vector<Token>& tokens = tokens_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t p = 0;
  std::size_t t = 0;
  bool have_star = false;
  std::size_t star_p = 0;  // token index just behind the last wildcard seen
  std::size_t star_t = 0;  // text position that wildcard now stops at
  StepCounter steps(stop);
  // Where the token behind the wildcard is an ASCII byte, the wildcard can
  // only stop where that byte stands: star_t moves there at once. An ASCII
  // byte always starts a character (no UTF-8 sequence holds one behind its
  // lead), so the walk would stop there too. 1: moved; 0: the byte stands
  // nowhere further on, so nothing can match; -1: stopped.
  const auto skip = [&]() -> int {
    if (star_p >= tokens.size() || tokens[star_p].kind != TokenKind::kByte ||
        tokens[star_p].byte >= 0x80) {
      return 1;
    }
    while (star_t < text.size()) {
      const std::size_t span = std::min(text.size() - star_t, steps.Left());
      const std::size_t found = FindFolded(bytes + star_t, span, tokens[star_p].byte);
      if (!steps.Step(found)) return -1;
      star_t += found;
      if (found < span) {
        t = star_t;
        return 1;
      }
    }
    return 0;
  };
  while (t < text.size()) {
    if (!steps.Step()) return Stopped();
    if (p < tokens.size()) {
      const Token& tok = tokens[p];
      if (tok.kind == TokenKind::kAnyRun) {
        have_star = true;
        star_p = ++p;
        star_t = t;
        const int moved = skip();
        if (moved <= 0) return moved == 0 ? StatusOr<bool>(false) : StatusOr<bool>(Stopped());
        continue;
      }
      if (tok.kind == TokenKind::kOneChar) {
        t += SequenceLength(text, t);
        ++p;
        continue;
      }
      if (FoldAscii(tok.byte) == FoldAscii(bytes[t])) {
        ++t;
        ++p;
        continue;
      }
    }
    if (!have_star) return false;
    // Let the last wildcard take one more character and retry from behind it.
    star_t += SequenceLength(text, star_t);
    t = star_t;
    p = star_p;
    const int moved = skip();
    if (moved <= 0) return moved == 0 ? StatusOr<bool>(false) : StatusOr<bool>(Stopped());
  }
  while (p < tokens.size() && tokens[p].kind == TokenKind::kAnyRun) ++p;
  return p == tokens.size();
}

StatusOr<bool> LikeMatch(std::string_view pattern, std::string_view text, std::string_view escape,
                         const LikeStop& stop) {
  StatusOr<LikePattern> compiled = LikePattern::Compile(pattern, escape);
  if (!compiled.ok()) return compiled.status();
  return compiled->Match(text, stop);
}

}  // namespace Hub
}  // namespace QXR
