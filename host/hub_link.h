// Copyright the qxr authors.
// The host's way to the hub: one statement in, the reply text and the
// transport status out. FileHubLink serves statements from an embedded hub
// file; tests put a scripted link in its place.
#ifndef QXR_HOST_HUB_LINK_H_
#define QXR_HOST_HUB_LINK_H_

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace QXR {
namespace Hub {
class SqliteStore;
struct Result;
}

namespace Host {

struct HubAnswer {
  int status = 0;     // 0, or the transport status (QXR_STATUS_HUB_UNREACHABLE)
  std::string reply;  // the reply envelope; empty unless status is 0
  std::string fault = {};  // the hub's reason when the reply is a fault reply
  // The rows that `reply` encodes, when the link made the reply itself (the
  // embedded hub); decoding `reply` gives exactly these. Null otherwise.
  std::shared_ptr<const Hub::Result> rows = {};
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
  // Takes back an answer whose reply the command is done with, so that the
  // link may reuse its storage for a later answer. The default drops it.
  virtual void Recycle(HubAnswer answer) { (void)answer; }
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
  // Refused only when the system refuses the user the permission to read
  // the file (or to search a folder on its way). Any other trouble of the
  // path (missing, too long, a loop of symbolic links) counts as allowed:
  // it is reported as an unreachable hub, with its reason, at the first
  // statement. Asked once per run.
  bool MayQuery() const override;
  std::string Name() const override;
  std::string Failure() const override;
  void Recycle(HubAnswer answer) override;

 private:
  // The storage of an answer handed back, for the next one.
  struct Spare {
    std::string reply;
    std::shared_ptr<Hub::Result> rows;
  };
  std::string path_;
  std::chrono::milliseconds timeout_;
  bool tried_ = false;
  mutable std::optional<bool> may_query_;
  std::unique_ptr<Hub::SqliteStore> store_;
  std::string failure_;
  // A call of the command sends a handful of statements; the answers of a
  // few calls are plenty. Fixed, so that taking one back allocates nothing.
  std::array<Spare, 16> spares_;
  std::size_t spare_count_ = 0;
};

// `path` as a sentence shows it: whole up to kLongestPathShown bytes, else
// its beginning and end around "..." (cut between characters).
inline constexpr std::size_t kLongestPathShown = 100;
std::string ShortenedPath(const std::string& path);

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_HUB_LINK_H_
