// Copyright the qxr authors.
// The hub's LIKE dialect. The pattern is first turned into tokens so that the
// escape character is dealt with once; matching then uses the greedy
// two-pointer walk that returns only to the last wildcard, which bounds the
// work by pattern length times text length.
#include "hub/like.h"

#include <cstddef>
#include <cstdint>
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

// Counts steps and asks `stop` every kLikeStepsBetweenChecks of them.
class StepCounter {
 public:
  explicit StepCounter(const LikeStop& stop) : stop_(stop) {}
  // False when the match must end.
  bool Step(unsigned steps = 1) {
    count_ += steps;
    if (count_ < kLikeStepsBetweenChecks) return true;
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
      for (std::size_t k = 1; k + 1 < tokens.size(); ++k) {
        compiled.needle_ += static_cast<char>(FoldAscii(tokens[k].byte));
      }
    }
  }
  return StatusOr<LikePattern>(std::move(compiled));
}

StatusOr<bool> LikePattern::Match(std::string_view text, const LikeStop& stop) const {
  return contains_ ? MatchContains(text, stop) : MatchTokens(text, stop);
}

StatusOr<bool> LikePattern::MatchContains(std::string_view text, const LikeStop& stop) const {
  const std::size_t m = needle_.size();
  if (m > text.size()) return false;
  StepCounter steps(stop);
  const auto first = static_cast<unsigned char>(needle_[0]);
  const std::size_t last_start = text.size() - m;
  for (std::size_t i = 0; i <= last_start; ++i) {
    if (FoldAscii(static_cast<unsigned char>(text[i])) != first) continue;
    std::size_t k = 1;
    while (k < m && FoldAscii(static_cast<unsigned char>(text[i + k])) ==
                        static_cast<unsigned char>(needle_[k])) {
      ++k;
    }
    if (k == m) return true;
    if (!steps.Step(static_cast<unsigned>(k))) return Stopped();
  }
  return false;
}

StatusOr<bool> LikePattern::MatchTokens(std::string_view text, const LikeStop& stop) const {
  const std::vector<Token>& tokens = tokens_;
  std::size_t p = 0;
  std::size_t t = 0;
  bool have_star = false;
  std::size_t star_p = 0;  // token index just behind the last wildcard seen
  std::size_t star_t = 0;  // text position that wildcard now stops at
  StepCounter steps(stop);
  while (t < text.size()) {
    if (!steps.Step()) return Stopped();
    if (p < tokens.size()) {
      const Token& tok = tokens[p];
      if (tok.kind == TokenKind::kAnyRun) {
        have_star = true;
        star_p = ++p;
        star_t = t;
        continue;
      }
      if (tok.kind == TokenKind::kOneChar) {
        t += SequenceLength(text, t);
        ++p;
        continue;
      }
      if (FoldAscii(tok.byte) == FoldAscii(static_cast<unsigned char>(text[t]))) {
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
