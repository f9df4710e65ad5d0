// Copyright the qxr authors.
// ParseNumber: one table of texts, each read into the types the callers use.
#include "support/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using QXR::ParseNumber;

// One call of ParseNumber<long long> and its expected answer. Both bounds are inclusive, and the
// sign of low matters beyond the range check: "-0" is refused with low 0 but read as 0 with low
// -5.
struct Case {
  const char* text;
  long long low;
  long long high;
  int base;
  bool ok;
  // Refused rows hold 0 here, and the loop does not read it for them.
  long long value;  // when ok
};

// clang-format off
const Case kCases[] = {
  // Plain values, and the bounds themselves.
  {"0",              0, 65535, 10, true,  0},
  {"7",              0, 65535, 10, true,  7},
  {"65535",          0, 65535, 10, true,  65535},
  {"65536",          0, 65535, 10, false, 0},
  {"1",              1, 3600,  10, true,  1},
  {"0",              1, 3600,  10, false, 0},
  {"3600",           1, 3600,  10, true,  3600},
  {"3601",           1, 3600,  10, false, 0},
  {"1024",        1024, 1 << 26, 10, true, 1024},
  {"1023",        1024, 1 << 26, 10, false, 0},
  // Leading zeros are digits like any other.
  {"007",            0, 65535, 10, true,  7},
  {"0000000000000000000000065535", 0, 65535, 10, true, 65535},
  // Empty, signs, spaces, prefixes, junk before or after.
  {"",               0, 65535, 10, false, 0},
  {"-1",             0, 65535, 10, false, 0},
  {"-0",             0, 65535, 10, false, 0},
  // A sign only where the range has negative numbers.
  {"-1",            -5, 5,     10, true,  -1},
  {"-5",            -5, 5,     10, true,  -5},
  {"-6",            -5, 5,     10, false, 0},
  {"-0",            -5, 5,     10, true,  0},
  {"-",             -5, 5,     10, false, 0},
  {"--1",           -5, 5,     10, false, 0},
  {"-+1",           -5, 5,     10, false, 0},
  {"- 1",           -5, 5,     10, false, 0},
  {"+1",            -5, 5,     10, false, 0},
  {"-9223372036854775808", std::numeric_limits<long long>::min(), 0, 10, true,
   std::numeric_limits<long long>::min()},
  {"-9223372036854775809", std::numeric_limits<long long>::min(), 0, 10, false, 0},
  {"+1",             0, 65535, 10, false, 0},
  {" 1",             0, 65535, 10, false, 0},
  {"1 ",             0, 65535, 10, false, 0},
  {"1\n",            0, 65535, 10, false, 0},
  {"12x",            0, 65535, 10, false, 0},
  {"x12",            0, 65535, 10, false, 0},
  {"1.5",            0, 65535, 10, false, 0},
  {"1e3",            0, 65535, 10, false, 0},
  {"0x10",           0, 65535, 10, false, 0},
  {"0x10",           0, 65535, 16, false, 0},
  // Base 16, either case; base 10 takes no hex digit.
  {"ff",             0, 65535, 16, true,  255},
  {"FF",             0, 65535, 16, true,  255},
  {"fF0",            0, 65535, 16, true,  4080},
  {"ff",             0, 65535, 10, false, 0},
  {"g",              0, 65535, 16, false, 0},
  // Past the type: no wrap to a small value.
  {"9223372036854775807", 0, std::numeric_limits<long long>::max(), 10, true,
   std::numeric_limits<long long>::max()},
  {"9223372036854775808", 0, std::numeric_limits<long long>::max(), 10, false, 0},
  {"18446744073709551617", 0, std::numeric_limits<long long>::max(), 10, false, 0},
  {"99999999999999999999999999999", 0, std::numeric_limits<long long>::max(), 10, false, 0},
  {"7fffffffffffffff", 0, std::numeric_limits<long long>::max(), 16, true,
   std::numeric_limits<long long>::max()},
  {"8000000000000000", 0, std::numeric_limits<long long>::max(), 16, false, 0},
};
// clang-format on

TEST(ParseNumber, Table) {
  for (const Case& c : kCases) {
    // All rows share the checks below, so a failure needs the text and base to tell which row it
    // came from.
    SCOPED_TRACE(std::string("'") + c.text + "' base " + std::to_string(c.base));
    const QXR::StatusOr<long long> got = ParseNumber<long long>(c.text, c.low, c.high, c.base);
    // ASSERT, not EXPECT: a row that was wrongly refused has no value to dereference below. The
    // first mismatch therefore ends the test and the later rows do not run.
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.status().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.value);
    } else {
      EXPECT_EQ(got.status().code(), QXR::Status::Code::kInvalidArgument);
      // For the empty text this holds trivially, since find of an empty string gives 0.
      EXPECT_NE(got.status().message().find(c.text), std::string::npos);
    }
  }
}

// The limits of the narrower and the unsigned types the callers read into.
TEST(ParseNumber, LimitsOfEachType) {
  EXPECT_EQ(*ParseNumber<int>("2147483647", 0, std::numeric_limits<int>::max()), 2147483647);
  EXPECT_FALSE(ParseNumber<int>("2147483648", 0, std::numeric_limits<int>::max()).ok());
  // 2^32 + 1 would wrap to 1 in 32 bits and pass the range check, so only the out-of-range error
  // from from_chars refuses it.
  EXPECT_FALSE(ParseNumber<int>("4294967297", 0, std::numeric_limits<int>::max()).ok());
  const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(*ParseNumber<std::uint64_t>("18446744073709551615", 0, max64), max64);
  EXPECT_FALSE(ParseNumber<std::uint64_t>("18446744073709551616", 0, max64).ok());
  // An unsigned type skips the sign branch, so the "-" fails the first digit check instead of
  // wrapping to a huge value.
  EXPECT_FALSE(ParseNumber<std::uint64_t>("-1", 0, max64).ok());
  EXPECT_EQ(*ParseNumber<std::uint64_t>("ffffffffffffffff", 0, max64, 16), max64);
  // Sixteen hex digits fill 64 bits; this is 2^64, one more than the maximum above.
  EXPECT_FALSE(ParseNumber<std::uint64_t>("10000000000000000", 0, max64, 16).ok());
  EXPECT_EQ(*ParseNumber<unsigned char>("255", 0, 255), 255);
  // No unsigned char can exceed 255, so the comparison with high cannot catch this; the overflow
  // error has to.
  EXPECT_FALSE(ParseNumber<unsigned char>("256", 0, 255).ok());
}

TEST(ParseNumber, RefusesANulInTheText) {
  // The explicit length keeps the NUL in the view. from_chars stops after "1", short of the end,
  // and the text is refused; without the length it would be plain "1" and accepted.
  EXPECT_FALSE(ParseNumber<int>(std::string_view("1\0", 2), 0, 9).ok());
  // The literal is in two pieces because "\01" would be a single octal escape. Here the leading
  // NUL already fails the first digit check.
  EXPECT_FALSE(ParseNumber<int>(std::string_view("\0"
                                                 "1",
                                                 2),
                                0, 9)
                   .ok());
}

TEST(ParseNumber, MessagesNameTheTextAndTheRange) {
  // The form is judged before the range: 12 is also above 9, but the trailing "x" decides the
  // message.
  EXPECT_EQ(ParseNumber<int>("12x", 1, 9).status().message(), "'12x' is no whole number");
  EXPECT_EQ(ParseNumber<int>("12", 1, 9).status().message(), "'12' is not from 1 to 9");
}

}  // namespace
