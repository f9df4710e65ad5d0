// Copyright the qxr authors.
// Recording a run as its stream (run_stream.h), in the process that runs
// the command for another host: the display operations become records,
// and so do the trace lines and whatever the command writes to its
// standard output itself, all in the order they were made. The stream
// goes to a descriptor in pieces: when a good deal has gathered, when the
// oldest unwritten record has waited a while (so that a long run is seen
// as it goes), and at the end.
#ifndef QXR_HOST_RUN_RECORDER_H_
#define QXR_HOST_RUN_RECORDER_H_

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "host/run_stream.h"
#include "host/session.h"

namespace QXR {
namespace Host {

class RunRecorder : public DisplayRecorder {
 public:
  // Writes to `fd`, which stays the caller's. The stream's header is not
  // written: whoever hands the stream on writes it once.
  explicit RunRecorder(int fd) : fd_(fd) {}
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;

  void Message(std::string_view file, std::string_view key,
               const std::vector<std::string>& params) override;
  void DeploymentMessage(std::string_view file, std::string_view id,
                         const std::vector<std::string>& params) override;
  bool Resources(std::string_view file, const std::vector<std::string>& keys,
                 const std::vector<std::string>& values) override;
  // Trace text (T) and the command's own standard output (O), as written.
  void Text(char tag, std::string_view text);

  // The E record, then everything is written. False when the descriptor
  // could not take it all (the reader has gone).
  bool Finish(const RunEnd& end);
  // Whether a write failed: the reader has gone, and the run may stop.
  bool broken() const { return broken_; }

  // Replaces the process's standard output and standard error (the C
  // streams stdout and stderr, which the command and both trace
  // facilities write to) with streams that hand every byte to `recorder`,
  // as O and T text. For the process of one run only: they are never
  // given back.
  static bool CaptureStandardStreams(RunRecorder& recorder);

 private:
  // Writes the buffer when it is time to; `all` writes it now.
  void Written(bool all);
  // Puts the text gathered so far into the buffer as its records: the
  // pieces that one write of the command's or a trace's stream comes in
  // travel as one text.
  void EndText();
  void Record(char tag);

  int fd_;
  std::string buffer_;
  char text_tag_ = 0;
  std::string text_;
  std::chrono::steady_clock::time_point oldest_;
  bool broken_ = false;
  std::vector<std::string_view> fields_;
};

}  // namespace Host
}  // namespace QXR

#endif  // QXR_HOST_RUN_RECORDER_H_
