// Copyright the qxr authors.
// A remote hub as qxrcli is told of it: its address, and the settings of
// the link to it (the token, the trusted certificates, the time allowed),
// read and checked before anything is sent.
#ifndef QXR_HOST_HUB_ADDRESS_H_
#define QXR_HOST_HUB_ADDRESS_H_

#include <chrono>
#include <string>
#include <string_view>

#include "support/status.h"

namespace QXR {
namespace Host {

// The port of a hub address without one; qxrhub listens there by default.
inline constexpr int kDefaultHubPort = 7557;

struct HubAddress {
  bool tls = false;  // https
  std::string host;  // without brackets for IPv6
  int port = kDefaultHubPort;
  // scheme://host:port, as messages name it.
  std::string Text() const;
};

// Whether `hub` is a remote hub's address (http:// or https://).
bool IsHubAddress(std::string_view hub);

// Parses "http[s]://HOST[:PORT][/]"; HOST is a name, an IPv4 address or
// an IPv6 address in brackets. InvalidArgument with a sentence otherwise.
StatusOr<HubAddress> ParseHubAddress(std::string_view text);

struct RemoteSettings {
  std::string token;                 // empty: none is sent
  std::string ca_file;               // empty: the system's trusted certificates
  std::chrono::seconds timeout{30};  // connect, and each request
};

// The token held in the file `path` (QXR_HUB_TOKEN_FILE), blanks and line
// ends at its end left off. As for key files, only a regular file that
// nobody but its owner (the user or root) can reach holds a token: a
// symbolic link, or a file open to group or others, is refused, as is an
// empty one. The error names the file, never its content.
StatusOr<std::string> ReadTokenFile(const std::string& path);

// Refuses settings that would expose the token: a token over plain http to
// a host other than loopback. The sentence says why.
Status CheckRemoteSettings(const HubAddress& address, const RemoteSettings& settings);

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_HUB_ADDRESS_H_
