// Copyright the qxr authors.
// Quoting of statement values and the bounded writers of the request buffer.
#include "support/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A request buffer of the host's size with a guard zone behind it that must
// stay untouched.
class RequestBuffer {
 public:
  // Filling everything with '#' exposes a missing terminator: text() would then run on into
  // leftover '#' characters. The vector is never resized, so pointer_ keeps pointing at its first
  // byte.
  RequestBuffer() : bytes_(QXR_REQUEST_MAX + kGuard, '#'), pointer_(bytes_.data()) {
    bytes_[0] = '\0';
  }
  char** get() { return &pointer_; }
  std::string text() const { return std::string(bytes_.data()); }
  bool guard_intact() const {
    // The check starts at the first byte past the host's size. No text in these tests contains
    // '#', so even a terminator written one byte too far shows up.
    for (std::size_t i = QXR_REQUEST_MAX; i < bytes_.size(); ++i) {
      if (bytes_[i] != '#') return false;
    }
    return true;
  }
  // Stops short of the guard zone and leaves no NUL in the buffer proper.
  void fill(char c) { std::fill(bytes_.begin(), bytes_.begin() + QXR_REQUEST_MAX, c); }

 private:
  static constexpr std::size_t kGuard = 64;
  // Must stay declared before pointer_: members are initialized in declaration order, and pointer_
  // takes its value from bytes_.data().
  std::vector<char> bytes_;
  char* pointer_;
};

// The mixed rows pin down that an ampersand produced by an entity is not escaped again: "<x>"
// gives "&lt;x&gt;", not "&amp;lt;x&amp;gt;".
TEST(Quoting, DoublesQuotesAndWritesXmlSpecialsAsEntities) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"O'Neil", "O''Neil"},
      {"''", "''''"},
      {"a&b", "a&amp;b"},
      {"<x>", "&lt;x&gt;"},
      {"", ""},
      {"'&<>'", "''&amp;&lt;&gt;''"},
  };
  for (const Case& c : cases) EXPECT_EQ(QXR::Quoted(c.in), c.out) << c.in;
}

TEST(RequestWriter, StatementsThatFitAreWrittenWhole) {
  RequestBuffer buffer;
  ASSERT_TRUE(QXR::WriteStatement(buffer.get(), "SELECT 1"));
  EXPECT_EQ(buffer.text(), "SELECT 1");
  ASSERT_TRUE(QXR::AppendStatement(buffer.get(), " AND 2"));
  EXPECT_EQ(buffer.text(), "SELECT 1 AND 2");
  // With its terminator this takes up the whole buffer. It also shows that WriteStatement
  // replaces: added to the 14 characters already there, it would not fit.
  const std::string longest(QXR_REQUEST_MAX - 1, 'a');
  ASSERT_TRUE(QXR::WriteStatement(buffer.get(), longest));
  EXPECT_EQ(buffer.text(), longest);
  EXPECT_TRUE(buffer.guard_intact());
  QXR::ClearRequest(buffer.get());
  EXPECT_EQ(buffer.text(), "");
}

TEST(RequestWriter, OverlongStatementsBecomeTheTooLongReference) {
  RequestBuffer buffer;
  // 7 + 8192 = 8199 characters against a limit of 8191. The reference quotes the first 64: "SELECT
  // " and 57 of the x's.
  const std::string too_long = "SELECT " + std::string(QXR_REQUEST_MAX, 'x');
  EXPECT_FALSE(QXR::WriteStatement(buffer.get(), too_long));
  EXPECT_EQ(buffer.text(), "017E@S@2@" + too_long.substr(0, 64) + "@8191");
  EXPECT_TRUE(buffer.guard_intact());

  ASSERT_TRUE(QXR::WriteStatement(buffer.get(), "SELECT A"));
  // 8 characters are in the buffer and 8184 are added, which makes 8192, one too many.
  EXPECT_FALSE(QXR::AppendStatement(buffer.get(), std::string(QXR_REQUEST_MAX - 8, 'y')));
  // The 9-character prefix is followed by the 8 characters that were already in the buffer, so the
  // quote starts with the joined statement, not with the appended part.
  EXPECT_EQ(buffer.text().substr(0, 17), "017E@S@2@SELECT A");
  EXPECT_TRUE(buffer.guard_intact());

  // Exactly filling the buffer fits; one more character does not.
  ASSERT_TRUE(QXR::WriteStatement(buffer.get(), "12345"));
  // 5 + 8186 = 8191, the last length that fits.
  EXPECT_TRUE(QXR::AppendStatement(buffer.get(), std::string(QXR_REQUEST_MAX - 6, 'z')));
  EXPECT_FALSE(QXR::AppendStatement(buffer.get(), "!"));
  EXPECT_TRUE(buffer.guard_intact());
}

