// Copyright the qxr authors.
// A hub served by qxrhub over HTTP or HTTPS, as the host's hub link. One
// keep-alive connection serves the whole run (hub_transport.h carries it).
// Certificates are always verified; a token is sent as "Authorization:
// Bearer" and never appears in a message or a trace. Every failure to get a
// reply envelope (no connection, a reset, a time-out, TLS, an HTTP error, a
// text that is no envelope) is the transport status for an unreachable hub,
// with the reason in Failure().
#ifndef QXR_HOST_REMOTE_HUB_LINK_H_
#define QXR_HOST_REMOTE_HUB_LINK_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/hub_address.h"
#include "host/hub_link.h"
#include "host/hub_transport.h"
#include "support/status.h"

namespace QXR {
namespace Host {

class RemoteHubLink : public HubLink, public HubRunner {
 public:
  // `transport` reaches the hub at `address`.
  RemoteHubLink(HubAddress address, RemoteSettings settings,
                std::unique_ptr<HubTransport> transport);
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
  HubRunner* runner() override { return this; }

  // POST /v1/run: the stream of a 200 goes to `reader`. 404 and 405 (a
  // hub without the endpoint, or one that does not run the command) are
  // kNotOffered, 401 and 403 kRefused; any other answer, and a stream that
  // breaks off, kFailed with the reason.
  Answer Run(std::string_view request, RunStreamReader& reader) override;
  void NoteFailure(std::string reason) override { failure_ = std::move(reason); }

 private:
  // The reason for an HTTP status that is not 200.
  std::string DescribeStatus(int status, const std::string& body) const;

  HubAddress address_;
  RemoteSettings settings_;
  std::unique_ptr<HubTransport> transport_;
  // MayQuery is const in the link's interface but asks the hub once.
  mutable std::optional<bool> may_query_;
  mutable bool broken_ = false;  // a failure that the next statement must not repeat
  mutable std::string failure_;
};

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_REMOTE_HUB_LINK_H_
