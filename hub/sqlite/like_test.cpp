// Copyright the qxr authors.
// The hub's LIKE dialect as a table of patterns and texts.
#include "hub/sqlite/like.h"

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
      {"*b*",
       "\xC3\xA9"
       "b",
       "", true},
      {"*a\xA9*",
       "\xC3"
       "a\xA9",
       "", true},
      {"*\xA9*", "\xC3\xA9", "", false},  // a continuation byte is no character
      {"*\xA9*", "\xA9", "", true},       // unless it stands alone
      {"*\xC3\xA9*", "x\xC3\xA9y", "", true},
      {"*\xC3\xA9*", "x\xC3\x89y", "", false},
      {"*!_*", "a_b", "!", true},
      {"*!_*", "ab", "!", false},
      {"%web01%", "host web01 x", "", true},
      // Z and z fold like the other letters; the bytes beside the letters
      // ('@' '[' '`' '{', which differ from a letter only in the case bit)
      // do not fold, in the walk and in the substring search alike.
      {"Z", "z", "", true},
      {"z", "Z", "", true},
      {"A", "a", "", true},
      {"a*Z", "abcz", "", true},
      {"*z*", "xZy", "", true},
      {"*Z*", "xzy", "", true},
      {"*az*", "xAZy", "", true},
      {"*host9z*", "<NM>HOST9Z</NM>", "", true},
      {"@", "`", "", false},
      {"`", "@", "", false},
      {"[", "{", "", false},
      {"{", "[", "", false},
      {"*@*", "x`y", "", false},
      {"*[*", "x{y", "", false},
      {"*a[*", "xA{y", "", false},
      {"*[*", "x[y", "", true},
      {"*{*", "x{y", "", true},
      {"*{*", "x[y", "", false},
      {"*`*", "x@y", "", false},
      {"*a@*", "xA`y", "", false},
      {"x*@", "xyz`", "", false},
      {"x*[", "xyz{", "", false},
      // A literal that begins with a continuation byte is no substring
      // search: the wildcard before it stops only where a character starts.
      {"*\x80*", "\xC3\x80", "", false},
      {"*\x80"
       "a*",
       "\xC3\x80"
       "a",
       "", false},
      {"*\x80*", "\x80", "", true},
      {"*\x80*", "a\x80", "", true},
      {"*\xBF*", "\xC3\xBF", "", false},
      {"*\x7F*", "a\x7F", "", true},  // DEL is ASCII
      // Behind a wildcard the walk skips to the next place its literal
      // stands, in either case for a letter, and still only to places where
      // a character starts.
      {"*<NM>a_b</NM>*", "x<NM>a<NM>aXb</NM>", "", true},
      {"*<NM>a_b</NM>*", "x<NM>ab</NM>", "", false},
      {"*B_", "xxbyBz", "", true},
      {"*b_z", "xxbyBz", "", false},
      {"*b_z", "xxbyBzz", "", true},
      {"*\xC3\xA9_", "a\xC3\xA9x", "", true},
      {"*\xA9_", "a\xC3\xA9x", "", false},
      {"*<_", "\xE2\x82<x", "", true},
  };
  for (const LikeCase& c : cases) {
    const StatusOr<bool> got = LikeMatch(c.pattern, c.text, c.escape);
    ASSERT_TRUE(got.ok()) << "pattern [" << c.pattern << "] text [" << c.text
                          << "]: " << got.status().message();
    EXPECT_EQ(*got, c.match) << "pattern [" << c.pattern << "] text [" << c.text << "] escape ["
                             << c.escape << "]";
  }
}

