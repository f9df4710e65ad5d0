// Copyright the qxr authors.
// Strict UTF-8, read one sequence at a time: no overlong form, no surrogate,
// nothing past U+10FFFF. What shows text, checks it or escapes it reads it
// here, so that all of them agree on what a character is.
#ifndef QXR_SUPPORT_UTF8_H_
#define QXR_SUPPORT_UTF8_H_

#include <cstddef>
#include <string_view>

namespace QXR {

// The UTF-8 sequence that starts at `at` in `text` (at < text.size()): its
// length in bytes, whether it is well formed and, when it is, the character
// it encodes. For an ill-formed sequence the length is that of its maximal
// subpart (at least 1), so a reader that skips it resumes at the next
// possible start and never splits a character.
struct Utf8Sequence {
  std::size_t length = 1;
  bool valid = false;
  char32_t code_point = 0;  // when valid
};

// Inline: the codecs call it for every byte past ASCII.
inline Utf8Sequence Utf8SequenceAt(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {1, true, lead};
  std::size_t length = 0;
  char32_t code_point = 0;
  // The range of the second byte depends on the lead byte: it is what keeps
  // out overlong forms, surrogates and code points beyond U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, 0};
  }
  std::size_t have = 1;
  while (have < length && at + have < text.size()) {
    const auto c = static_cast<unsigned char>(text[at + have]);
    const bool fits = have == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!fits) break;
    code_point = (code_point << 6) | (c & 0x3F);
    ++have;
  }
  if (have != length) return {have, false, 0};
  return {have, true, code_point};
}

// Whether the whole of `text` is well-formed UTF-8.
bool IsUtf8(std::string_view text);

}  // namespace QXR

#endif  // QXR_SUPPORT_UTF8_H_
