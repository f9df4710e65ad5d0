// Copyright the qxr authors.
// UTC times as text; see utc_time.h.
#include "support/utc_time.h"

#include "support/numbers.h"

namespace QXR {
namespace {

constexpr long long kSecondsPerDay = 86400;
// Days from 0000-03-01 to 1970-01-01 in the proleptic Gregorian calendar.
// Counting years from March puts the leap day last, and 400 years (an era)
// always hold 146097 days.
constexpr long long kEpochFromMarch0 = 719468;
constexpr long long kDaysPerEra = 146097;

struct Civil {
  long long year;
  int month;
  int day;
};

// Division that rounds down, so that times before 1970 fall in the day
// they belong to. `b` is positive.
long long FloorDiv(long long a, long long b) { return a / b - (a % b < 0 ? 1 : 0); }

Civil CivilOfDays(long long days) {
  days += kEpochFromMarch0;
  const long long era = FloorDiv(days, kDaysPerEra);
  const long long of_era = days - era * kDaysPerEra;  // 0 to 146096
  const long long year_of_era =
      (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;  // 0 to 399
  const long long of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long long month_from_march = (5 * of_year + 2) / 153;  // 0 to 11
  Civil c{};
  c.day = static_cast<int>(of_year - (153 * month_from_march + 2) / 5 + 1);
  c.month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  c.year = year_of_era + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

long long DaysOfCivil(long long year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const long long era = FloorDiv(year, 400);
  const long long year_of_era = year - era * 400;
  const long long month_from_march = month > 2 ? month - 3 : month + 9;
  const long long of_year = (153 * month_from_march + 2) / 5 + day - 1;
  const long long of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + of_year;
  return era * kDaysPerEra + of_era - kEpochFromMarch0;
}

// Writes `value` with at least `width` digits at `out`; returns the end.
char* PutDigits(char* out, unsigned long long value, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

// "YYYY-MM-DDTHH:MM:SS", then ".mmm" when `millis` is not negative, then "Z".
std::size_t WriteUtc(std::time_t seconds, int millis, char (&out)[kUtcStampSize]) {
  const auto t = static_cast<long long>(seconds);
  // The day and the second of the day, without overflow at either end of time_t.
  long long days = t / kSecondsPerDay;
  long long of_day = t % kSecondsPerDay;
  if (of_day < 0) {
    of_day += kSecondsPerDay;
    --days;
  }
  const Civil c = CivilOfDays(days);
  char* p = out;
  if (c.year < 0) *p++ = '-';
  // The magnitude of a negative year without overflow at the smallest one.
  const unsigned long long year = c.year < 0 ? 0ULL - static_cast<unsigned long long>(c.year)
                                             : static_cast<unsigned long long>(c.year);
  p = PutDigits(p, year, 4);
  *p++ = '-';
  p = PutDigits(p, static_cast<unsigned>(c.month), 2);
  *p++ = '-';
  p = PutDigits(p, static_cast<unsigned>(c.day), 2);
  *p++ = 'T';
  p = PutDigits(p, static_cast<unsigned long long>(of_day / 3600), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned long long>(of_day / 60 % 60), 2);
  *p++ = ':';
  p = PutDigits(p, static_cast<unsigned long long>(of_day % 60), 2);
  if (millis >= 0) {
    *p++ = '.';
    p = PutDigits(p, static_cast<unsigned>(millis % 1000), 3);
  }
  *p++ = 'Z';
  *p = '\0';
  return static_cast<std::size_t>(p - out);
}

}  // namespace

std::size_t WriteUtcMillis(std::time_t seconds, int millis, char (&out)[kUtcStampSize]) {
  return WriteUtc(seconds, millis < 0 ? 0 : millis, out);
}

std::string UtcText(std::time_t seconds) {
  char text[kUtcStampSize];
  const std::size_t length = WriteUtc(seconds, -1, text);
  return std::string(text, length);
}

std::time_t UtcSeconds(long long year, int month, int day, int hour, int minute, int second) {
  return static_cast<std::time_t>(DaysOfCivil(year, month, day) * kSecondsPerDay + hour * 3600LL +
                                  minute * 60LL + second);
}

StatusOr<std::time_t> ParseUtc(std::string_view text) {
  const Status wrong = Status::InvalidArgument("'" + std::string(text) +
                                               "' is no UTC time like 2026-12-24T03:50:00Z");
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return wrong;
  }
  const StatusOr<int> year = ParseNumber(text.substr(0, 4), 1970, 9999);
  const StatusOr<int> month = ParseNumber(text.substr(5, 2), 1, 12);
  const StatusOr<int> day = ParseNumber(text.substr(8, 2), 1, 31);
  const StatusOr<int> hour = ParseNumber(text.substr(11, 2), 0, 23);
  const StatusOr<int> minute = ParseNumber(text.substr(14, 2), 0, 59);
  const StatusOr<int> second = ParseNumber(text.substr(17, 2), 0, 59);
  if (!year.ok() || !month.ok() || !day.ok() || !hour.ok() || !minute.ok() || !second.ok()) {
    return wrong;
  }
  const std::time_t when = UtcSeconds(*year, *month, *day, *hour, *minute, *second);
  // A day that does not exist runs into the next month: the text written
  // back then differs.
  if (UtcText(when) != text) return wrong;
  return when;
}

}  // namespace QXR
