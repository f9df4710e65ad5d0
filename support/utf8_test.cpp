// Copyright the qxr authors.
// Strict UTF-8: each sequence's length, validity and character, and whole
// texts, as tables.
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "support/visible_text.h"

namespace QXR {
namespace {

// One table drives Utf8SequenceAt at offset 0 with the edges of each sequence length and with
// ill-formed starts. Later cases read at other offsets and run IsUtf8, which steps through a text
// by the lengths checked here.
TEST(Utf8SequenceTest, LengthsAndMaximalSubparts) {
  // For an ill-formed entry `length` counts the bytes accepted before the first misfit: e2 82
  // followed by "!" gives 2, while e0 9f gives 1, since after e0 the second byte must be at least
  // a0. A valid one joins its payload bits: c3 a9 is 3 * 64 + 0x29 = 0xE9.
  struct Case {
    std::string text;
    std::size_t length;
    bool valid;
    char32_t code_point;
  } cases[] = {
      {"a", 1, true, U'a'},
      {std::string(1, '\0'), 1, true, 0},
      {"\x7f", 1, true, 0x7F},
      {"\xc2\x80", 2, true, 0x80},
      {"\xc3\xa9", 2, true, 0xE9},
      {"\xdf\xbf", 2, true, 0x7FF},
      {"\xe0\xa0\x80", 3, true, 0x800},
      {"\xe2\x82\xac", 3, true, 0x20AC},
      {"\xed\x9f\xbf", 3, true, 0xD7FF},
      {"\xef\xbf\xbf", 3, true, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, true, 0x10000},
      {"\xf0\x9f\x98\x80", 4, true, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, true, 0x10FFFF},
      {"\xe2\x82", 2, false, 0},
      {"\xe2\x82!", 2, false, 0},
      {"\xe0\x9f\x80", 1, false, 0},  // overlong
      {"\xed\xa0\x80", 1, false, 0},  // a surrogate
      {"\xf4\x90", 1, false, 0},      // past U+10FFFF
      {"\x80", 1, false, 0},
      {"\xc1\xbf", 1, false, 0},
      {"\xf5\x80", 1, false, 0},
      {"\xff", 1, false, 0},
  };
  for (const Case& c : cases) {
    const Utf8Sequence seq = Utf8SequenceAt(c.text, 0);
    EXPECT_EQ(seq.length, c.length) << VisibleText(c.text);
    EXPECT_EQ(seq.valid, c.valid) << VisibleText(c.text);
    // As plain integers, so that a failure prints the numbers.
    EXPECT_EQ(static_cast<unsigned long>(seq.code_point), static_cast<unsigned long>(c.code_point))
        << VisibleText(c.text);
  }
}

// A sequence is read where it starts, whatever stands before it.
TEST(Utf8SequenceTest, ReadsAtAnyOffset) {
  const std::string text = "x\xc3\xa9y\xe2\x82";
  EXPECT_EQ(Utf8SequenceAt(text, 1).length, 2u);
  EXPECT_TRUE(Utf8SequenceAt(text, 1).valid);
  // Offset 2 is the second byte of the character at 1; a continuation byte cannot start a
  // sequence.
  EXPECT_FALSE(Utf8SequenceAt(text, 2).valid);
  // The text ends after two of the three bytes that e2 announces; the read stops at the end and
  // reports both.
  EXPECT_EQ(Utf8SequenceAt(text, 4).length, 2u);
  EXPECT_FALSE(Utf8SequenceAt(text, 4).valid);
}

TEST(IsUtf8Test, WholeTexts) {
  // The empty text is valid because the loop never runs. The explicit length 3 keeps the NUL and
  // the "b" after it in the string.
  for (const std::string& good :
       {std::string(), std::string("SELECT 1"), std::string("caf\xc3\xa9"),
        std::string("\xe2\x82\xac 5"), std::string("\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"),
        std::string("a\0b", 3)}) {
    EXPECT_TRUE(IsUtf8(good)) << VisibleText(good);
  }
  // Some entries begin with good characters, so a fault must be found past the start as well.
  for (const std::string& bad :
       {std::string("\x80"), std::string("caf\xc3"),
        std::string("caf\xc3"
                    "x"),
        std::string("\xe0\x80\x80"), std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80"),
        std::string("\xc0\xaf"), std::string("ok\xff"), std::string("\xf0\x9f\x98")}) {
    EXPECT_FALSE(IsUtf8(bad)) << VisibleText(bad);
  }
}

}  // namespace
}  // namespace QXR
