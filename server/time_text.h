// Copyright the qxr authors.
// Times and spans of time as the tokens file and an operator write them:
// UTC times "2026-12-24T03:50:00Z", and spans "90d" (a whole number and one
// of s, m, h, d, w for seconds, minutes, hours, days, weeks).
#ifndef QXR_SERVER_TIME_TEXT_H_
#define QXR_SERVER_TIME_TEXT_H_

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "support/status.h"

namespace QXR {
namespace Server {

// The longest span taken: ten years.
inline constexpr std::chrono::seconds kLongestDuration{10LL * 366 * 86400};

// "90d" as seconds. InvalidArgument, with a sentence that says what is
// taken, for anything but 1 to the longest span in those units.
StatusOr<std::chrono::seconds> ParseDuration(std::string_view text);

// `when` as UTC: "2026-12-24T03:50:00Z".
std::string UtcText(std::time_t when);

// The time of a UTC text in that form; InvalidArgument for any other text
// or a time that does not exist (2026-02-30).
StatusOr<std::time_t> ParseUtc(std::string_view text);

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_TIME_TEXT_H_
