// Copyright the qxr authors.
// TLS on OpenSSL as a channel of the host's HTTP client (http_client.h),
// for https hubs. The hub's certificate is always verified: against the CA
// file when one is given, else against the system's trusted certificates,
// and it must name the host (a DNS name, or the address for a host given
// by its address). Only the module for https links it, so that an http run
// loads no TLS library.
#ifndef QXR_HOST_TLS_CHANNEL_H_
#define QXR_HOST_TLS_CHANNEL_H_

#include <memory>
#include <string>

#include "host/http_client.h"

namespace QXR {
namespace Host {

// Channels to `host` (a name, or an address; IPv6 without brackets) that
// trust the certificates of `ca_file` (empty: the system's). Settings that
// cannot be used (a CA file without certificates) are the reason of every
// channel's Start, so that the first request names them. Null only for
// lack of memory.
std::unique_ptr<ChannelMaker> NewTlsChannels(const std::string& host, const std::string& ca_file);

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_TLS_CHANNEL_H_
