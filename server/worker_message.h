// Copyright the qxr authors.
// The messages between qxrhub and its run workers: one packet of a
// SOCK_SEQPACKET socket each, a word and then its fields as run_stream's
// field text (host/run_stream.h), so that a message is never read in part.
#ifndef QXR_SERVER_WORKER_MESSAGE_H_
#define QXR_SERVER_WORKER_MESSAGE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace QXR {
namespace Server {

// A message is at most this long (a run's words are bounded far below it
// by the server).
constexpr std::size_t kMaxWorkerMessage = 128 << 10;

// Sends `word` with `fields` as one packet (`flags` go to send(2), e.g.
// MSG_DONTWAIT); false when it was not sent whole.
bool SendWorkerMessage(int fd, std::string_view word,
                       const std::vector<std::string_view>& fields = {}, int flags = 0);

// One message into `word` and `fields`; false at the end of the socket or
// on one that is not a message (too long, or fields that do not parse).
bool ReceiveWorkerMessage(int fd, std::string* word, std::vector<std::string>* fields);

}  // namespace Server
}  // namespace QXR

#endif  // QXR_SERVER_WORKER_MESSAGE_H_
