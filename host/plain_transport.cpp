// Copyright the qxr authors.
// Plain http to a hub: the transport of qxrcli-remote.so, the host's own
// client with the bytes as they are (client_transport.cpp).
#include "host/http_client.h"
#include "host/hub_transport.h"

namespace QXR {
namespace Host {

std::unique_ptr<HubTransport> NewHubTransport(const HubAddress& address,
                                              const RemoteSettings& settings) {
  if (address.tls) return nullptr;  // qxrcli loads the https module for https
  return NewClientTransport(address, settings, nullptr);
}

}  // namespace Host
}  // namespace QXR
