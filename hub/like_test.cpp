// Copyright the qxr authors.
// The hub's LIKE dialect as a table of patterns and texts.
#include "hub/like.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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
      // "*text*", searched for as a substring: anywhere, any case, and a
      // wildcard still stops only where a character starts.
      {"*<NM>web01</NM>*", "IP.PIPE:#1[1]<nm>WEB01</nm>", "", true},
      {"*abc*", "xxabxabcx", "", true},
      {"*abc*", "abc", "", true},
      {"*abc*", "ab", "", false},
      {"*abc*", "xabxbc", "", false},
      {"*ABC*", "--abc--", "", true},
      {"*b*", "\xC3\xA9" "b", "", true},
      {"*a\xA9*", "\xC3" "a\xA9", "", true},
      {"*\xA9*", "\xC3\xA9", "", false},  // a continuation byte is no character
      {"*\xA9*", "\xA9", "", true},        // unless it stands alone
      {"*\xC3\xA9*", "x\xC3\xA9y", "", true},
      {"*\xC3\xA9*", "x\xC3\x89y", "", false},
      {"*!_*", "a_b", "!", true},
      {"*!_*", "ab", "!", false},
      {"%web01%", "host web01 x", "", true},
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

// A compiled pattern answers every text as a fresh match does, and keeps its
// escape character.
TEST(LikePatternTest, OneCompileForManyTexts) {
  const char* texts[] = {"", "a", "abc", "xABCx", "ab", "\xC3\xA9", "a_c", "ip<NM>abc</NM>"};
  for (const char* pattern : {"*abc*", "a_c", "*", "", "a*", "*<NM>abc</NM>*", "_*_", "*!_*"}) {
    const StatusOr<LikePattern> compiled = LikePattern::Compile(pattern, "!");
    ASSERT_TRUE(compiled.ok()) << pattern;
    EXPECT_EQ(compiled->escape(), "!");
    for (const char* text : texts) {
      EXPECT_EQ(compiled->Match(text).value(), LikeMatch(pattern, text, "!").value())
          << "pattern [" << pattern << "] text [" << text << "]";
    }
  }
  EXPECT_FALSE(LikePattern::Compile("a!", "!").ok());
  EXPECT_FALSE(LikePattern::Compile("a", "ab").ok());
}

// The dialect written down the slow and obvious way: a wildcard tries every
// place where a character starts.
bool Reference(std::string_view p, std::string_view t) {
  const auto seq = [](std::string_view s, std::size_t i) -> std::size_t {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t want = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                                     : c >= 0xF0 && c <= 0xF4   ? 4
                                                                                : 1;
    if (want == 1 || i + want > s.size()) return 1;
    for (std::size_t k = 1; k < want; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    }
    return want;
  };
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (p.empty()) return t.empty();
  if (p[0] == '*' || p[0] == '%') {
    for (std::size_t i = 0;; i += seq(t, i)) {
      if (Reference(p.substr(1), t.substr(i))) return true;
      if (i >= t.size()) return false;
    }
  }
  if (t.empty()) return false;
  if (p[0] == '_') return Reference(p.substr(1), t.substr(seq(t, 0)));
  return fold(p[0]) == fold(t[0]) && Reference(p.substr(1), t.substr(1));
}

// Every text of up to four characters, and every pattern of up to three
// bytes alone and between wildcards, from an alphabet with a two-byte letter
// and a byte that is no UTF-8: the substring search and the walk agree with
// the reference.
TEST(LikePatternTest, AgreesWithTheReferenceOnSmallInputs) {
  const std::string alphabet[] = {"a", "A", "b", "*", "_", "\xC3\xA9", "\xFF"};
  std::vector<std::string> words = {""};
  for (std::size_t length = 0, begin = 0; length < 4; ++length) {
    const std::size_t end = words.size();
    for (std::size_t w = begin; w < end; ++w) {
      for (const std::string& a : alphabet) words.push_back(words[w] + a);
    }
    begin = end;
  }
  std::vector<std::string> patterns;
  for (const std::string& w : words) {
    if (w.size() > 3) continue;
    patterns.push_back(w);
    patterns.push_back("*" + w + "*");
  }
  for (const std::string& pattern : patterns) {
    const StatusOr<LikePattern> compiled = LikePattern::Compile(pattern);
    ASSERT_TRUE(compiled.ok());
    for (const std::string& text : words) {
      if (text.find_first_of("*_") != std::string::npos) continue;
      ASSERT_EQ(compiled->Match(text).value(), Reference(pattern, text))
          << "pattern [" << pattern << "] text [" << text << "]";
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

  // The substring search asks too.
  Asked search;
  asking.context = &search;
  const StatusOr<bool> searched =
      LikeMatch("*" + std::string(100, 'a') + "b*", text, "", asking);
  ASSERT_TRUE(searched.ok());
  EXPECT_FALSE(*searched);
  EXPECT_GT(search.times, 0u);

  Asked short_match;
  asking.context = &short_match;
  EXPECT_TRUE(LikeMatch("*<NM>web01</NM>*", "ip:#1[1]<NM>web01</NM>", "", asking).value());
  EXPECT_EQ(short_match.times, 0u);
}

}  // namespace
}  // namespace Hub
}  // namespace QXR
