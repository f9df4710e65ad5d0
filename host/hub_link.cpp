// Copyright the qxr authors.
// The embedded hub file as the host's hub link.
#include "host/hub_link.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "hub/request.h"
#include "hub/sqlite/sqlite_store.h"
#include "hub/wire/result.h"
#include "qxr/host_framework.h"

namespace QXR {
namespace Host {

FileHubLink::FileHubLink(std::string path, std::chrono::milliseconds timeout)
    : path_(std::move(path)), timeout_(timeout) {}

FileHubLink::~FileHubLink() = default;

HubAnswer FileHubLink::Run(std::string_view statement) {
  return RunReusing(statement, AnswerStorage());
}

HubAnswer FileHubLink::RunReusing(std::string_view statement, AnswerStorage storage) {
  if (!tried_) {
    tried_ = true;
    // One run of a command: every statement sees the same state of the hub,
    // and the statement budget bounds the wait for a writer's lock from the
    // open on.
    Hub::SqliteStore::Options options;
    options.budget = timeout_;
    options.one_snapshot = true;
    StatusOr<std::unique_ptr<Hub::SqliteStore>> opened = Hub::SqliteStore::Open(path_, options);
    if (opened.ok()) {
      store_ = std::move(*opened);
      link_ = std::make_unique<StoreHubLink>(*store_, Name());
    } else {
      failure_ = opened.status().message();
      if (failure_.empty()) failure_ = path_ + ": cannot open the hub file";
      // The reason names the path; a very long one is shown shortened.
      const std::string shown = ShortenedPath(path_);
      if (shown != path_) {
        for (std::size_t at = failure_.find(path_); at != std::string::npos;
             at = failure_.find(path_, at + shown.size())) {
          failure_.replace(at, path_.size(), shown);
        }
      }
    }
  }
  if (!link_) {
    HubAnswer unreachable;
    unreachable.status = static_cast<int>(QXR_STATUS_HUB_UNREACHABLE);
    return unreachable;
  }
  return link_->RunReusing(statement, std::move(storage));
}

StoreHubLink::StoreHubLink(Hub::Store& store, std::string name)
    : store_(store), name_(std::move(name)) {}

StoreHubLink::~StoreHubLink() = default;

HubAnswer StoreHubLink::Run(std::string_view statement) {
  return RunReusing(statement, AnswerStorage());
}

HubAnswer StoreHubLink::RunReusing(std::string_view statement, AnswerStorage storage) {
  // As a hub answers the statement (Hub::HandleStatement), with the rows
  // kept beside their reply, in the storage given when there is some.
  Hub::Reply reply;
  reply.envelope = std::move(storage.reply);
  std::shared_ptr<Hub::Result> result = std::move(storage.rows);
  if (!result) result = std::make_shared<Hub::Result>();
  Hub::HandleStatement(store_, statement, result.get(), &reply);
  HubAnswer answer;
  answer.reply = std::move(reply.envelope);
  if (reply.fault == Hub::FaultKind::kUnavailable) {
    failure_ = "the store does not answer: " + result->reason;
    answer.reply.clear();
    answer.status = static_cast<int>(QXR_STATUS_HUB_UNREACHABLE);
  } else if (reply.fault != Hub::FaultKind::kNone) {
    answer.fault = std::move(reply.reason);
  } else {
    answer.rows = std::move(result);
  }
  return answer;
}

bool FileHubLink::MayQuery() const {
  if (!may_query_) {
    may_query_ = access(path_.c_str(), R_OK) == 0 || (errno != EACCES && errno != EPERM);
  }
  return *may_query_;
}

std::string FileHubLink::Failure() const {
  if (may_query_ && !*may_query_) {
    return "the hub file cannot be read with your permissions. Ask its owner for read access";
  }
  return failure_;
}

std::string FileHubLink::Name() const {
  std::size_t slash = path_.find_last_of('/');
  std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  // A folder given as "dir/" has no file name: the path names it.
  return "the hub " + ShortenedPath(base.empty() ? path_ : base);
}

std::string ShortenedPath(const std::string& path) {
  if (path.size() <= kLongestPathShown) return path;
  const auto boundary = [&](std::size_t at) {
    while (at > 0 && at < path.size() && (static_cast<unsigned char>(path[at]) & 0xC0) == 0x80) {
      --at;
    }
    return at;
  };
  const std::size_t half = (kLongestPathShown - 3) / 2;
  const std::size_t head = boundary(half);
  const std::size_t tail = boundary(path.size() - half);
  return path.substr(0, head) + "..." + path.substr(tail);
}

}  // namespace Host
}  // namespace QXR
