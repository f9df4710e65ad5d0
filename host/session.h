// Copyright the qxr authors.
// The host's session for one run of a command: the hub link, the reply
// texts handed to the command, the catalogues, and the output streams. The
// host operations work on the current session; its address is also the
// host context that the command hands back to issueSoapRequest.
//
// Single-threaded, like the command: one session is current at a time.
#ifndef QXR_HOST_SESSION_H_
#define QXR_HOST_SESSION_H_

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/catalogue.h"
#include "host/hub_link.h"
#include "host/output.h"
#include "host/reply_cache.h"

namespace QXR {
namespace Host {

enum class OutputFormat { kText, kJson };

// What the command displays, handed on instead of shown: a host that runs
// the command for another one (the hub's run workers) records it for that
// host to show (run_stream.h). Called on the session's thread.
class DisplayRecorder {
 public:
  virtual ~DisplayRecorder() = default;
  virtual void Message(std::string_view file, std::string_view key,
                       const std::vector<std::string>& params) = 0;
  virtual void DeploymentMessage(std::string_view file, std::string_view id,
                                 const std::vector<std::string>& params) = 0;
  // False when the output cannot go on, as for standard output that
  // cannot be written.
  virtual bool Resources(std::string_view file, const std::vector<std::string>& keys,
                         const std::vector<std::string>& values) = 0;
};

class Session {
 public:
  // `catalogues`, `out` and `err` are borrowed and must outlive the session;
  // `flushing` and `stdio` are those of the CheckedOutput over `out`.
  Session(std::unique_ptr<HubLink> hub, Catalogues& catalogues, OutputFormat format,
          std::ostream& out, std::ostream& err,
          CheckedOutput::Flushing flushing = CheckedOutput::Flushing::kEachWrite,
          std::FILE* stdio = nullptr);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  HubLink& hub() { return *hub_; }
  Catalogues& catalogues() { return catalogues_; }
  OutputFormat format() const { return format_; }

  // The replies handed to the command (reply_cache.h). KeepReply answers
  // a text that stays valid until ReleaseReplies; `rows`, when given, are
  // what the text encodes. RowsOf gives them back while the text handed out
  // is unchanged (null otherwise: the reply is then decoded).
  // ReleaseReplies is called after each call of the command; the storage
  // of the replies serves the link's later answers.
  const char* KeepReply(std::string reply, std::shared_ptr<const Hub::Result> rows = nullptr) {
    return replies_.Keep(std::move(reply), std::move(rows));
  }
  const Hub::Result* RowsOf(const char* reply) const { return replies_.RowsOf(reply); }
  void ReleaseReplies() { replies_.Release(); }
  std::size_t kept_replies() const { return replies_.kept(); }

  // Sends a statement; the reply (when the status is 0) is kept.
  struct Sent {
    int status = 0;
    const char* reply = nullptr;
  };
  Sent Send(std::string_view statement);
  // The reason the hub gave when its answer to the last statement sent was
  // a fault reply; empty when it held rows or nothing was sent. A command
  // that fails on such an answer names only its own view of it (a managed
  // system not found), so the host adds the hub's reason.
  const std::string& last_fault() const { return last_fault_; }
  // The reason of the first statement of the run that the hub answered
  // with a fault, and how many it answered so; empty and 0 when none. The
  // command reads a fault as a reply it cannot use and may take it for
  // something not found; the host ends such a run as the hub's failure.
  const std::string& first_fault() const { return first_fault_; }
  std::size_t faults() const { return faults_; }
  // Why the hub did not answer the first statement of the run it left
  // unanswered (unreachable); empty when it answered every one. A command
  // that sends a statement itself answers such a failure with a message of
  // its own that names no reason, so the host adds it.
  const std::string& first_unanswered() const { return first_unanswered_; }
  // The statements sent so far.
  long statements() const { return statements_; }

  // The display operations below go to `recorder` (borrowed; it must
  // outlive the session) instead of being shown. Null shows them again.
  void RecordInstead(DisplayRecorder* recorder) { recorder_ = recorder; }

