// Copyright the qxr authors.
// Loading the remote hub link; see remote_link_module.h.
#include "host/remote_link_module.h"

#include <dlfcn.h>

namespace QXR {
namespace Host {

StatusOr<std::unique_ptr<HubLink>> OpenRemoteHubLink(const std::string& folder,
                                                     const HubAddress& address,
                                                     const RemoteSettings& settings) {
  const std::string path = folder + "/" + (address.tls ? kRemoteTlsLinkModule : kRemoteLinkModule);
  // Never unloaded: the link's code must stay while the link lives.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = dlerror();
    return Status::Unavailable("the link to remote hubs cannot be loaded: " +
                               std::string(why != nullptr ? why : path));
  }
  void* symbol = dlsym(module, kRemoteLinkEntry);
  if (symbol == nullptr) {
    return Status::Unavailable("the link to remote hubs cannot be loaded: " + path + " has no " +
                               kRemoteLinkEntry);
  }
  const auto entry = reinterpret_cast<RemoteLinkEntry>(symbol);
  std::unique_ptr<HubLink> link(entry(&address, &settings));
  if (!link) return Status::NoMemory("not enough memory for the link to " + address.Text());
  return link;
}

}  // namespace Host
}  // namespace QXR
