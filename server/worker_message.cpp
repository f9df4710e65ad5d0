// Copyright the qxr authors.
#include "server/worker_message.h"

#include <sys/socket.h>

#include <cerrno>

#include "host/run_stream.h"

namespace QXR {
namespace Server {

// The word must hold no tab, since the receiver ends it at the first one.
bool SendWorkerMessage(int fd, std::string_view word, const std::vector<std::string_view>& fields,
                       int flags) {
  std::string packet(word);
  Host::AppendFields(packet, fields);
  for (;;) {
    const ssize_t n = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL | flags);
    if (n >= 0) return static_cast<std::size_t>(n) == packet.size();
    // Only an interrupted send is retried; a full socket under MSG_DONTWAIT gives false, as does a
    // closed peer, which MSG_NOSIGNAL keeps from raising SIGPIPE.
    if (errno != EINTR) return false;
  }
}

bool ReceiveWorkerMessage(int fd, std::string* word, std::vector<std::string>* fields) {
  // A packet of exactly 131072 bytes still fits; one of 131073 is refused.
  std::string packet(kMaxWorkerMessage, '\0');
  ssize_t n = 0;
  do {
    n = recv(fd, &packet[0], packet.size(), MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  // MSG_TRUNC answers a packet's whole length, so one too long is seen.
  if (n <= 0 || static_cast<std::size_t>(n) > packet.size()) return false;
  packet.resize(static_cast<std::size_t>(n));
  const std::size_t tab = packet.find('\t');
  *word = packet.substr(0, tab);
  // The field text keeps its leading tab; `word` is already overwritten if the fields then fail to
  // parse.
  return Host::SplitFields(
             tab == std::string::npos ? std::string_view() : std::string_view(packet).substr(tab),
             fields)
      .ok();
}

}  // namespace Server
}  // namespace QXR
