// Copyright the qxr authors.
// QXR::String and QXR::CharStar.
#include "support/qxr_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace {

using QXR::String;

// Checks the text types through their public calls alone: building and assigning, embedded NUL
// bytes, searching and cutting, case and trimming, and the ownership of a CharStar. The tests
// share no state, and the ones with many inputs run a table of cases in a loop, printing the input
// when a case fails.
TEST(String, ConstructionAndAssignment) {
  EXPECT_TRUE(String() == "");
  EXPECT_TRUE(String(static_cast<const char*>(nullptr)) == "");
  EXPECT_TRUE(String("abc") == "abc");
  String a("abc");
  String b(a);
  b.append("d");
  // Appending to the copy must leave the string it was copied from unchanged.
  EXPECT_TRUE(a == "abc");
  EXPECT_TRUE(b == "abcd");
  a = "x";
  EXPECT_TRUE(a == "x");
  a.assign(b);
  EXPECT_TRUE(a == "abcd");
  a.assign(static_cast<const char*>(nullptr));
  EXPECT_TRUE(a == "");
  EXPECT_TRUE((String("ab") + String("cd")) == "abcd");
  EXPECT_FALSE(String("ab") == "abc");
  // A null pointer compares as the empty text, so it equals an empty String and no other.
  EXPECT_FALSE(String("ab") == nullptr);
  EXPECT_TRUE(String() == nullptr);
}

TEST(String, HoldsBytesIncludingNul) {
  String s("a\0b", 3);
  EXPECT_EQ(s.length(), 3u);
  // The literal ends at its first NUL and counts as one byte, while the String holds three.
  EXPECT_FALSE(s == "a");
  QXR::CharStar copy = s.c_str();
  // Four bytes are compared so that the terminator behind the embedded NUL is checked too.
  EXPECT_EQ(std::memcmp(copy.get(), "a\0b\0", 4), 0);
  String high("\xff\x80");
  EXPECT_EQ(high.length(), 2u);
}

TEST(String, FindAndSubstr) {
  // Searching "abcabc" for "bc" from 2 skips the match at 1 and gives 4; a start beyond the end
  // gives npos.
  struct Case {
    const char* text;
    const char* needle;
    unsigned from;
    unsigned expected;
  } cases[] = {
      {"abcabc", "bc", 0, 1},
      {"abcabc", "bc", 2, 4},
      {"abcabc", "x", 0, String::npos},
      {"abc", "", 0, 0},
      {"abc", "abc", 0, 0},
      {"abc", "abc", 1, String::npos},
      {"abc", "c", 10, String::npos},
      {"", "a", 0, String::npos},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(String(c.text).find(c.needle, c.from), c.expected) << c.text << " / " << c.needle;
  }
  EXPECT_EQ(String("abc").find(nullptr), String::npos);

  // Position 4 with length 100 gives the two bytes that remain; position 6 equals the length of
  // "abcdef" and gives an empty text.
  struct Sub {
    const char* text;
    unsigned pos;
    unsigned len;
    const char* expected;
  } subs[] = {
      {"abcdef", 0, 3, "abc"},  {"abcdef", 2, 2, "cd"},
      {"abcdef", 4, 100, "ef"}, {"abcdef", 3, String::npos, "def"},
      {"abcdef", 6, 1, ""},     {"abc", 99, 1, ""},
  };
  for (const Sub& s : subs) {
    EXPECT_TRUE(String(s.text).substr(s.pos, s.len) == s.expected) << s.text << " " << s.pos;
  }
}

TEST(String, ToUpperAndTrim) {
  struct Case {
    const char* in;
    const char* upper;
    const char* trimmed;
  } cases[] = {
      {"ux.name=5", "UX.NAME=5", "ux.name=5"},
      {"  UX.PORT=  ", "  UX.PORT=  ", "UX.PORT="},
      {"\t\r\n x \v\f", "\t\r\n X \v\f", "x"},
      {"   ", "   ", ""},
      {"", "", ""},
      {"\xe4\xf6 a", "\xe4\xf6 A", "\xe4\xf6 a"},  // bytes beyond ASCII stay as they are
  };
  for (const Case& c : cases) {
    String u(c.in);
    u.toUpper();
    EXPECT_TRUE(u == c.upper) << c.in;
    // A fresh copy, because u has already been changed to upper case.
    String t(c.in);
    t.trim();
    EXPECT_TRUE(t == c.trimmed) << c.in;
  }
}

TEST(CharStar, OwnsACopyAndMoves) {
  String s("hello");
  QXR::CharStar c = s.c_str();
  s.assign("changed");
  EXPECT_STREQ(static_cast<char*>(c), "hello");
  QXR::CharStar moved(std::move(c));
  EXPECT_STREQ(moved.get(), "hello");
  // The moved-from state is what is checked here.
  EXPECT_EQ(c.get(), nullptr);  // NOLINT(bugprone-use-after-move)
  QXR::CharStar other = String("x").c_str();
  // The target already owns a block here, so the assignment must release "x" before it takes
  // "hello".
  other = std::move(moved);
  EXPECT_STREQ(other.get(), "hello");
}

}  // namespace
