// Copyright the qxr authors.
// https to a hub: the transport of qxrcli-remote-tls.so, the host's own
// client (client_transport.cpp) over TLS channels on OpenSSL
// (tls_channel.h). The requests, the bounds of the reply, the deadline and
// the reasons are those of plain http; only the channel differs.
#include <signal.h>

#include <memory>
#include <utility>

#include "host/http_client.h"
#include "host/hub_transport.h"
#include "host/tls_channel.h"

namespace QXR {
namespace Host {

std::unique_ptr<HubTransport> NewHubTransport(const HubAddress& address,
                                              const RemoteSettings& settings) {
  if (!address.tls) return nullptr;  // qxrcli loads the plain module for http
  // A TLS write to a peer that has gone would raise SIGPIPE; the failed
  // write is reported as the reset it is instead.
  signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<ChannelMaker> channels = NewTlsChannels(address.host, settings.ca_file);
  if (!channels) return nullptr;
  return NewClientTransport(address, settings, std::move(channels));
}

}  // namespace Host
}  // namespace QXR
