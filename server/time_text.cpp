// Copyright the qxr authors.
// Spans of time as text; see time_text.h.
#include "server/time_text.h"

#include "support/numbers.h"

namespace QXR {
namespace Server {
// Turns a whole number with a one-letter unit into seconds. The last character picks the unit's
// length and the rest goes to ParseNumber; any failure returns the same sentence, built first from
// the whole text.
StatusOr<std::chrono::seconds> ParseDuration(std::string_view text) {
  const Status wrong = Status::InvalidArgument(
      "'" + std::string(text) +
      "' is no span of time: a whole number and s, m, h, d or w (90d, 12h), at most 10 years");
  if (text.size() < 2) return wrong;
  long long unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    case 'w':
      unit = 7 * 86400;
      break;
    default:
      return wrong;
  }
  // Dividing the limit by the unit bounds the product too: weeks stop at 316224000 / 604800 = 522.
  const StatusOr<long long> count =
      ParseNumber(text.substr(0, text.size() - 1), 1LL,
                  static_cast<long long>(kLongestDuration.count()) / unit);
  if (!count.ok()) return wrong;
  return std::chrono::seconds(*count * unit);
}

}  // namespace Server
}  // namespace QXR
