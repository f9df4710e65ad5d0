// Copyright the qxr authors.
// The remote hub link lives in modules of its own beside the plug-ins,
// loaded only for a hub given by its address: qxrcli-remote.so for http
// (with our own small HTTP client) and qxrcli-remote-tls.so for https (with
// the HTTP library and OpenSSL). A run against a hub file then loads
// neither, and an http run loads no HTTP or TLS library.
#ifndef QXR_HOST_REMOTE_LINK_MODULE_H_
#define QXR_HOST_REMOTE_LINK_MODULE_H_

#include <memory>
#include <string>

#include "host/hub_address.h"
#include "host/hub_link.h"
#include "support/status.h"

namespace QXR {
namespace Host {

// The file names of the modules, in the plug-in folder of the
// installation: for http, and for https.
inline constexpr char kRemoteLinkModule[] = "qxrcli-remote.so";
inline constexpr char kRemoteTlsLinkModule[] = "qxrcli-remote-tls.so";
// The one entry of each: makes a link (the caller owns it and deletes it
// through HubLink's virtual destructor) or answers null when it cannot,
// for lack of memory.
inline constexpr char kRemoteLinkEntry[] = "QxrNewRemoteHubLink";
using RemoteLinkEntry = HubLink* (*)(const HubAddress* address, const RemoteSettings* settings);

// Loads the module for the scheme of `address` from `folder` (once; it
// stays loaded) and makes the link to `address`. Unavailable with the
// reason when the module cannot be loaded or has no entry.
StatusOr<std::unique_ptr<HubLink>> OpenRemoteHubLink(const std::string& folder,
                                                     const HubAddress& address,
                                                     const RemoteSettings& settings);

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_REMOTE_LINK_MODULE_H_
