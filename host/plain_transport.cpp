// Copyright the qxr authors.
// Plain http to a hub through our own client (http_client.h): the
// transport of qxrcli-remote.so.
#include <memory>
#include <utility>

#include "host/http_client.h"
#include "host/hub_transport.h"
#include "hub/store.h"

namespace QXR {
namespace Host {
namespace {

class PlainTransport : public HubTransport {
 public:
  PlainTransport(const HubAddress& address, const RemoteSettings& settings)
      : client_(address.host, address.port, ClientOptions(settings)) {
    if (!settings.token.empty()) client_.AddHeader("Authorization: Bearer " + settings.token);
  }

  StatusOr<HttpReply> Get(const std::string& path) override {
    return client_.Exchange("GET", path, {}, {});
  }
  StatusOr<HttpReply> Post(const std::string& path, const std::string& body) override {
    return client_.Exchange("POST", path, body, "text/xml; charset=utf-8");
  }

 private:
  static HttpClient::Options ClientOptions(const RemoteSettings& settings) {
    HttpClient::Options options;
    options.timeout = settings.timeout;
    // No reply envelope a hub gives is larger.
    options.max_body = Hub::SqliteStore::kMaxReplyBytes;
    return options;
  }

  HttpClient client_;
};

}  // namespace

std::unique_ptr<HubTransport> NewHubTransport(const HubAddress& address,
                                              const RemoteSettings& settings) {
  if (address.tls) return nullptr;  // qxrcli loads the https module for https
  return std::make_unique<PlainTransport>(address, settings);
}

}  // namespace Host
}  // namespace QXR
