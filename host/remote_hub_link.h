// Copyright the qxr authors.
// A hub served by qxrhub over HTTP or HTTPS, as the host's hub link. One
// keep-alive connection serves the whole run. Certificates are always
// verified; a token is sent as "Authorization: Bearer" and never appears in
// a message or a trace. Every failure to get a reply envelope (no
// connection, a reset, a time-out, TLS, an HTTP error, a text that is no
// envelope) is the transport status for an unreachable hub, with the reason
// in Failure().
#ifndef QXR_HOST_REMOTE_HUB_LINK_H_
#define QXR_HOST_REMOTE_HUB_LINK_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/hub_link.h"
#include "support/status.h"

namespace httplib {
class Client;
}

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

class RemoteHubLink : public HubLink {
 public:
  RemoteHubLink(HubAddress address, RemoteSettings settings);
  ~RemoteHubLink() override;
  RemoteHubLink(const RemoteHubLink&) = delete;
  RemoteHubLink& operator=(const RemoteHubLink&) = delete;

  HubAnswer Run(std::string_view statement) override;
  // GET /v1/authorization, asked once per run: 401 or 403 is "not
  // allowed". A hub that cannot be asked counts as allowed, and its first
  // statement is answered as unreachable with the reason.
  bool MayQuery() const override;
  std::string Name() const override;
  std::string Failure() const override { return failure_; }

 private:
  // The reason a request got no response, from the client's error.
  std::string Describe(int error, std::chrono::steady_clock::duration took) const;
  // The reason for an HTTP status that is not 200.
  std::string DescribeStatus(int status, const std::string& body) const;

  HubAddress address_;
  RemoteSettings settings_;
  std::unique_ptr<httplib::Client> client_;
  // MayQuery is const in the link's interface but asks the hub once.
  mutable std::optional<bool> may_query_;
  mutable bool broken_ = false;  // a failure that the next statement must not repeat
  mutable std::string failure_;
};

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_REMOTE_HUB_LINK_H_
