// Copyright the qxr authors.
// Loopback addresses, the ones a hub may be reached on without a token
// crossing a network: 127.0.0.0/8, ::1 and the name localhost.
#ifndef QXR_HUB_LOOPBACK_H_
#define QXR_HUB_LOOPBACK_H_

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace QXR {
namespace Hub {

inline bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace Hub
}  // namespace QXR

#endif  // QXR_HUB_LOOPBACK_H_
