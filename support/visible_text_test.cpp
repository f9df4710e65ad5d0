// Copyright the qxr authors.
// Visible escapes: control bytes, C1 characters and bytes that are not UTF-8
// are shown escaped; printable text, UTF-8 and backslashes stand as written.
#include "support/visible_text.h"

#include <gtest/gtest.h>

#include <string>

namespace QXR {
namespace {

TEST(VisibleTextTest, EscapesWhatATerminalWouldObey) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"web01:DB", "web01:DB"},
      {"r&d<1>:DB 'q' \"x\" C:\\dir", "r&d<1>:DB 'q' \"x\" C:\\dir"},
      {"a\nb", "a\\nb"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      // UTF-8 stays, apart from the C1 controls it can spell.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\x9b"
       "31m \xc2\x85 \xc2\x80 \xc2\xa0",
       "\\u009b31m \\u0085 \\u0080 \xc2\xa0"},
      // Bytes that are not UTF-8: a Latin-1 CSI, a stray continuation, a
      // character cut short at the end and in the middle, overlong and
      // surrogate forms, bytes that never occur.
      {"\x9b"
       "2J",
       "\\x9b2J"},
      {"a\x80z", "a\\x80z"},
      {"euro \xe2\x82", "euro \\xe2\\x82"},
      {"\xe2\x82x", "\\xe2\\x82x"},
      {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80 \xff\xfe", "\\xf4\\x90\\x80\\x80 \\xff\\xfe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VisibleText(c.in), c.out) << c.out;
  }
}

TEST(VisibleTextTest, AValueNeverSpansLinesOrHidesBytes) {
  // Every byte value alone, and every pair: no line end and no control byte
  // comes out, and nothing is dropped.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string in = {static_cast<char>(a), static_cast<char>(b)};
      const std::string out = VisibleText(in);
      for (unsigned char c : out) {
        ASSERT_TRUE(c >= 0x20 && c != 0x7F) << "bytes " << a << " " << b << " gave " << out;
      }
      ASSERT_GE(out.size(), in.size());
    }
  }
}

// Long runs of plain text are read a word at a time: an ASCII byte shows
// the same wherever it stands in them, at a word's edge or inside one.
TEST(VisibleTextTest, AsciiBytesShowTheSameAnywhereInALongText) {
  for (int b = 0; b < 0x80; ++b) {
    const std::string alone = QXR::VisibleText(std::string(1, static_cast<char>(b)));
    for (std::size_t at : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 23u, 30u}) {
      std::string text(31, 'x');
      text[at] = static_cast<char>(b);
      const std::string want = std::string(at, 'x') + alone + std::string(30 - at, 'x');
      EXPECT_EQ(QXR::VisibleText(text), want) << "byte " << b << " at " << at;
    }
  }
}

}  // namespace
}  // namespace QXR
