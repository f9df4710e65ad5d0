// Copyright the qxr authors.
// libFuzzer target for the host HTTP client's reading of a reply: the
// bytes come from the other end of a socket pair, which then closes, and
// what the client answers must keep to its bounds.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "host/http_client.h"

namespace {

constexpr std::size_t kMaxHead = 1024;
constexpr std::size_t kMaxBody = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A socket pair's buffer holds this much without a reader.
  if (size > 64 * 1024) return 0;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  shutdown(ends[1], SHUT_WR);
  QXR::Host::HttpClient::Options options;
  options.timeout = std::chrono::seconds(5);
  options.max_head = kMaxHead;
  options.max_body = kMaxBody;
  {
    QXR::Host::HttpClient client("fuzz", 1, options);
    client.Adopt(ends[0]);
    const QXR::StatusOr<QXR::Host::HttpReply> reply = client.Exchange("GET", "/x", {}, {});
    if (reply.ok()) {
      if (reply->status < 200 || reply->status > 999) __builtin_trap();
      if (reply->body.size() > kMaxBody) __builtin_trap();
      // A reply is made of bytes that came: its body cannot be longer.
      if (reply->body.size() > size) __builtin_trap();
    } else if (reply.status().message().empty()) {
      __builtin_trap();
    }
  }
  close(ends[1]);
  return 0;
}
