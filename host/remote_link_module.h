// Copyright the qxr authors.
// The remote hub link lives in a module of its own, qxrcli-remote.so beside
// the plug-ins, loaded only for a hub given by its address: the HTTP client
// and the TLS libraries it needs then cost a run against a hub file
// nothing, not even their loading.
#ifndef QXR_HOST_REMOTE_LINK_MODULE_H_
#define QXR_HOST_REMOTE_LINK_MODULE_H_

#include <memory>
#include <string>

#include "host/hub_address.h"
#include "host/hub_link.h"
#include "support/status.h"

namespace QXR {
namespace Host {

// The file name of the module, in the plug-in folder of the installation.
inline constexpr char kRemoteLinkModule[] = "qxrcli-remote.so";
// Its one entry: makes a link (the caller owns it and deletes it through
// HubLink's virtual destructor) or answers null when it cannot, for lack
// of memory.
inline constexpr char kRemoteLinkEntry[] = "QxrNewRemoteHubLink";
using RemoteLinkEntry = HubLink* (*)(const HubAddress* address, const RemoteSettings* settings);

// Loads `folder`/qxrcli-remote.so (once; it stays loaded) and makes the
// link to `address`. Unavailable with the reason when the module cannot be
// loaded or has no entry.
StatusOr<std::unique_ptr<HubLink>> OpenRemoteHubLink(const std::string& folder,
                                                     const HubAddress& address,
                                                     const RemoteSettings& settings);

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_REMOTE_LINK_MODULE_H_