// How many characters '_' counts in a text: exactly that many '_' match,
// one fewer or one more do not. The lead bytes C2 to DF start two-byte
// sequences, E0 to EF three, F0 to F4 four; C0, C1 and F5 to FF start none,
// and every byte behind a lead must be a continuation byte (80 to BF).
TEST(LikeMatchTest, CountsCharactersAsUnderscore) {
  const struct {
    const char* text;
    std::size_t characters;
  } cases[] = {
      {"a", 1},
      {"\x7F", 1},
      {"\x80", 1},  // a continuation byte alone
      {"\xBF", 1},
      {"\xC0\x80", 2},  // C0 and C1 lead nothing
      {"\xC1\xBF", 2},
      {"\xC2\x80", 1},          // the first two-byte lead
      {"\xDF\xBF", 1},          // the last
      {"\xE0\xA0\x80", 1},      // the first three-byte lead
      {"\xEF\xBF\xBF", 1},      // the last
      {"\xF0\x90\x80\x80", 1},  // the first four-byte lead
      {"\xF4\x8F\xBF\xBF", 1},  // the last
      {"\xF5\x80\x80\x80", 4},  // F5 to FF lead nothing
      {"\xF8\x80\x80\x80", 4},
      {"\xFF\x80", 2},
      {"\xC3\xC0", 2},  // C0 is no continuation byte
      {"\xC3"
       "a",
       2},
      {"\xE2\x82"
       "a",
       3},  // the third byte is no continuation
      {"\xE2"
       "a\xAC",
       3},  // nor the second
      {"\xF0\x90\x80"
       "a",
       4},  // nor the fourth
      {"\xF0\x90"
       "a\x80",
       4},
      {"\xF0"
       "a\x80\x80",
       4},
      {"\xE2\x82", 2},  // a sequence cut short by the end
      {"\xF0\x90\x80", 3},
      {"\xC3", 1},
      {"a\xC3\xA9"
       "b\xE2\x82\xAC"
       "c\xF0\x9F\x98\x80",
       6},
  };
  for (const auto& c : cases) {
    for (const std::size_t n : {c.characters - 1, c.characters, c.characters + 1}) {
      const std::string pattern(n, '_');
      for (const std::string& p : {pattern, "*" + pattern, pattern + "*"}) {
        const bool expected = p.size() == n ? n == c.characters : n <= c.characters;
        EXPECT_EQ(LikeMatch(p, c.text).value(), expected)
            << "pattern [" << p << "] text of " << c.characters << " characters [" << c.text << "]";
      }
    }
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
    const std::size_t want = c >= 0xC2 && c <= 0xDF   ? 2
                             : c >= 0xE0 && c <= 0xEF ? 3
                             : c >= 0xF0 && c <= 0xF4 ? 4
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
// bytes alone and between wildcards, from an alphabet with a two-byte letter,
// a continuation byte, a byte that is no UTF-8 and a byte that is no letter:
// the substring search and the walk agree with the reference.
TEST(LikePatternTest, AgreesWithTheReferenceOnSmallInputs) {
  const std::string alphabet[] = {"a", "A", "b", "<", "*", "_", "\xC3\xA9", "\x80", "\xFF"};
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
  const StatusOr<bool> searched = LikeMatch("*" + std::string(100, 'a') + "b*", text, "", asking);
  ASSERT_TRUE(searched.ok());
  EXPECT_FALSE(*searched);
  EXPECT_GT(search.times, 0u);

  Asked short_match;
  asking.context = &short_match;
  EXPECT_TRUE(LikeMatch("*<NM>web01</NM>*", "ip:#1[1]<NM>web01</NM>", "", asking).value());
  EXPECT_EQ(short_match.times, 0u);
}

// How soon a runaway match ends once its stop is asked for: each way of
// matching asks at least once every kLikeStepsBetweenChecks bytes it looks
// at (a byte compared counting as one more), and the first ask that says
// yes ends it.
TEST(LikeMatchTest, AsksEveryFewStepsAndStopsAtTheFirstYes) {
  const std::size_t window = kLikeStepsBetweenChecks;
  const std::string a(8 * window, 'a');
  std::string ab;
  while (ab.size() < 8 * window) ab += "ab";
  const struct {
    const char* how;
    std::string pattern;
    const std::string& text;
    unsigned min_asks;  // bytes looked at over the window
    unsigned max_asks;
  } cases[] = {
      {"substring search for a letter", "*b*", a, 8, 8},
      {"substring search for a byte that is no letter", "*#*", a, 8, 8},
      // At every other place "ab" and one more byte compare equal.
      {"substring search comparing at every other place", "*abaa*", ab, 19, 20},
      {"walk skipping to a letter", "*b", a, 8, 8},
      {"walk skipping to a byte that is no letter", "a*#", a, 8, 8},
      {"walk a character at a time", "*_b", a, 16, 24},
  };
  struct Asked {
    unsigned times = 0;
    unsigned yes_from = 0;  // 0: never
  };
  const auto ask = [](void* context) {
    auto* asked = static_cast<Asked*>(context);
    ++asked->times;
    return asked->yes_from != 0 && asked->times >= asked->yes_from;
  };
  for (const auto& c : cases) {
    Asked go_on;
    const StatusOr<bool> finished = LikeMatch(c.pattern, c.text, "", LikeStop{ask, &go_on});
    ASSERT_TRUE(finished.ok()) << c.how;
    EXPECT_FALSE(*finished) << c.how;
    EXPECT_GE(go_on.times, c.min_asks) << c.how;
    EXPECT_LE(go_on.times, c.max_asks) << c.how;

    Asked stop_at_third;
    stop_at_third.yes_from = 3;
    const StatusOr<bool> stopped = LikeMatch(c.pattern, c.text, "", LikeStop{ask, &stop_at_third});
    ASSERT_FALSE(stopped.ok()) << c.how;
    EXPECT_EQ(stopped.status().code(), Status::Code::kUnavailable) << c.how;
    EXPECT_EQ(stop_at_third.times, 3u) << c.how;
  }
}

}  // namespace
}  // namespace Hub
}  // namespace QXR
