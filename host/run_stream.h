// Copyright the qxr authors.
// The run stream: how a hub that runs a command itself hands the run to
// the host that asked for it, which shows it through its own catalogues and
// output code as if the command had run in it. What the command handed to
// the host operations travels, not what they would print, in the order the
// command made it.
//
// The stream is text, one record a line:
//
//   qxr-run 1                                 the first line: format and version
//   R FILE KEY VALUE [KEY VALUE]...           vOutputResourceData: the keys and values
//   M FILE KEY [PARAM]...                     displayMsg
//   D FILE ID [PARAM]...                      displayCliXmlMsg
//   T TEXT                                    trace lines as the trace facility wrote them
//   O TEXT                                    what the command wrote to its standard output
//   E END RESULT PROCESSED SEND CALLS STATEMENTS REQUEST FAILURE FAULTS FIRST-FAULT
//     FAILED-CALL UNREACHABLE
//                                             the end of the run as the call cycle saw it
//   F REASON                                  the run could not end at the hub (its process
//                                             crashed, or ran past its time or memory)
//
// A record is its tag letter, then each field behind a tab, then a line
// end. In a field "\\" stands for a backslash, "\t" for a tab, "\n" for a
// line end and "\r" for a carriage return; every other byte stands for
// itself, so a field carries any bytes (it need not be UTF-8). A run's
// stream ends with exactly one E or F record. T and O texts are whole runs
// of bytes as they were written, a long one in several records; their
// concatenation is the text.
//
// E's fields: END is "finished", "failed" or "host-failure" (cycle.h);
// RESULT the command's last result; PROCESSED and SEND the flags of the
// last call; CALLS the calls made; STATEMENTS the statements the hub ran
// for the run; REQUEST what the last call left in the request buffer;
// FAILURE the sentence of a host failure; FAULTS how many statements the
// hub answered with a fault, FIRST-FAULT its reason for the first of them;
// FAILED-CALL the host operation that could not serve the command for lack
// of memory (empty: none); UNREACHABLE why the hub's store could not be
// reached when a statement could not (the <reason> of "014E@C"; empty:
// every statement reached it).
#ifndef QXR_HOST_RUN_STREAM_H_
#define QXR_HOST_RUN_STREAM_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/cycle.h"
#include "support/status.h"

namespace QXR {
namespace Host {

inline constexpr char kRunStreamHeader[] = "qxr-run 1\n";
// The media type of the stream, as the hub answers it.
inline constexpr char kRunStreamType[] = "application/x-qxr-run";
// The longest record a reader takes (a value of the hub is at most 16 MiB).
inline constexpr std::size_t kMaxRunRecord = 20u << 20;
// T and O texts are cut into records of at most this much.
inline constexpr std::size_t kRunTextPiece = 64u << 10;

struct RunRecord {
  char tag = 0;
  std::vector<std::string> fields;
};

// Appends one record to `out`.
void AppendRunRecord(std::string& out, char tag, const std::vector<std::string_view>& fields);
// Appends `text` as T or O records of at most kRunTextPiece bytes each
// (none for an empty text).
void AppendRunText(std::string& out, char tag, std::string_view text);

// The end of a run as an E record, and back.
struct RunEnd {
  CycleOutcome outcome;
  long statements = 0;
  long faults = 0;
  std::string first_fault;
  std::string failed_call;
  std::string unreachable;
};
void AppendRunEnd(std::string& out, const RunEnd& end);
StatusOr<RunEnd> ParseRunEnd(const RunRecord& record);

// Reads a stream as it comes, in pieces of any size, and hands each whole
// record on. Checks the header, the tags and the field counts; a record
// over kMaxRunRecord, or any record after the last, is an error.
class RunStreamReader {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // One record. A failure stops the reading with it.
    virtual Status Record(RunRecord& record) = 0;
  };
  explicit RunStreamReader(Handler& handler) : handler_(handler) {}

  // Failed with the reason ("the run stream is not well-formed (...)") or
  // the handler's failure; once failed, every later call fails the same.
  Status Feed(std::string_view piece);
  // Whether the last record (E or F) has come.
  bool ended() const { return ended_; }
  // The bytes that have come and are not yet a whole record.
  std::size_t pending() const { return line_.size(); }

 private:
  Status Line(std::string_view line);

  Handler& handler_;
  std::string line_;
  bool header_ = false;
  bool ended_ = false;
  Status failed_;
  RunRecord record_;
};

// Parses one record's line (without its line end) into `record`.
Status ParseRunRecord(std::string_view line, RunRecord* record);

// The fields of a record as they follow its tag (each behind a tab,
// escaped), written and read: also the form of the hub's own messages
// between its server and its run workers.
void AppendFields(std::string& out, const std::vector<std::string_view>& fields);
Status SplitFields(std::string_view text, std::vector<std::string>* fields);

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_RUN_STREAM_H_
