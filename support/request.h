// Copyright the qxr authors.
// Bounded writing of the host's request buffer (QXR_REQUEST_MAX bytes with
// the terminator) and of fixed-capacity fields, and the quoting of values
// placed in statements. Every statement and message reference is written
// through these functions; none writes past its buffer or cuts silently.
#ifndef QXR_SUPPORT_REQUEST_H_
#define QXR_SUPPORT_REQUEST_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "qxr/host_framework.h"

namespace QXR {

// The longest text the request buffer holds.
constexpr std::size_t kRequestTextMax = QXR_REQUEST_MAX - 1;
// How much of an over-long value a "017E" reference quotes.
constexpr std::size_t kTooLongQuoteMax = 64;

// Appends `value` for use between single quotes in a statement that travels
// as XML text: ' doubled, & < > written as entities.
void AppendQuoted(std::string& out, std::string_view value);
std::string Quoted(std::string_view value);

// Length of the text in the buffer, never reading past QXR_REQUEST_MAX bytes.
// A buffer without a terminator in that range counts as full.
std::size_t RequestLength(char* const* request);

// Empties the buffer (no-op for a null buffer).
void ClearRequest(char** request);

// Replaces the buffer's content with `text`. When it would not fit, the
// buffer receives the reference TooLongReference(text, kRequestTextMax) and
// the answer is false.
[[nodiscard]] bool WriteStatement(char** request, std::string_view text);

// Appends `text` to the statement in the buffer; on overflow as above, with
// the whole statement quoted.
[[nodiscard]] bool AppendStatement(char** request, std::string_view text);

// Replaces the buffer's content with a message reference. A reference that
// would not fit is shortened at its end (where hub texts stand) to fit, and
// the shortening is traced at the error class.
void WriteReference(char** request, std::string_view reference);

// "017E@S@2@" + value (its first 64 characters) + "@" + limit.
std::string TooLongReference(std::string_view value, std::size_t limit);

// Copies `text` into a field of `capacity` bytes (terminator included) when
// it fits; otherwise leaves the field untouched and answers false.
[[nodiscard]] bool CopyToField(char* field, std::size_t capacity, std::string_view text);

template <std::size_t N>
[[nodiscard]] bool CopyToField(char (&field)[N], std::string_view text) {
  return CopyToField(field, N, text);
}

// strnlen over a fixed field: never reads past it.
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string_view(field, n);
}

}  // namespace QXR

#endif  // QXR_SUPPORT_REQUEST_H_
