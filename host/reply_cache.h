// Copyright the qxr authors.
// The replies a session hands to the command during one call, and the reuse
// of their storage for the answers that follow: a command sends a handful of
// statements in each of many calls, so that one run would otherwise allocate
// each reply text, its copy and its rows anew.
//
// What it relies on:
// - The command gets each reply as writable text (the host operations' char*
//   contract) and may write into it, so the rows behind a reply stand for it
//   only while its text is as it was handed out. A reply holds no NUL byte,
//   and its terminator stays where it was: a text cut or changed anywhere is
//   told apart from the one handed out (compared with a copy, or, for a
//   reply too large to keep twice, by a digest), and its rows are not used.
// - Rows given to Keep were made by the link that answered (a Hub::Result of
//   its own, not a const object), and nothing outside the cache and its
//   callers holds them: rows that nobody else holds when the replies are
//   released are written over for a later answer; rows still held elsewhere
//   are left alone.
// - Texts handed out stay where they are (and valid) until Release; the
//   command is done with them once its call has returned.
// Single-threaded, as the session that owns it.
#ifndef QXR_HOST_REPLY_CACHE_H_
#define QXR_HOST_REPLY_CACHE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "host/hub_link.h"

namespace QXR {
namespace Host {

class ReplyCache {
 public:
  ReplyCache() = default;
  ReplyCache(const ReplyCache&) = delete;
  ReplyCache& operator=(const ReplyCache&) = delete;

  // Keeps a reply text for the command and answers the text to hand out,
  // valid until Release. `rows`, when given, are what the text encodes.
  const char* Keep(std::string reply, std::shared_ptr<const Hub::Result> rows = nullptr);
  // The rows behind `reply` when it is a text this cache handed out, still
  // as it was, and its rows were given; null otherwise (the reply is then
  // decoded).
  const Hub::Result* RowsOf(const char* reply) const;
  // Drops every reply kept so far; the storage of modest ones serves the
  // answers that follow (Spare).
  void Release();
  std::size_t kept() const { return replies_.size(); }

  // The storage of a reply released before, for the link to write the next
  // answer over (HubLink::RunReusing); empty when there is none left.
  AnswerStorage Spare();

  // Replies up to this size are handed out as a copy, larger ones by their
  // digest, so that a run never holds a large text twice; the storage of
  // larger ones is not kept either, so that one large answer does not hold
  // its memory for the rest of the run.
  static constexpr std::size_t kLargestCopied = 64 << 10;
  static constexpr std::size_t kLargestKept = 64 << 10;
  // Rows are written over only up to this many, for the same reason.
  static constexpr std::size_t kMostRowsKept = kLargestKept / 64;

 private:
  // With rows, the command is handed a copy of the text (`handed`) that is
  // told from a changed one by comparing it with `text`; a reply too large
  // to copy is handed out itself and told by its digest.
  struct KeptReply {
    std::string text;
    std::shared_ptr<const Hub::Result> rows;
    std::string handed;
    std::uint64_t digest = 0;  // of `text` as handed out, when `handed` is empty
    const char* HandedOut() const { return handed.empty() ? text.c_str() : handed.c_str(); }
  };
  // A deque keeps every element in place as it grows, so the texts handed
  // out stay where they are.
  std::deque<KeptReply> replies_;
  // A call of the command sends a handful of statements; the storage of a
  // few calls is plenty. Fixed, so that releasing allocates nothing.
  std::array<std::string, 16> spare_copies_;
  std::size_t spare_copy_count_ = 0;
  std::array<AnswerStorage, 16> spares_;
  std::size_t spare_count_ = 0;
};

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_REPLY_CACHE_H_
