// Copyright the qxr authors.
// A run that a hub made for this host, shown as if the command had run
// here: each record of its stream (run_stream.h) goes through the
// session's own catalogues and output, in the order the command made them,
// so that standard output, standard error and the exit code are those of
// an embedded run on the same data.
#ifndef QXR_HOST_REMOTE_RUN_H_
#define QXR_HOST_REMOTE_RUN_H_

#include <string>
#include <string_view>
#include <vector>

#include "host/cycle.h"
#include "host/run_stream.h"
#include "host/session.h"

namespace QXR {
namespace Host {

// The request of a run, as the hub's run endpoint takes it: JSON with the
// command, its arguments, the output format and the trace classes wanted
// (none when empty). Empty when an argument is not UTF-8, which JSON
// cannot carry as it stands.
std::string RunRequestJson(std::string_view command, const std::vector<std::string>& arguments,
                           OutputFormat format, std::string_view trace);

// Shows the records of one stream in `session` (which must outlive it).
class RunRenderer : public RunStreamReader::Handler {
 public:
  explicit RunRenderer(Session& session) : session_(session) {}

  Status Record(RunRecord& record) override;

  // After the stream: whether it ended with the run's end (E) and the
  // cycle's outcome there, or with the hub's reason why the run could not
  // end (F).
  bool ended() const { return ended_; }
  const CycleOutcome& outcome() const { return outcome_; }
  const std::string& unfinished() const { return unfinished_; }
  // Why the hub's store could not be reached, when a statement of the run
  // could not (the hub link's Failure() there); empty otherwise.
  const std::string& unreachable() const { return unreachable_; }
  // The id of the last deployment message shown (a run that failed with
  // 7 ends on it); empty when none was.
  const std::string& last_deployment_id() const { return deployment_id_; }

 private:
  Session& session_;
  bool ended_ = false;
  CycleOutcome outcome_;
  std::string unfinished_;
  std::string unreachable_;
  std::string deployment_id_;
  std::vector<std::string> keys_, values_, params_;
};

// Trace text from a hub made harmless for a terminal: control bytes other
// than line ends and tabs are shown as \xNN, as the trace shows them in
// values.
std::string HarmlessTrace(std::string_view text);

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_REMOTE_RUN_H_
