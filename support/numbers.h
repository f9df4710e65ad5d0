// Copyright the qxr authors.
// Whole numbers read from text: option values, configuration values and the
// numbers of a protocol's fields, all by one rule.
#ifndef QXR_SUPPORT_NUMBERS_H_
#define QXR_SUPPORT_NUMBERS_H_

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "support/status.h"

namespace QXR {

// The whole of `text` as a number of base `base` (10 or 16) from `low` to
// `high`, both included. The text is digits of that base and nothing else:
// no space, no "+", no "0x", nothing before or after; leading zeros are kept
// as digits. A "-" is taken only where the range holds negative numbers.
// Anything else, an empty text, a value past the range or past what T holds,
// is refused with InvalidArgument; callers that owe their user a message of
// their own write it from the text and the range.
template <class T>
StatusOr<T> ParseNumber(std::string_view text, T low, T high, int base = 10) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "a whole number type");
  const auto digit = [base](char c) {
    if (c >= '0' && c <= '9') return true;
    const char lower = static_cast<char>(c | 0x20);
    return base == 16 && lower >= 'a' && lower <= 'f';
  };
  // from_chars takes a leading '-' for any signed T; here only a range with
  // negative numbers does.
  std::size_t first = 0;
  if constexpr (std::is_signed_v<T>) {
    if (low < 0 && !text.empty() && text.front() == '-') first = 1;
  }
  if (text.size() <= first || !digit(text[first])) {
    return Status::InvalidArgument("'" + std::string(text) + "' is no whole number");
  }
  T value{};
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value, base);
  if (end != last) return Status::InvalidArgument("'" + std::string(text) + "' is no whole number");
  if (error == std::errc::result_out_of_range || value < low || value > high) {
    return Status::InvalidArgument("'" + std::string(text) + "' is not from " +
                                   std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

}  // namespace QXR

#endif  // QXR_SUPPORT_NUMBERS_H_