// Every writer at the largest text that fits the buffer, and one
// character past it: what fits is written whole and terminated inside the
// buffer, what does not is never cut into it.
TEST(RequestWriter, TheLargestTextThatFitsAndOneMore) {
  const std::string largest(QXR::kRequestTextMax, 's');
  const std::string one_more(QXR::kRequestTextMax + 1, 's');
  EXPECT_EQ(QXR::kRequestTextMax, static_cast<std::size_t>(QXR_REQUEST_MAX - 1));
  {
    RequestBuffer buffer;
    EXPECT_TRUE(QXR::WriteStatement(buffer.get(), largest));
    EXPECT_EQ(buffer.text(), largest);
    // The terminator sits in the last byte, so a full buffer reports 8191; only an unterminated
    // one reports 8192.
    EXPECT_EQ(QXR::RequestLength(buffer.get()), QXR::kRequestTextMax);
    // A full buffer takes nothing more but the empty text.
    EXPECT_TRUE(QXR::AppendStatement(buffer.get(), ""));
    EXPECT_EQ(buffer.text(), largest);
    EXPECT_FALSE(QXR::AppendStatement(buffer.get(), "s"));
    EXPECT_EQ(buffer.text(), "017E@S@2@" + std::string(64, 's') + "@8191");
    EXPECT_TRUE(buffer.guard_intact());
  }
  {
    RequestBuffer buffer;
    EXPECT_FALSE(QXR::WriteStatement(buffer.get(), one_more));
    EXPECT_EQ(buffer.text(), "017E@S@2@" + std::string(64, 's') + "@8191");
    EXPECT_TRUE(buffer.guard_intact());
  }
  {
    RequestBuffer buffer;
    // Starts from an empty statement, so that the largest text arrives through AppendStatement
    // alone.
    EXPECT_TRUE(QXR::WriteStatement(buffer.get(), ""));
    EXPECT_TRUE(QXR::AppendStatement(buffer.get(), largest));
    EXPECT_EQ(buffer.text(), largest);
    EXPECT_TRUE(buffer.guard_intact());
  }
  {
    // A reference of the largest size is kept whole; one past it loses
    // exactly its last character.
    RequestBuffer buffer;
    // The prefix is 9 characters long, so the whole reference comes to exactly kRequestTextMax.
    const std::string reference = "015E@S@1@" + std::string(QXR::kRequestTextMax - 9, 'p');
    QXR::WriteReference(buffer.get(), reference);
    EXPECT_EQ(buffer.text(), reference);
    QXR::WriteReference(buffer.get(), reference + "q");
    EXPECT_EQ(buffer.text(), reference);
    EXPECT_TRUE(buffer.guard_intact());
  }
}

TEST(RequestWriter, UnterminatedBufferCountsAsFull) {
  RequestBuffer buffer;
  buffer.fill('q');
  EXPECT_EQ(QXR::RequestLength(buffer.get()), static_cast<std::size_t>(QXR_REQUEST_MAX));
  EXPECT_FALSE(QXR::AppendStatement(buffer.get(), "x"));
  // text() can be read here because the failed append replaced the unterminated content with a
  // terminated reference.
  EXPECT_EQ(buffer.text().substr(0, 9), "017E@S@2@");
  EXPECT_TRUE(buffer.guard_intact());
}

TEST(RequestWriter, ReferencesAreShortenedToFit) {
  RequestBuffer buffer;
  QXR::WriteReference(buffer.get(), "015E@S@1@hostA:NT");
  EXPECT_EQ(buffer.text(), "015E@S@1@hostA:NT");
  const std::string parm(20000, 'p');
  // 9 + 20000 characters are cut to 8191. The start survives, so the message number and its first
  // fields stay readable.
  QXR::WriteReference(buffer.get(), "015E@S@1@" + parm);
  EXPECT_EQ(buffer.text().size(), static_cast<std::size_t>(QXR_REQUEST_MAX - 1));
  EXPECT_EQ(buffer.text().substr(0, 10), "015E@S@1@p");
  EXPECT_TRUE(buffer.guard_intact());
}

// Null is covered at both levels, the pointer to the buffer and the buffer pointer itself.
// WriteReference and ClearRequest return nothing, so for them the check is that the call comes
// back.
TEST(RequestWriter, NullBuffersAreLeftAlone) {
  char* null_buffer = nullptr;
  EXPECT_FALSE(QXR::WriteStatement(nullptr, "x"));
  EXPECT_FALSE(QXR::WriteStatement(&null_buffer, "x"));
  EXPECT_FALSE(QXR::AppendStatement(&null_buffer, "x"));
  QXR::WriteReference(&null_buffer, "099E@S");
  QXR::ClearRequest(&null_buffer);
  EXPECT_EQ(QXR::RequestLength(&null_buffer), 0u);
}

TEST(TooLongReference, QuotesAtMost64Characters) {
  // The limit is only printed, not compared: "abc" is well within 32 and still gets a reference.
  EXPECT_EQ(QXR::TooLongReference("abc", 32), "017E@S@2@abc@32");
  const std::string name(100, 'n');
  EXPECT_EQ(QXR::TooLongReference(name, 64), "017E@S@2@" + std::string(64, 'n') + "@64");
}

TEST(CopyToField, CopiesOnlyWhatFitsWithItsTerminator) {
  char field[5];
  // Five bytes bring the terminator along, so the refused copy below can be checked against a
  // whole string.
  std::memcpy(field, "keep", 5);
  // Five characters need six bytes with the terminator; "abcd" needs exactly the five there are.
  EXPECT_FALSE(QXR::CopyToField(field, "abcde"));
  EXPECT_STREQ(field, "keep");
  EXPECT_TRUE(QXR::CopyToField(field, "abcd"));
  EXPECT_STREQ(field, "abcd");
  EXPECT_TRUE(QXR::CopyToField(field, ""));
  EXPECT_STREQ(field, "");
  EXPECT_EQ(QXR::FieldText(field), "");
  // No terminator at all: FieldText has to stop at the array's size.
  char unterminated[3] = {'a', 'b', 'c'};
  EXPECT_EQ(QXR::FieldText(unterminated), "abc");
}

}  // namespace
