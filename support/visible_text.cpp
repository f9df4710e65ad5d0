// Copyright the qxr authors.
// Visible escapes of control bytes and of bytes that are not UTF-8; see
// visible_text.h.
#include "support/visible_text.h"

#include <cstdint>
#include <cstring>

namespace QXR {

namespace {

constexpr bool IsPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7FULL;

// Whether all eight bytes of `word` are printable ASCII (0x20 to 0x7E).
// Byte by byte, with no carry from one byte into the next: a byte below
// 0x20 does not reach the high bit when 0x60 is added to its low bits, one
// of 0x7F does when 0x01 is.
constexpr bool AllPrintable(std::uint64_t word) {
  const std::uint64_t low = word & kLowBits;
  const std::uint64_t at_least_space = (low + kEachByte * 0x60) & kHighBits;
  const std::uint64_t is_del = ~((low ^ kLowBits) + kLowBits) & kHighBits;
  return (at_least_space & ~word & ~is_del) == kHighBits;
}

constexpr bool WordTestIsPrintable() {
  for (unsigned c = 0; c < 256; ++c) {
    if (AllPrintable(kEachByte * c) != IsPrintableAscii(static_cast<unsigned char>(c)))
      return false;
    if (AllPrintable((kEachByte * 'a' & ~0xFFULL) | c) !=
        IsPrintableAscii(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}
static_assert(WordTestIsPrintable(), "AllPrintable and IsPrintableAscii disagree");

void AppendHexByte(std::string& out, const char* prefix, unsigned char c) {
  static const char kDigits[] = "0123456789abcdef";
  out += prefix;
  out.push_back(kDigits[c >> 4]);
  out.push_back(kDigits[c & 0x0F]);
}

}  // namespace

void AppendVisible(std::string& out, std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (IsPrintableAscii(c)) {
      // A run of printable ASCII, appended whole; found eight bytes at a
      // step while it lasts.
      std::size_t end = at + 1;
      for (std::uint64_t word; end + 8 <= text.size(); end += 8) {
        std::memcpy(&word, text.data() + end, 8);
        if (!AllPrintable(word)) break;
      }
      while (end < text.size() && IsPrintableAscii(static_cast<unsigned char>(text[end]))) ++end;
      out.append(text.data() + at, end - at);
      at = end;
      continue;
    }
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        AppendHexByte(out, "\\x", c);
      }
      ++at;
      continue;
    }
    const Utf8Sequence seq = Utf8SequenceAt(text, at);
    if (!seq.valid) {
      for (std::size_t k = 0; k < seq.length; ++k) {
        AppendHexByte(out, "\\x", static_cast<unsigned char>(text[at + k]));
      }
    } else if (c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
      AppendHexByte(out, "\\u00", static_cast<unsigned char>(text[at + 1]));
    } else {
      out.append(text.substr(at, seq.length));
    }
    at += seq.length;
  }
}

std::string VisibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendVisible(out, text);
  return out;
}

}  // namespace QXR
