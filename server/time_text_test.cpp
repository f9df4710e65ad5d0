// Copyright the qxr authors.
// Spans of time and UTC times as text: good and bad inputs as tables.
#include "server/time_text.h"

#include <gtest/gtest.h>

namespace QXR {
namespace Server {
namespace {

TEST(DurationTest, ReadsANumberAndItsUnit) {
  const struct {
    const char* text;
    long long seconds;
  } cases[] = {
      {"1s", 1},        {"45s", 45},     {"30m", 1800},   {"1h", 3600},         {"12h", 43200},
      {"90d", 7776000}, {"2w", 1209600}, {"0001h", 3600}, {"3660d", 316224000},
  };
  for (const auto& c : cases) {
    StatusOr<std::chrono::seconds> d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.status().message();
    EXPECT_EQ(d->count(), c.seconds) << c.text;
  }
}

TEST(DurationTest, RefusesWhatIsNoSpan) {
  for (const char* bad : {"", "d", "90", "0d", "-1d", "1.5h", "1 h", "1H", "1y", "h1", "3661d",
                          "999999999999w", "1hh", "+1h"}) {
    StatusOr<std::chrono::seconds> d = ParseDuration(bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_EQ(d.status().message(), "'" + std::string(bad) +
                                        "' is no span of time: a whole number and s, m, h, d or w "
                                        "(90d, 12h), at most 10 years");
  }
}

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
  for (const char* bad : {"", "2026-12-24", "2026-12-24T03:50:00", "2026-12-24 03:50:00Z",
                          "2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
                          "2026-12-24T24:00:00Z", "2026-12-24T03:60:00Z", "1969-12-31T23:59:59Z",
                          "2026-12-24T03:50:00+01", "2026-1a-24T03:50:00Z"}) {
    EXPECT_FALSE(ParseUtc(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace Server
}  // namespace QXR
