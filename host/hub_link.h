// Copyright the qxr authors.
// The host's way to the hub: one statement in, the reply text and the
// transport status out. FileHubLink serves statements from an embedded hub
// file; tests put a scripted link in its place.
#ifndef QXR_HOST_HUB_LINK_H_
#define QXR_HOST_HUB_LINK_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace QXR {
namespace Hub {
class SqliteStore;
class Store;
struct Result;
}  // namespace Hub

namespace Host {

struct HubAnswer {
  int status = 0;          // 0, or the transport status (QXR_STATUS_HUB_UNREACHABLE)
  std::string reply;       // the reply envelope; empty unless status is 0
  std::string fault = {};  // the hub's reason when the reply is a fault reply
  // The rows that `reply` encodes, when the link made the reply itself (the
  // embedded hub); decoding `reply` gives exactly these. Null otherwise.
  std::shared_ptr<const Hub::Result> rows = {};
};

// The storage of an answer that the command is done with, for a link that
// makes its answers itself to write the next one over: the reply text's
// buffer, and rows that nobody else holds (ReplyCache::Spare).
struct AnswerStorage {
  std::string reply;
  std::shared_ptr<Hub::Result> rows;
};

class RunStreamReader;

// A hub that runs a command itself, for a whole run in one request: the
// remote hub's run endpoint (remote_run.h shows what it answers).
class HubRunner {
 public:
  struct Answer {
    enum class Kind {
      kStreamed,    // the run's stream was read to its end
      kNotOffered,  // the hub has no run endpoint, or does not run this command
      kRefused,     // the token may not run commands (401, 403); `reason` says why
      kFailed,      // no whole stream came: `reason` says why (a sentence part)
    };
    Kind kind = Kind::kFailed;
    std::string reason;
  };
  virtual ~HubRunner() = default;
  // POSTs `request` (the run's JSON) and hands its stream to `reader` as it
  // comes. A hub that is busy and says when to ask again is asked again,
  // within the link's time.
  virtual Answer Run(std::string_view request, RunStreamReader& reader) = 0;
  // Sets what the link's Failure() answers, for the messages shown after.
  virtual void NoteFailure(std::string reason) = 0;
};

class HubLink {
 public:
  virtual ~HubLink() = default;
  // Sends one statement (XML text, as the command composed it).
  virtual HubAnswer Run(std::string_view statement) = 0;
  // Whether the user may query this hub at all.
  virtual bool MayQuery() const = 0;
  // How messages name the hub, e.g. "the hub demo.hub".
  virtual std::string Name() const = 0;
  // Why the hub could not be used, once a statement failed to reach it,
  // or why it refused the user, once MayQuery() said no; empty otherwise.
  virtual std::string Failure() const = 0;
  // As Run, given the storage of an answer the command is done with, which
  // a link that makes its answers itself may write this one over. The
  // default drops it.
  virtual HubAnswer RunReusing(std::string_view statement, AnswerStorage storage) {
    (void)storage;
    return Run(statement);
  }
  // The hub's way to run a whole command itself, when it may have one;
  // null for a hub that only answers statements.
  virtual HubRunner* runner() { return nullptr; }
};

// A store that is open already and that the link borrows (it must outlive
// the link): every statement reaches it, and the user may query it. The
// hub's run workers serve each run from the store they keep open; a hub
// file's link serves its statements through one of its own.
class StoreHubLink : public HubLink {
 public:
  StoreHubLink(Hub::Store& store, std::string name);
  ~StoreHubLink() override;
  StoreHubLink(const StoreHubLink&) = delete;
  StoreHubLink& operator=(const StoreHubLink&) = delete;

  HubAnswer Run(std::string_view statement) override;
  HubAnswer RunReusing(std::string_view statement, AnswerStorage storage) override;
  bool MayQuery() const override { return true; }
  std::string Name() const override { return name_; }
  // Why the store could not be reached, once a statement found it out of
  // reach (a database server that does not answer): that statement is
  // answered as a hub that cannot be reached, as a hub server answers it.
  std::string Failure() const override { return failure_; }

 private:
  Hub::Store& store_;
  std::string name_;
  std::string failure_;
};

// An embedded hub file, opened on the first statement so that a command
// line refused by its own rules never touches the hub.
class FileHubLink : public HubLink {
 public:
  // `timeout` bounds each statement; zero keeps the store's default.
  FileHubLink(std::string path, std::chrono::milliseconds timeout);
  ~FileHubLink() override;
  FileHubLink(const FileHubLink&) = delete;
  FileHubLink& operator=(const FileHubLink&) = delete;

  HubAnswer Run(std::string_view statement) override;
  HubAnswer RunReusing(std::string_view statement, AnswerStorage storage) override;
  // Refused only when the system refuses the user the permission to read
  // the file (or to search a folder on its way). Any other trouble of the
  // path (missing, too long, a loop of symbolic links) counts as allowed:
  // it is reported as an unreachable hub, with its reason, at the first
  // statement. Asked once per run.
  bool MayQuery() const override;
  std::string Name() const override;
  std::string Failure() const override;

 private:
  std::string path_;
  std::chrono::milliseconds timeout_;
  bool tried_ = false;
  mutable std::optional<bool> may_query_;
  std::unique_ptr<Hub::SqliteStore> store_;
  std::unique_ptr<StoreHubLink> link_;  // over store_, once it is open
  std::string failure_;
};

// `path` as a sentence shows it: whole up to kLongestPathShown bytes, else
// its beginning and end around "..." (cut between characters).
inline constexpr std::size_t kLongestPathShown = 100;
std::string ShortenedPath(const std::string& path);

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_HUB_LINK_H_
