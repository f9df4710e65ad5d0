// Copyright the qxr authors.
// The link's transport over the host's own HTTP client, for either scheme:
// plain_transport.cpp and tls_transport.cpp give it its channels.
#include <memory>
#include <utility>

#include "host/http_client.h"
#include "host/hub_transport.h"
#include "hub/store.h"

namespace QXR {
namespace Host {
namespace {

class ClientTransport : public HubTransport {
 public:
  ClientTransport(const HubAddress& address, const RemoteSettings& settings,
                  std::unique_ptr<ChannelMaker> channels)
      : client_(address.host, address.port, ClientOptions(settings), std::move(channels)) {
    if (!settings.token.empty()) client_.AddHeader("Authorization: Bearer " + settings.token);
  }

  StatusOr<HttpReply> Get(const std::string& path) override {
    return client_.Exchange("GET", path, {}, {});
  }
  StatusOr<HttpReply> Post(const std::string& path, const std::string& body) override {
    return client_.Exchange("POST", path, body, "text/xml; charset=utf-8");
  }
  StatusOr<HttpReply> Exchange(std::string_view method, std::string_view path,
                               std::string_view body, std::string_view content_type,
                               BodySink* sink) override {
    return client_.Exchange(method, path, body, content_type, sink);
  }

 private:
  static HttpClient::Options ClientOptions(const RemoteSettings& settings) {
    HttpClient::Options options;
    options.timeout = settings.timeout;
    // No reply envelope a hub gives is larger.
    options.max_body = Hub::Store::kMaxReplyBytes;
    return options;
  }

  HttpClient client_;
};

}  // namespace

std::unique_ptr<HubTransport> NewClientTransport(const HubAddress& address,
                                                 const RemoteSettings& settings,
                                                 std::unique_ptr<ChannelMaker> channels) {
  return std::make_unique<ClientTransport>(address, settings, std::move(channels));
}

}  // namespace Host
}  // namespace QXR
