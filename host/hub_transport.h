// Copyright the qxr authors.
// How the link to a remote hub reaches it: one HTTP request and its reply
// at a time, over the run's one keep-alive connection. Each module of the
// link brings its own: plain http in qxrcli-remote.so (our own client, no
// library), https in qxrcli-remote-tls.so (the HTTP library with TLS), so
// that an http run loads neither an HTTP nor a TLS library.
#ifndef QXR_HOST_HUB_TRANSPORT_H_
#define QXR_HOST_HUB_TRANSPORT_H_

#include <memory>
#include <string>

#include "host/hub_address.h"
#include "support/status.h"

namespace QXR {
namespace Host {

struct HttpReply {
  int status = 0;
  std::string body;
};

class HubTransport {
 public:
  virtual ~HubTransport() = default;
  // Unavailable with the reason, a sentence part ("connection refused",
  // "timed out after 5 s waiting for the reply", "certificate not trusted:
  // ..."), when no whole reply came. The token goes with every request and
  // never into a reason.
  virtual StatusOr<HttpReply> Get(const std::string& path) = 0;
  // POSTs `body` as XML text.
  virtual StatusOr<HttpReply> Post(const std::string& path, const std::string& body) = 0;
};

// The transport of the module this is built into, for an address of its
// scheme; null for lack of memory.
std::unique_ptr<HubTransport> NewHubTransport(const HubAddress& address,
                                              const RemoteSettings& settings);

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_HUB_TRANSPORT_H_
