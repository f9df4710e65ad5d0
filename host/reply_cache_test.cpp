// Copyright the qxr authors.
// The replies handed to the command and the reuse of their storage: rows
// stand for a text only while it is as it was handed out, and only storage
// that nobody else holds serves a later answer.
#include "host/reply_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hub/wire/result.h"

namespace QXR {
namespace Host {
namespace {

std::shared_ptr<Hub::Result> RowsOfCount(std::size_t count) {
  auto result = std::make_shared<Hub::Result>();
  result->columns = {"NODE"};
  for (std::size_t i = 0; i < count; ++i)
    result->rows.push_back({Hub::Value("web0" + std::to_string(i))});
  return result;
}

// A text of `size` bytes, none of them NUL, as a reply is.
std::string TextOfSize(std::size_t size) {
  std::string text(size, 'x');
  for (std::size_t i = 0; i < size; i += 7) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST(ReplyCacheTest, RowsStandForATextOnlyAsItWasHandedOut) {
  // Copied texts and, past kLargestCopied, texts told by their digest.
  for (const std::size_t size : {std::size_t{1}, std::size_t{300}, ReplyCache::kLargestCopied,
                                 ReplyCache::kLargestCopied + 1, 3 * ReplyCache::kLargestCopied}) {
    ReplyCache cache;
    const std::shared_ptr<Hub::Result> rows = RowsOfCount(2);
    const std::string text = TextOfSize(size);
    char* handed = const_cast<char*>(cache.Keep(text, rows));
    ASSERT_EQ(std::string(handed), text) << size;
    EXPECT_EQ(cache.RowsOf(handed), rows.get()) << size;
    EXPECT_EQ(cache.RowsOf(text.c_str()), nullptr) << "another text of the same content, " << size;
    // One byte at a time changed, or a terminator written early; the rows
    // stand again once the byte is put back.
    for (std::size_t at = 0; at < size; at += 1 + size / 50) {
      const char was = handed[at];
      for (const char now : {static_cast<char>(was ^ 0x01), '\0'}) {
        handed[at] = now;
        EXPECT_EQ(cache.RowsOf(handed), nullptr) << "byte " << at << " of " << size;
      }
      handed[at] = was;
      ASSERT_EQ(cache.RowsOf(handed), rows.get()) << "byte " << at << " of " << size;
    }
    cache.Release();
    EXPECT_EQ(cache.RowsOf(handed), nullptr) << "released, " << size;
  }
}

TEST(ReplyCacheTest, TextsWithoutRowsAreDecoded) {
  ReplyCache cache;
  const char* fault = cache.Keep("<Envelope><Body><Fault/></Body></Envelope>");
  const char* empty = cache.Keep("", RowsOfCount(0));
  EXPECT_EQ(cache.RowsOf(fault), nullptr);
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(cache.kept(), 2u);
  cache.Release();
  EXPECT_EQ(cache.kept(), 0u);
}

TEST(ReplyCacheTest, TextsStayInPlaceUntilReleased) {
  ReplyCache cache;
  std::vector<std::pair<const char*, std::string>> handed;
  const std::shared_ptr<Hub::Result> rows = RowsOfCount(1);
  for (int i = 0; i < 200; ++i) {
    const std::string text = "reply " + std::to_string(i);
    handed.emplace_back(cache.Keep(text, i % 2 == 0 ? rows : nullptr), text);
  }
  for (const auto& [pointer, text] : handed) {
    EXPECT_STREQ(pointer, text.c_str());
    EXPECT_EQ(cache.RowsOf(pointer),
              pointer[std::strlen(pointer) - 1] % 2 == 0 ? rows.get() : nullptr)
        << text;
  }
}

TEST(ReplyCacheTest, StorageThatNobodyElseHoldsServesLaterAnswers) {
  ReplyCache cache;
  EXPECT_TRUE(cache.Spare().reply.empty()) << "nothing released yet";
  EXPECT_EQ(cache.Spare().rows, nullptr);

  std::shared_ptr<Hub::Result> free_rows = RowsOfCount(3);
  const Hub::Result* free_address = free_rows.get();
  std::string text = TextOfSize(1000);
  const char* text_storage = text.data();
  cache.Keep(std::move(text), std::move(free_rows));
  const std::shared_ptr<Hub::Result> held = RowsOfCount(3);
  cache.Keep(TextOfSize(1000), held);
  cache.Release();

  // The newest released first: rows still held elsewhere are left alone.
  AnswerStorage first = cache.Spare();
  EXPECT_GE(first.reply.capacity(), 1000u);
  EXPECT_EQ(first.rows, nullptr);
  EXPECT_EQ(held->rows.size(), 3u);
  AnswerStorage second = cache.Spare();
  EXPECT_EQ(second.reply.data(), text_storage) << "the text's own buffer";
  EXPECT_EQ(second.rows.get(), free_address);
  EXPECT_EQ(cache.Spare().rows, nullptr) << "no storage left";
}

TEST(ReplyCacheTest, LargeStorageIsNotKept) {
  ReplyCache cache;
  cache.Keep(TextOfSize(ReplyCache::kLargestKept + 1), RowsOfCount(1));
  cache.Keep(TextOfSize(10), RowsOfCount(ReplyCache::kMostRowsKept + 1));
  cache.Release();
  AnswerStorage spare = cache.Spare();
  EXPECT_LE(spare.reply.capacity(), ReplyCache::kLargestKept) << "only the small text's";
  EXPECT_EQ(spare.rows, nullptr) << "too many rows to keep";
  EXPECT_LE(cache.Spare().reply.capacity(), ReplyCache::kLargestKept);
}

TEST(ReplyCacheTest, KeepsStorageForAFewCallsOnly) {
  ReplyCache cache;
  for (int i = 0; i < 40; ++i) cache.Keep(TextOfSize(100), RowsOfCount(1));
  cache.Release();
  std::size_t spares = 0;
  while (cache.Spare().rows != nullptr) ++spares;
  EXPECT_EQ(spares, 16u);
}

}  // namespace
}  // namespace Host
}  // namespace QXR
