// Copyright the qxr authors.
#include "host/reply_cache.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "hub/wire/result.h"

namespace QXR {
namespace Host {
namespace {

// A digest of a reply's text: cheaper than the library's string hash on
// texts of a few hundred bytes, and as good at telling a changed text from
// the one handed out. Eight bytes at a step into four lanes, so that the
// steps of one lane do not wait for another's; each step is one-to-one in
// the lane's state and in its word, so a change within one word always
// changes the digest.
std::uint64_t TextDigest(const char* text, std::size_t size) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  const auto mix = [](std::uint64_t state, std::uint64_t word) {
    state = (state ^ word) * kMultiplier;
    return state ^ (state >> 29);
  };
  const auto word_at = [text](std::size_t at, std::size_t bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, text + at, bytes);
    return word;
  };
  std::uint64_t lanes[4] = {size, size + 1, size + 2, size + 3};
  std::size_t at = 0;
  for (; at + 32 <= size; at += 32) {
    for (std::size_t k = 0; k < 4; ++k) lanes[k] = mix(lanes[k], word_at(at + 8 * k, 8));
  }
  for (std::size_t k = 0; at < size; ++k, at += 8) {
    lanes[k] = mix(lanes[k], word_at(at, std::min<std::size_t>(8, size - at)));
  }
  std::uint64_t digest = lanes[0];
  for (std::size_t k = 1; k < 4; ++k) digest = mix(digest, lanes[k]);
  return digest;
}

}  // namespace

const char* ReplyCache::Keep(std::string reply, std::shared_ptr<const Hub::Result> rows) {
  KeptReply kept;
  if (rows && !reply.empty() && reply.size() <= kLargestCopied) {
    if (spare_copy_count_ > 0) kept.handed = std::move(spare_copies_[--spare_copy_count_]);
    kept.handed.assign(reply);
  } else if (rows) {
    kept.digest = TextDigest(reply.data(), reply.size());
  }
  kept.text = std::move(reply);
  kept.rows = std::move(rows);
  replies_.push_back(std::move(kept));
  return replies_.back().HandedOut();
}

const Hub::Result* ReplyCache::RowsOf(const char* reply) const {
  // The newest first: a command parses the reply it was just given.
  for (auto it = replies_.rbegin(); it != replies_.rend(); ++it) {
    if (it->HandedOut() != reply) continue;
    // The text is the cache's storage, so its terminator may be read where
    // it was; a NUL written earlier makes it differ, since a reply holds
    // none.
    if (!it->rows) return nullptr;
    const std::size_t size = it->text.size();
    if (reply[size] != '\0') return nullptr;
    const bool same = it->handed.empty() ? TextDigest(reply, size) == it->digest
                                         : std::memcmp(reply, it->text.data(), size) == 0;
    return same ? it->rows.get() : nullptr;
  }
  return nullptr;
}

void ReplyCache::Release() {
  for (KeptReply& kept : replies_) {
    if (!kept.handed.empty() && spare_copy_count_ < spare_copies_.size() &&
        kept.handed.capacity() <= kLargestCopied) {
      spare_copies_[spare_copy_count_++] = std::move(kept.handed);
    }
    if (spare_count_ == spares_.size() || kept.text.capacity() > kLargestKept) continue;
    AnswerStorage& spare = spares_[spare_count_++];
    spare.reply = std::move(kept.text);
    // The link made the rows as a Result of its own; once nobody else holds
    // them they may be written again.
    if (kept.rows.use_count() == 1 && kept.rows->rows.size() <= kMostRowsKept) {
      spare.rows = std::const_pointer_cast<Hub::Result>(std::move(kept.rows));
    }
  }
  replies_.clear();
}

AnswerStorage ReplyCache::Spare() {
  if (spare_count_ == 0) return AnswerStorage();
  return std::move(spares_[--spare_count_]);
}

}  // namespace Host
}  // namespace QXR
