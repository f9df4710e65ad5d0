// Copyright the qxr authors.
// The embedded hub file as the host's hub link.
#include "host/hub_link.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "hub/soap.h"
#include "hub/store.h"
#include "support/host_framework.h"

namespace QXR {
namespace Host {

FileHubLink::FileHubLink(std::string path, std::chrono::milliseconds timeout)
    : path_(std::move(path)), timeout_(timeout) {}

FileHubLink::~FileHubLink() = default;

HubAnswer FileHubLink::Run(std::string_view statement) {
  if (!tried_) {
    tried_ = true;
    StatusOr<std::unique_ptr<Hub::SqliteStore>> opened = Hub::SqliteStore::Open(path_);
    if (opened.ok()) {
      store_ = std::move(*opened);
      if (timeout_.count() > 0) store_->SetStatementTimeout(timeout_);
    } else {
      failure_ = opened.status().message();
      if (failure_.empty()) failure_ = path_ + ": cannot open the hub file";
    }
  }
  HubAnswer answer;
  if (!store_) {
    answer.status = static_cast<int>(QXR_STATUS_HUB_UNREACHABLE);
    return answer;
  }
  Hub::Reply reply = Hub::HandleRequest(*store_, Hub::EncodeSelectRequest(statement));
  answer.reply = std::move(reply.envelope);
  answer.fault = std::move(reply.reason);
  return answer;
}

bool FileHubLink::MayQuery() const {
  if (access(path_.c_str(), R_OK) == 0) return true;
  return errno == ENOENT || errno == ENOTDIR;
}

std::string FileHubLink::Name() const {
  std::size_t slash = path_.find_last_of('/');
  std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  // A folder given as "dir/" has no file name: the path names it.
  return "the hub " + (base.empty() ? path_ : base);
}

}  // namespace Host
}  // namespace QXR
