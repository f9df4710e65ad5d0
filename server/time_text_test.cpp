// Copyright the qxr authors.
// Spans of time as text: good and bad inputs as tables.
#include "server/time_text.h"

#include <gtest/gtest.h>

namespace QXR {
namespace Server {
namespace {

// Checks ParseDuration against two tables, one of texts with their exact seconds and one of texts
// it must refuse. The longest accepted entry, 3660d, is the limit itself, and leading zeros are
// allowed.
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
  // 3661d is one day past the limit; the others lack a number or unit, or carry a sign, blank,
  // fraction, capital or extra letter.
  for (const char* bad : {"", "d", "90", "0d", "-1d", "1.5h", "1 h", "1H", "1y", "h1", "3661d",
                          "999999999999w", "1hh", "+1h"}) {
    StatusOr<std::chrono::seconds> d = ParseDuration(bad);
    ASSERT_FALSE(d.ok()) << bad;
    // The whole sentence is compared, so rewording it in ParseDuration means changing it here.
    EXPECT_EQ(d.status().message(), "'" + std::string(bad) +
                                        "' is no span of time: a whole number and s, m, h, d or w "
                                        "(90d, 12h), at most 10 years");
  }
}

}  // namespace
}  // namespace Server
}  // namespace QXR
