// Copyright the qxr authors.
// UTC times and spans of time as text; see time_text.h.
#include "server/time_text.h"

#include <limits>

#include "support/numbers.h"

namespace QXR {
namespace Server {
namespace {

// The value of `text`'s digits, or -1 when it holds anything else.
long long Digits(std::string_view text) {
  const StatusOr<long long> value =
      ParseNumber(text, 0LL, std::numeric_limits<long long>::max());
  return value.ok() ? *value : -1;
}

}  // namespace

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
  const long long count = Digits(text.substr(0, text.size() - 1));
  if (count < 1 || count > kLongestDuration.count() / unit) return wrong;
  return std::chrono::seconds(count * unit);
}

std::string UtcText(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

StatusOr<std::time_t> ParseUtc(std::string_view text) {
  const Status wrong = Status::InvalidArgument("'" + std::string(text) +
                                               "' is no UTC time like 2026-12-24T03:50:00Z");
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return wrong;
  }
  const long long year = Digits(text.substr(0, 4));
  const long long month = Digits(text.substr(5, 2));
  const long long day = Digits(text.substr(8, 2));
  const long long hour = Digits(text.substr(11, 2));
  const long long minute = Digits(text.substr(14, 2));
  const long long second = Digits(text.substr(17, 2));
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return wrong;
  }
  std::tm utc{};
  utc.tm_year = static_cast<int>(year - 1900);
  utc.tm_mon = static_cast<int>(month - 1);
  utc.tm_mday = static_cast<int>(day);
  utc.tm_hour = static_cast<int>(hour);
  utc.tm_min = static_cast<int>(minute);
  utc.tm_sec = static_cast<int>(second);
  const std::time_t when = timegm(&utc);
  // timegm moves a day that does not exist into the next month: the text
  // written back then differs.
  if (when == static_cast<std::time_t>(-1) || UtcText(when) != text) return wrong;
  return when;
}

}  // namespace Server
}  // namespace QXR
