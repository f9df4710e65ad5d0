// Copyright the qxr authors.
// Raw TCP connections to a server on 127.0.0.1, for tests that speak HTTP
// byte by byte (slow, silent, malformed or pipelined requests).
#ifndef QXR_TESTING_LOOPBACK_SOCKET_H_
#define QXR_TESTING_LOOPBACK_SOCKET_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace QXR {
namespace Testing {

// A descriptor with one owner that can be handed on.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Socket() { Reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A connection to 127.0.0.1:port, or an invalid one.
inline Socket Connect(int port) {
  Socket fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.Reset();
  return fd;
}

// All of `bytes`, or false once the peer takes no more.
inline bool SendAll(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace Testing
}  // namespace QXR

#endif  // QXR_TESTING_LOOPBACK_SOCKET_H_
