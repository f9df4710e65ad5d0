// Copyright the qxr authors.
// The hub's LIKE dialect: '*' and '%' match any run of characters, '_' one
// character, ASCII letters compare without regard to case, and an optional
// escape character makes the character behind it literal.
#ifndef QXR_HUB_LIKE_H_
#define QXR_HUB_LIKE_H_

#include <string_view>

#include "support/status.h"

namespace QXR {
namespace Hub {

// Asked every kLikeStepsBetweenChecks steps of a match; answering true
// stops it. A long pattern against a long text can take minutes even in
// O(pattern x text), far beyond any statement budget, and one call of a
// function gives SQLite's own progress handler no chance to step in.
struct LikeStop {
  bool (*requested)(void* context) = nullptr;
  void* context = nullptr;
};
inline constexpr unsigned kLikeStepsBetweenChecks = 1u << 16;

// True when `text` matches `pattern`. `escape` is empty for none, else one
// character (one UTF-8 sequence). "Character" means one UTF-8 sequence, so '_'
// matches a multi-byte letter as a whole; bytes that are not valid UTF-8 count
// as one character each. Runs in O(pattern x text) at worst, never
// exponentially. InvalidArgument for an escape of more than one character or
// a pattern that ends with its escape character; Unavailable when `stop`
// asked for the match to end.
StatusOr<bool> LikeMatch(std::string_view pattern, std::string_view text,
                         std::string_view escape = {}, const LikeStop& stop = {});

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_LIKE_H_
