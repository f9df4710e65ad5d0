// Copyright the qxr authors.
// Times in UTC as every file, log and trace of ours writes them:
// "2026-12-24T03:50:00Z", or to the millisecond "2026-12-24T03:50:00.123Z".
// The calendar is computed here, without gmtime or timegm: no time zone is
// read and no lock of the C library is taken, so threads that stamp every
// line do not wait on one another.
#ifndef QXR_SUPPORT_UTC_TIME_H_
#define QXR_SUPPORT_UTC_TIME_H_

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "support/status.h"

namespace QXR {

// Room for any time_t written to the millisecond, its NUL included (a year
// past 9999 takes more digits; none is cut).
inline constexpr std::size_t kUtcStampSize = 40;

// `seconds` since 1970 and `millis` (0 to 999) as "2026-12-24T03:50:00.123Z"
// in `out`, NUL-terminated; returns the length. It allocates nothing: the
// trace stamps its lines with it when memory is short.
std::size_t WriteUtcMillis(std::time_t seconds, int millis, char (&out)[kUtcStampSize]);

// `seconds` since 1970 as "2026-12-24T03:50:00Z".
std::string UtcText(std::time_t seconds);

// The seconds since 1970 of a date and time of day in UTC. The fields are
// taken as given (month 1 to 12, day 1 to 31); a day past its month's end
// runs into the next month, as timegm would.
std::time_t UtcSeconds(long long year, int month, int day, int hour, int minute, int second);

// The time of a UTC text in the form UtcText writes, from 1970 on;
// InvalidArgument for any other text or a time that does not exist
// (2026-02-30).
StatusOr<std::time_t> ParseUtc(std::string_view text);

}  // namespace QXR

#endif  // QXR_SUPPORT_UTC_TIME_H_
