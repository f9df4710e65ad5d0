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

// True when `text` matches `pattern`. `escape` is empty for none, else one
// character (one UTF-8 sequence). "Character" means one UTF-8 sequence, so '_'
// matches a multi-byte letter as a whole; bytes that are not valid UTF-8 count
// as one character each. Runs in O(pattern x text) at worst, never
// exponentially. InvalidArgument for an escape of more than one character or
// a pattern that ends with its escape character.
StatusOr<bool> LikeMatch(std::string_view pattern, std::string_view text,
                         std::string_view escape = {});

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_LIKE_H_
