// Copyright the qxr authors.
// The hub's LIKE dialect as a table of patterns and texts.
#include "hub/like.h"

#include <gtest/gtest.h>

#include <string>

namespace QXR {
namespace Hub {
namespace {

struct LikeCase {
  const char* pattern;
  const char* text;
  const char* escape;
  bool match;
};

TEST(LikeMatchTest, MatchesTheDialect) {
  const LikeCase cases[] = {
      // Both wildcards match any run, the empty one included.
      {"*", "", "", true},
      {"%", "", "", true},
      {"*", "anything", "", true},
      {"a*c", "abbbc", "", true},
      {"a%c", "ac", "", true},
      {"a*c", "abcd", "", false},
      {"*<NM>web01</NM>*", "ip.pipe:#10.0.4.11[1918]<NM>web01</NM>", "", true},
      {"*<NM>web01</NM>*", "ip.pipe:#10.0.4.11[1918]<NM>web010</NM>", "", false},
      {"*<NM>web01</NM>*", "<NM>web01</NM>", "", true},
      {"**a**", "bab", "", true},
      {"*%*", "x", "", true},
      // '_' is exactly one character.
      {"_", "a", "", true},
      {"_", "", "", false},
      {"_", "ab", "", false},
      {"a_c", "abc", "", true},
      {"a_c", "ac", "", false},
      {"*_", "", "", false},
      {"__*", "ab", "", true},
      // One character is one UTF-8 sequence.
      {"_", "\xC3\xA9", "", true},
      {"__", "\xC3\xA9", "", false},
      {"*_x", "\xC3\xA9x", "", true},
      {"a_b",
       "a\xE2\x82\xAC"
       "b",
       "", true},
      // ASCII letters without regard to case; other bytes as they are.
      {"WEB01", "web01", "", true},
      {"web*", "WEB01:DB", "", true},
      {"\xC3\xA9", "\xC3\x89", "", false},
      {"[", "[", "", true},
      // The empty pattern matches only the empty text.
      {"", "", "", true},
      {"", "a", "", false},
      // Escape: the character behind it is literal, the wildcards included.
      {"100!%", "100%", "!", true},
      {"100!%", "1000", "!", false},
      {"a!_c", "a_c", "!", true},
      {"a!_c", "abc", "!", false},
      {"!*", "*", "!", true},
      {"!*", "x", "!", false},
      {"a!!b", "a!b", "!", true},
      {"*!%*", "50% off", "!", true},
      {"*!%*", "50 off", "!", false},
      {"x%%", "x%", "%", true},  // the escape is no wildcard any more
      {"x%%", "xyz", "%", false},
      {"x%*", "x*", "%", true},
      {"a\xC2\xA7_", "a_", "\xC2\xA7", true},  // a two-byte escape
      {"a!\xC3\xA9", "a\xC3\xA9", "!", true},  // escaping a two-byte letter
      // Without an escape character '!' is plain.
      {"a!b", "a!b", "", true},
  };
  for (const LikeCase& c : cases) {
    const StatusOr<bool> got = LikeMatch(c.pattern, c.text, c.escape);
    ASSERT_TRUE(got.ok()) << "pattern [" << c.pattern << "] text [" << c.text
                          << "]: " << got.status().message();
    EXPECT_EQ(*got, c.match) << "pattern [" << c.pattern << "] text [" << c.text << "] escape ["
                             << c.escape << "]";
  }
}

TEST(LikeMatchTest, RefusesBadEscapes) {
  const struct {
    const char* pattern;
    const char* escape;
  } cases[] = {
      {"abc!", "!"},  // nothing behind the escape
      {"a", "!!"},    // two characters
  };
  for (const auto& c : cases) {
    const StatusOr<bool> got = LikeMatch(c.pattern, "abc", c.escape);
    EXPECT_FALSE(got.ok()) << "pattern [" << c.pattern << "] escape [" << c.escape << "]";
    if (!got.ok()) {
      EXPECT_EQ(got.status().code(), Status::Code::kInvalidArgument);
    }
  }
}

// Patterns that make a backtracking matcher take exponential time finish
// here, and still give the right answer.
TEST(LikeMatchTest, LongInputsWithManyWildcards) {
  const std::string text(20000, 'a');
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "*a";
  const StatusOr<bool> no = LikeMatch(pattern + "*b", text);
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);
  const StatusOr<bool> yes = LikeMatch(pattern + "*", text);
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(*yes);
  const StatusOr<bool> tail = LikeMatch("*" + std::string(100, '_'), text);
  ASSERT_TRUE(tail.ok());
  EXPECT_TRUE(*tail);
  const StatusOr<bool> exact = LikeMatch(text, text);
  ASSERT_TRUE(exact.ok());
  EXPECT_TRUE(*exact);
  const StatusOr<bool> longer = LikeMatch(text + "_", text);
  ASSERT_TRUE(longer.ok());
  EXPECT_FALSE(*longer);
}

// A long match asks whether to go on, and ends when told to; a short one
// never asks.
TEST(LikeMatchTest, LongMatchesCanBeStopped) {
  struct Asked {
    unsigned times = 0;
    bool stop = false;
  };
  const LikeStop stop{[](void* context) {
                        auto* asked = static_cast<Asked*>(context);
                        ++asked->times;
                        return asked->stop;
                      },
                      nullptr};
  const std::string text(200000, 'a');
  const std::string pattern = "*" + std::string(100, 'a') + "b";

  Asked go_on;
  LikeStop asking = stop;
  asking.context = &go_on;
  const StatusOr<bool> finished = LikeMatch(pattern, text, "", asking);
  ASSERT_TRUE(finished.ok()) << finished.status().message();
  EXPECT_FALSE(*finished);
  EXPECT_GT(go_on.times, 0u) << "a match of about 2e7 steps never asked";

  Asked halt;
  halt.stop = true;
  asking.context = &halt;
  const StatusOr<bool> stopped = LikeMatch(pattern, text, "", asking);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.status().code(), Status::Code::kUnavailable);
  EXPECT_EQ(halt.times, 1u);

  Asked short_match;
  asking.context = &short_match;
  EXPECT_TRUE(LikeMatch("*<NM>web01</NM>*", "ip:#1[1]<NM>web01</NM>", "", asking).value());
  EXPECT_EQ(short_match.times, 0u);
}

}  // namespace
}  // namespace Hub
}  // namespace QXR
