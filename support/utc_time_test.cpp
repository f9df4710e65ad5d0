// Copyright the qxr authors.
// UTC times as text: written, read back, and checked against the C library's
// calendar over four centuries.
#include "support/utc_time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

namespace QXR {
namespace {

// Fixed pairs of seconds and text go through UtcText and back through ParseUtc, which must return
// the same number. Rejected texts, the millisecond form, a sweep against gmtime_r and the ends of
// time_t follow. The cases share no state.
TEST(UtcTextTest, WritesAndReadsUtcTimes) {
  const struct {
    std::time_t when;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1798084200, "2026-12-24T03:50:00Z"},
      {1709164800, "2024-02-29T00:00:00Z"},
      {4102444799, "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UtcText(c.when), c.text);
    StatusOr<std::time_t> read = ParseUtc(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.status().message();
    EXPECT_EQ(*read, c.when) << c.text;
  }
  // Each text falls to one of three checks: the fixed layout of 20 characters, the range of a
  // field, or the comparison with the text written back. 2026-02-30 passes the first two, becomes
  // 2 March and so differs when written again.
  for (const char* bad : {"", "2026-12-24", "2026-12-24T03:50:00", "2026-12-24 03:50:00Z",
                          "2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
                          "2026-12-24T24:00:00Z", "2026-12-24T03:60:00Z", "1969-12-31T23:59:59Z",
                          "2026-12-24T03:50:00+01", "2026-1a-24T03:50:00Z", "2026-+1-24T03:50:00Z",
                          "2026-12-24T-1:50:00Z", "2026-00-24T03:50:00Z", "2026-12-00T03:50:00Z"}) {
    EXPECT_FALSE(ParseUtc(bad).ok()) << bad;
    EXPECT_EQ(ParseUtc(bad).status().message(),
              "'" + std::string(bad) + "' is no UTC time like 2026-12-24T03:50:00Z");
  }
}

TEST(UtcTextTest, WritesTheMillisecond) {
  char stamp[kUtcStampSize];
  // The 20 characters of the plain form plus ".007"; the NUL is not counted.
  EXPECT_EQ(WriteUtcMillis(1798084200, 7, stamp), 24u);
  EXPECT_STREQ(stamp, "2026-12-24T03:50:00.007Z");
  WriteUtcMillis(1798084200, 999, stamp);
  EXPECT_STREQ(stamp, "2026-12-24T03:50:00.999Z");
  WriteUtcMillis(0, 0, stamp);
  EXPECT_STREQ(stamp, "1970-01-01T00:00:00.000Z");
}

// The calendar agrees with gmtime_r second by second at every day's edges
// from 1900 to 2300, leap years and the years 2000 and 2100 included.
TEST(UtcTextTest, AgreesWithTheCLibrary) {
  const std::time_t first = -2208988800;  // 1900-01-01
  const std::time_t last = 10413792000;   // 2300-01-01
  int checked = 0;
  for (std::time_t day = first; day < last; day += 86400) {
    // The first and last second of the day, and 12:34:56 (45296), where hour, minute and second
    // all differ, so swapped fields would show.
    for (const std::time_t when : {day, day + 86399, day + 45296}) {
      std::tm utc{};
      ASSERT_NE(gmtime_r(&when, &utc), nullptr);
      char expected[64];
      std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                    utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
      // ASSERT stops at the first mismatch; an error in the calendar could otherwise report many
      // thousands of days.
      ASSERT_EQ(UtcText(when), expected) << when;
      ASSERT_EQ(UtcSeconds(utc.tm_year + 1900LL, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                           utc.tm_min, utc.tm_sec),
                when);
      ++checked;
    }
  }
  // 400 years hold 146097 days, at three times each 438291 checks; the bound shows that the loop
  // really ran.
  EXPECT_GT(checked, 400000);
}

// The ends of time_t fit the stamp, with every digit of their years.
TEST(UtcTextTest, TheFarthestTimesFitTheStamp) {
  char stamp[kUtcStampSize];
  const std::size_t low = WriteUtcMillis(std::numeric_limits<std::time_t>::min(), 0, stamp);
  // Strictly less, because the length leaves out the NUL, which needs a place too.
  EXPECT_LT(low, kUtcStampSize);
  EXPECT_EQ(stamp[0], '-');
  const std::size_t high = WriteUtcMillis(std::numeric_limits<std::time_t>::max(), 999, stamp);
  EXPECT_LT(high, kUtcStampSize);
  EXPECT_EQ(std::string(stamp).substr(high - 5), ".999Z");
  // Division toward zero would leave day 0 and second -1; WriteUtc moves that to the day before,
  // second 86399.
  EXPECT_EQ(UtcText(-1), "1969-12-31T23:59:59Z");
  // January counts to the year that began the March before, so this date lies in era -1 and still
  // has to come out as year 0.
  EXPECT_EQ(UtcText(-62167219200), "0000-01-01T00:00:00Z");
}

}  // namespace
}  // namespace QXR
