// Copyright the qxr authors.
// How the link to a remote hub reaches it: one HTTP request and its reply
// at a time, over the run's one keep-alive connection, through the host's
// own HTTP client (http_client.h). Each module of the link brings its
// channel: the bytes as they are in qxrcli-remote.so, TLS on OpenSSL in
// qxrcli-remote-tls.so, so that an http run loads no TLS library.
#ifndef QXR_HOST_HUB_TRANSPORT_H_
#define QXR_HOST_HUB_TRANSPORT_H_

#include <memory>
#include <string>
#include <string_view>

#include "host/hub_address.h"
#include "support/status.h"

namespace QXR {
namespace Host {

class BodySink;
class ChannelMaker;

struct HttpReply {
  int status = 0;
  std::string body;
  int retry_after = -1;           // the seconds of a Retry-After field; -1: none
  std::string content_type = {};  // its Content-Type field, as it stands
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
  // Any request, its body of `content_type` (none when empty); a body that
  // `sink` wants goes there as it comes (HttpClient::Exchange).
  virtual StatusOr<HttpReply> Exchange(std::string_view method, std::string_view path,
                                       std::string_view body, std::string_view content_type,
                                       BodySink* sink) = 0;
};

// The transport of the module this is built into, for an address of its
// scheme; null for lack of memory or an address of the other scheme.
std::unique_ptr<HubTransport> NewHubTransport(const HubAddress& address,
                                              const RemoteSettings& settings);

// The transport over the host's own client with `channels` (null: plain),
// which both modules build on.
std::unique_ptr<HubTransport> NewClientTransport(const HubAddress& address,
                                                 const RemoteSettings& settings,
                                                 std::unique_ptr<ChannelMaker> channels);

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_HUB_TRANSPORT_H_
