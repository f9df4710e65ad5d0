// Copyright the qxr authors.
// Spans of time as an operator writes them: "90d", a whole number and one
// of s, m, h, d, w for seconds, minutes, hours, days, weeks. The UTC times
// of the tokens file are support/utc_time.h's.
#ifndef QXR_SERVER_TIME_TEXT_H_
#define QXR_SERVER_TIME_TEXT_H_

#include <chrono>
#include <string_view>

#include "support/status.h"

namespace QXR {
namespace Server {

// The longest span taken: ten years.
inline constexpr std::chrono::seconds kLongestDuration{10LL * 366 * 86400};

// "90d" as seconds. InvalidArgument, with a sentence that says what is
// taken, for anything but 1 to the longest span in those units.
StatusOr<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_TIME_TEXT_H_