  // A run that another host made and this one shows (remote_run.h) ends as
  // it ended there: the statements the hub answered with a fault and the
  // reason of the first, and the host operation that could not serve the
  // command there.
  void TakeRemoteEnd(std::size_t faults, std::string first_fault, std::string failed_call);

  // displayMsg / displayCliXmlMsg: one sentence on the error stream. A
  // deployment message (displayCliXmlMsg) carries its id in front.
  void ShowMessage(std::string_view file, std::string_view key,
                   const std::vector<std::string>& params);
  void ShowDeploymentMessage(std::string_view file, std::string_view id,
                             const std::vector<std::string>& params);

  // vOutputResourceData. In text form the block goes to the output stream;
  // in JSON form an agent block is written as the next element of the
  // document and any other block goes to the error stream as text, so the
  // output stays one document. False when standard output cannot be
  // written (said once on the error stream).
  bool OutputResources(std::string_view file, const std::vector<std::string>& keys,
                       std::vector<std::string> values);

  // What the command wrote to standard output itself, for a run made
  // elsewhere: in text form on the output stream, in order with the agents;
  // in JSON form on the error stream, as the document stands alone.
  bool ShowCommandOutput(std::string_view text);

  // The sentence for the text a failed command left in the request buffer.
  void ShowReference(std::string_view text);
  // One line "qxrcli: <sentence>" on the error stream, after what standard
  // output holds.
  void Error(std::string_view sentence);

  // Writes what standard output holds; false when it cannot be written.
  bool FlushOutput() { return output_.Flush(); }
  // Ends the JSON document (after the first call only flushes) and flushes
  // standard output. Called at the end of the run whatever its outcome,
  // also while an exception unwinds: it allocates nothing.
  void Finish();
  // True once a write of standard output failed: the run cannot succeed.
  bool output_failed() const { return output_.failed(); }

  // Marks a host operation that failed for lack of memory (or another
  // exception) and so could not serve the command: the run cannot end as a
  // success, whatever the command makes of the failed call. `operation` is
  // a literal; the first one is kept.
  void NoteFailedCall(const char* operation);
  const char* failed_call() const { return failed_call_; }
  // True when a catalogue could not be read for lack of memory, so that
  // messages or labels were shown by their keys: the run cannot succeed.
  bool catalogue_lacked_memory() const { return catalogue_lacked_memory_; }

  HostFields Fields() const;
  std::size_t agents() const { return agents_; }

 private:
  // Says once per catalogue file that it cannot be used, so that the
  // messages then shown by their keys are explained (a damaged or partial
  // installation).
  void NoteCatalogue(std::string_view file);

  std::unique_ptr<HubLink> hub_;
  Catalogues& catalogues_;
  OutputFormat format_;
  std::ostream& err_;
  ReplyCache replies_;
  std::string last_fault_;
  std::string first_fault_;
  std::size_t faults_ = 0;
  std::string first_unanswered_;
  long statements_ = 0;
  DisplayRecorder* recorder_ = nullptr;
  std::string remote_failed_call_;
  CheckedOutput output_;
  JsonAgentStream json_;
  std::size_t blocks_ = 0;
  std::size_t agents_ = 0;
  const char* failed_call_ = nullptr;
  bool catalogue_lacked_memory_ = false;
  std::set<std::string, std::less<>> noted_catalogues_;
  // OutputResources' lines and text block, kept for their storage.
  std::vector<Labelled> lines_;
  std::string block_;
};

// The session that the host operations use, or null outside a run.
Session* CurrentSession();

// Makes a session current for its lifetime.
class ScopedSession {
 public:
  explicit ScopedSession(Session* session);
  ~ScopedSession();
  ScopedSession(const ScopedSession&) = delete;
  ScopedSession& operator=(const ScopedSession&) = delete;

 private:
  Session* previous_;
};

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_SESSION_H_
