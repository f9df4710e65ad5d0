// Copyright the qxr authors.
// The hub's LIKE dialect: '*' and '%' match any run of characters, '_' one
// character, ASCII letters compare without regard to case, and an optional
// escape character makes the character behind it literal.
#ifndef QXR_HUB_SQLITE_LIKE_H_
#define QXR_HUB_SQLITE_LIKE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/status.h"

namespace QXR {
namespace Hub {

// Asked every kLikeStepsBetweenChecks steps of a match; answering true
// stops it. A long pattern against a long text can take minutes even in
// O(pattern x text), far beyond any statement budget, and one call of a
// function gives SQLite's own progress handler no chance to step in. A step
// is one byte of the text looked at, by a byte search or by a comparison,
// so a match asks within kLikeStepsBetweenChecks bytes of work after its
// stop was requested, whatever the pattern.
struct LikeStop {
  bool (*requested)(void* context) = nullptr;
  void* context = nullptr;
};
inline constexpr unsigned kLikeStepsBetweenChecks = 1u << 16;

// A pattern taken apart once, to be matched against many texts (one
// statement's rows). "Character" means one UTF-8 sequence, so '_' matches a
// multi-byte letter as a whole; bytes that are not valid UTF-8 count as one
// character each (a lead byte is C2 to DF for two bytes, E0 to EF for three,
// F0 to F4 for four, each followed by its continuation bytes 80 to BF). A
// match runs in O(pattern x text) at worst, never exponentially. The
// common form "*text*" (no '_', no wildcard inside, the text beginning with
// an ASCII byte) is a substring search; elsewhere a wildcard followed by an
// ASCII byte skips to the next place that byte stands.
class LikePattern {
 public:
  // `escape` is empty for none, else one character (one UTF-8 sequence).
  // InvalidArgument for an escape of more than one character or a pattern
  // that ends with its escape character.
  static StatusOr<LikePattern> Compile(std::string_view pattern, std::string_view escape = {});

  // True when `text` matches. Unavailable when `stop` asked for the match
  // to end.
  StatusOr<bool> Match(std::string_view text, const LikeStop& stop = {}) const;

  // The escape character it was compiled with.
  const std::string& escape() const { return escape_; }

  enum class TokenKind : unsigned char { kAnyRun, kOneChar, kByte };
  struct Token {
    TokenKind kind;
    unsigned char byte;  // for kByte
  };

 private:
  LikePattern() = default;
  void PrepareSearch();
  StatusOr<bool> MatchTokens(std::string_view text, const LikeStop& stop) const;
  StatusOr<bool> MatchContains(std::string_view text, const LikeStop& stop) const;

  std::vector<Token> tokens_;
  std::string escape_;
  // For "*text*" (`contains_` set): the text with ASCII letters folded to
  // lower case, and for each of its bytes 0x20 where it is a letter (so
  // that `byte | fold_mask_` folds a byte of the searched text), else 0.
  std::string needle_;
  std::string fold_mask_;
  // The byte of the needle that the search looks for first, the one
  // likely to be rarest in the texts (a letter is looked for in both cases).
  std::size_t anchor_ = 0;
  bool anchor_is_letter_ = false;
  bool contains_ = false;
};

// True when `text` matches `pattern`: Compile, then Match.
StatusOr<bool> LikeMatch(std::string_view pattern, std::string_view text,
                         std::string_view escape = {}, const LikeStop& stop = {});

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_SQLITE_LIKE_H_
